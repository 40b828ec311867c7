// The script interface the desktop shell injects into every page it hosts,
// and the one place that turns its failures into texts callers can show.

/** A media payload: bytes in memory, or a Blob the browser streams as is. */
export type RawBody = { body: Uint8Array | Blob; headers: Record<string, string> };
export type ShellEvent = { event: string; payload: unknown };
export type Unsubscribe = () => void;

export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown> | RawBody): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unsubscribe>;
  /** Window, dialog, clipboard, autostart and version services of the shell. */
  service?(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The address under which the page may load a local file. */
  assetUrl?(path: string): string;
}

declare global {
  interface Window {
    __TORVEX_SHELL__?: ShellBridge;
  }
}

/** True only in a browser page that carries the shell's bridge object. */
export function isShellRuntime(): boolean {
  return typeof window !== "undefined" && window.__TORVEX_SHELL__ != null;
}

const NO_SHELL = "Torvexd's desktop shell is not available in this page.";

function shell(): ShellBridge {
  const bridge = typeof window === "undefined" ? undefined : window.__TORVEX_SHELL__;
  if (!bridge) throw new Error(NO_SHELL);
  return bridge;
}

// The shell rejects with the native error text (a string) for a command that
// failed; anything else is the transport failing and gets a text of its own.
function transportError(name: string, cause: unknown): unknown {
  if (typeof cause === "string") {
    // The bridge's own refusals (401, 403) arrive as these bodies.
    if (cause === "unauthorized" || cause === "forbidden") {
      return `Torvexd refused the request to ${name}: this page is not allowed to use the bridge.`;
    }
    return cause;
  }
  const status = (cause as { status?: unknown } | null)?.status;
  if (status === 401 || status === 403) {
    return `Torvexd refused the request to ${name}: this page is not allowed to use the bridge.`;
  }
  const detail = cause instanceof Error && cause.message ? ` (${cause.message})` : "";
  return `Torvexd's native side did not answer ${name}${detail}.`;
}

/** Calls one native command; rejects with the native text unchanged. */
export async function invokeCommand<T>(
  name: string,
  args?: Record<string, unknown> | RawBody,
): Promise<T> {
  const bridge = shell();
  try {
    return (await (args === undefined ? bridge.invoke(name) : bridge.invoke(name, args))) as T;
  } catch (cause) {
    throw transportError(name, cause);
  }
}

/** Calls one shell service (window, dialogs, clipboard ...). */
export async function invokeService<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = shell();
  if (!bridge.service) throw new Error(`The desktop shell does not offer ${name}.`);
  try {
    return (await bridge.service(name, args ?? {})) as T;
  } catch (cause) {
    throw transportError(name, cause);
  }
}

/** Subscribes to a native event; the handler gets the payload only. */
export function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return shell().listen(event, (e) => handler(e.payload as T));
}

/** The bridge address of a local file for media elements and fetches; null
 * outside the shell. */
export function assetUrl(path: string): string | null {
  const bridge = typeof window === "undefined" ? undefined : window.__TORVEX_SHELL__;
  return bridge?.assetUrl ? bridge.assetUrl(path) : null;
}
