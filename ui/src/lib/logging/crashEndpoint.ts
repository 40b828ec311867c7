// The crash-report client address, "scheme://<32 hex key>@host[:port]/<project
// id>", read by the same rules as the native client's.

export interface CrashEndpoint {
  /** Where reports are posted; the key travels in a header, never here. */
  reportUrl: string;
  key: string;
}

function isLoopback(host: string): boolean {
  const lower = host.toLowerCase();
  if (lower === "localhost" || lower === "[::1]") return true;
  const parts = lower.split(".");
  return (
    parts.length === 4 &&
    parts[0] === "127" &&
    parts.every((p) => /^[0-9]{1,3}$/.test(p) && Number(p) <= 255)
  );
}

/** The endpoint, or null when the text is empty or not a valid address
 * (https for any host, http only for loopback hosts). */
export function parseCrashEndpoint(text: string): CrashEndpoint | null {
  const m = /^(https?):\/\/([0-9a-f]{32})@(\[[0-9A-Fa-f:.]+\]|[0-9A-Za-z.-]+)(?::([0-9]+))?\/([0-9]+)$/.exec(
    text,
  );
  if (!m) return null;
  const [, scheme, key, host, port, project] = m as unknown as [
    string,
    string,
    string,
    string,
    string | undefined,
    string,
  ];
  if (port !== undefined && (Number(port) < 1 || Number(port) > 65535)) return null;
  // Reports carry log text: off this machine they travel encrypted only.
  if (scheme === "http" && !isLoopback(host)) return null;
  const authority = port === undefined ? host : `${host}:${port}`;
  return { reportUrl: `${scheme}://${authority}/api/${project}/report`, key };
}
