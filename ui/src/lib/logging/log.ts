// Interface log lines into the application's log file, the interface's crash
// reports, and the page's part in an orderly quit.

import { invokeCommand, isShellRuntime, listenEvent } from "../backend/shell";
import { CrashClient, type CrashClientOptions } from "./crashClient";
import { parseCrashEndpoint } from "./crashEndpoint";

export type LogLevel = "error" | "warn" | "info" | "debug";

export interface DiagnosticsContext {
  sessionId: string;
  appVersion: string;
  releaseChannel: string;
  elevated: boolean;
  webviewHardwareAcceleration: boolean;
  startMinimized: boolean;
  os: string;
  arch: string;
}

export interface LoggingSettings {
  production: boolean;
  /** Crash-report client address; empty turns reporting off. */
  endpoint: string;
  version: string;
  fetch?: CrashClientOptions["fetch"];
}

const EXIT_FLUSH_MS = 2_000;
const UNLOAD_FLUSH_MS = 500;

let client: CrashClient | null = null;
let installed = false;
let exiting = false;
let removeListeners: (() => void)[] = [];

/** Sends one line to the log file without waiting; never throws. */
export function logToFile(level: LogLevel, message: string, context?: string): void {
  if (!isShellRuntime()) return;
  const args: Record<string, unknown> = { level, message };
  if (context !== undefined) args.context = context;
  try {
    // A failing bridge must not feed itself: the rejection is dropped here.
    invokeCommand("log_frontend", args).catch(() => {});
  } catch {
    // Same: nothing a log call does may surface as an error.
  }
}

/** An error's stack when it has one, else its message; other values as text. */
export function errorDetail(value: unknown): string {
  if (value instanceof Error) return value.stack || value.message || value.name;
  if (typeof value === "string") return value;
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** Logs the error and sends it as a crash report tagged with the context. */
export function captureError(error: unknown, context: string): void {
  try {
    logToFile("error", errorDetail(error), context);
    client?.capture(error, "log", { context });
  } catch {
    // Called from error handlers: must not throw.
  }
}

/** The report user becomes the account id only (never the e-mail), or none. */
export function setTelemetryUser(user: { id: string } | null | undefined): void {
  try {
    client?.setUser(user ? user.id : null);
  } catch {
    // Never throws.
  }
}

/** Waits until queued reports are delivered or the time is up; never throws. */
export async function flushTelemetry(timeoutMs: number = EXIT_FLUSH_MS): Promise<void> {
  try {
    await client?.flush(timeoutMs);
  } catch {
    // Must not block shutdown or an update restart.
  }
}

function buildSettings(): LoggingSettings {
  return {
    production: import.meta.env.PROD,
    endpoint: __TORVEX_CRASH_ENDPOINT__,
    version: __TORVEX_VERSION__,
  };
}

async function tagFromDiagnostics(reporter: CrashClient): Promise<void> {
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  try {
    const ctx = await invokeCommand<DiagnosticsContext>("diagnostics_context");
    const flag = (b: boolean) => (b ? "true" : "false");
    reporter.setTag("app.version", ctx.appVersion);
    reporter.setTag("release.channel", ctx.releaseChannel);
    reporter.setTag("session.id", ctx.sessionId);
    reporter.setTag("process.elevated", flag(ctx.elevated));
    reporter.setTag("webview.hardware_acceleration", flag(ctx.webviewHardwareAcceleration));
    reporter.setTag("startup.minimized", flag(ctx.startMinimized));
    reporter.setTag("os", ctx.os);
    reporter.setTag("arch", ctx.arch);
    reporter.setContext("webview", {
      user_agent: agent,
      language: navigator.language,
      hardware_concurrency: navigator.hardwareConcurrency,
    });
  } catch {
    // Without the native facts the reports still say where they came from.
    reporter.setContext("webview", { user_agent: agent });
  }
}

function startCrashReporting(settings: LoggingSettings): void {
  if (!settings.production) return;
  const endpoint = parseCrashEndpoint(settings.endpoint);
  if (!endpoint) return;
  const options: CrashClientOptions = {
    endpoint,
    release: `torvex-desktop@${settings.version || "dev"}`,
    environment: "production",
  };
  if (settings.fetch) options.fetch = settings.fetch;
  client = new CrashClient(options);
  client.setTag("app.layer", "webview");
  if (isShellRuntime()) void tagFromDiagnostics(client);
  else client.setContext("webview", { user_agent: navigator.userAgent });
}

async function finishBeforeExit(): Promise<void> {
  if (exiting) return;
  exiting = true;
  try {
    await flushTelemetry(EXIT_FLUSH_MS);
    // The native side exits on this; its answer may never come.
    await invokeCommand("frontend_shutdown_complete").catch(() => {});
  } finally {
    exiting = false;
  }
}

/** Once per page, before the root mounts: error mirroring, crash reports and
 * the exit flush. `settings` replaces the build settings (tests). Resolves
 * once the exit listener is in place (callers need not wait). */
export function installGlobalErrorLogging(
  settings: LoggingSettings = buildSettings(),
): Promise<void> {
  if (installed || typeof window === "undefined") return Promise.resolve();
  installed = true;
  startCrashReporting(settings);

  const onError = (event: ErrorEvent) => {
    // The crash client reports; the log file only mirrors, so nothing is doubled.
    client?.capture(event.error ?? event.message, "onerror");
    const detail = event.error != null ? errorDetail(event.error) : event.message;
    logToFile("error", detail, "window.onerror");
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    client?.capture(event.reason, "onunhandledrejection");
    logToFile("error", errorDetail(event.reason), "unhandledrejection");
  };
  // An unload that cannot be delayed gets a short flush it does not wait for.
  const onPageHide = () => void flushTelemetry(UNLOAD_FLUSH_MS);
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  window.addEventListener("pagehide", onPageHide);
  removeListeners = [
    () => window.removeEventListener("error", onError),
    () => window.removeEventListener("unhandledrejection", onRejection),
    () => window.removeEventListener("pagehide", onPageHide),
  ];

  if (!isShellRuntime()) return Promise.resolve();
  return listenEvent("torvex://before-exit", () => void finishBeforeExit()).then(
    (unlisten) => void removeListeners.push(unlisten),
    () => {},
  );
}

/** Forgets the installation and the client (tests only). */
export function resetLoggingForTests(): void {
  for (const remove of removeListeners) remove();
  removeListeners = [];
  installed = false;
  exiting = false;
  client = null;
}
