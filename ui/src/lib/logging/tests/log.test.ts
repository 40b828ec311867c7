import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type FakeShell, installFakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import {
  captureError,
  errorDetail,
  flushTelemetry,
  installGlobalErrorLogging,
  logToFile,
  resetLoggingForTests,
  setTelemetryUser,
} from "../log";
import { parseCrashEndpoint } from "../crashEndpoint";

const KEY = "0123456789abcdef0123456789abcdef";
const ENDPOINT = `http://${KEY}@127.0.0.1:4999/42`;

// A collector the test answers by hand; unanswered requests hang forever.
class FakeCollector {
  requests: { url: string; init: RequestInit; answer: () => void }[] = [];
  fetch = (url: RequestInfo | URL, init?: RequestInit): Promise<Response> =>
    new Promise((resolve) => {
      this.requests.push({
        url: String(url),
        init: init ?? {},
        answer: () => resolve(new Response(null, { status: 200 })),
      });
    });
  reports(): Record<string, unknown>[] {
    return this.requests.map((r) => JSON.parse(String(r.init.body)));
  }
}

const settle = async () => {
  for (let i = 0; i < 50; i++) await Promise.resolve();
};

let shell: FakeShell;
let collector: FakeCollector;

function install(production = true, endpoint = ENDPOINT) {
  installGlobalErrorLogging({ production, endpoint, version: "0.8.0", fetch: collector.fetch });
}

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  collector = new FakeCollector();
});
afterEach(() => {
  resetLoggingForTests();
  removeFakeShell();
  vi.useRealTimers();
});

describe("global error logging", () => {
  it("a window error gives one log line and one report in the native envelope", async () => {
    install();
    await settle();
    const error = new Error("probe-7f3a");
    window.dispatchEvent(new ErrorEvent("error", { error, message: "Uncaught Error: probe-7f3a" }));
    await settle();

    expect(shell.named("log_frontend").map((c) => c.args)).toEqual([
      { level: "error", message: error.stack, context: "window.onerror" },
    ]);
    expect(collector.requests).toHaveLength(1);
    const request = collector.requests[0]!;
    expect(request.url).toBe("http://127.0.0.1:4999/api/42/report");
    expect(request.init.headers).toMatchObject({ "X-Torvex-Crash-Key": KEY });
    const report = collector.reports()[0]!;
    expect(Object.keys(report)).toEqual([
      "event_id",
      "timestamp",
      "kind",
      "level",
      "release",
      "environment",
      "platform",
      "exception",
      "message",
      "target",
      "fields",
      "spans",
      "thread",
      "tags",
      "user",
      "breadcrumbs",
      "contexts",
    ]);
    expect(report).toMatchObject({
      kind: "exception",
      level: "error",
      release: "torvex-desktop@0.8.0",
      environment: "production",
      message: "probe-7f3a",
      exception: { type: "Error", value: "probe-7f3a", mechanism: "onerror" },
      user: null,
    });
    expect(report.event_id).toMatch(/^[0-9a-f]{32}$/);
    expect(report.timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/);
    expect((report.tags as Record<string, string>)["app.layer"]).toBe("webview");
  });

  it("an unhandled rejection is logged once with its context", async () => {
    install();
    const event = Object.assign(new Event("unhandledrejection"), { reason: "lost promise" });
    window.dispatchEvent(event);
    await settle();
    expect(shell.named("log_frontend").map((c) => c.args)).toEqual([
      { level: "error", message: "lost promise", context: "unhandledrejection" },
    ]);
    expect(collector.reports().map((r) => r.message)).toEqual(["lost promise"]);
  });

  it("installs only once per page", async () => {
    install();
    install();
    window.dispatchEvent(new ErrorEvent("error", { message: "once" }));
    await settle();
    expect(shell.named("log_frontend")).toHaveLength(1);
    expect(collector.requests).toHaveLength(1);
  });

  it("tags reports with the native session's facts", async () => {
    shell.answers.set("diagnostics_context", () => ({
      sessionId: "s-1",
      appVersion: "0.8.0",
      releaseChannel: "stable",
      elevated: false,
      webviewHardwareAcceleration: true,
      startMinimized: false,
      os: "linux",
      arch: "x86_64",
    }));
    install();
    await settle();
    captureError(new Error("boom"), "library");
    await settle();
    const report = collector.reports()[0]!;
    expect(Object.entries(report.tags as object)).toEqual([
      ["app.layer", "webview"],
      ["app.version", "0.8.0"],
      ["release.channel", "stable"],
      ["session.id", "s-1"],
      ["process.elevated", "false"],
      ["webview.hardware_acceleration", "true"],
      ["startup.minimized", "false"],
      ["os", "linux"],
      ["arch", "x86_64"],
      ["context", "library"],
    ]);
    expect(Object.keys((report.contexts as { webview: object }).webview)).toEqual([
      "user_agent",
      "language",
      "hardware_concurrency",
    ]);
  });

  it("a failing diagnostics request only reduces the tags", async () => {
    shell.answers.set("diagnostics_context", () => {
      throw "state not managed";
    });
    install();
    await settle();
    captureError("plain text", "store");
    await settle();
    const report = collector.reports()[0]!;
    expect(report.tags).toEqual({ "app.layer": "webview", context: "store" });
    expect(report.contexts).toEqual({ webview: { user_agent: navigator.userAgent } });
  });

  interface OffCase {
    name: string;
    production: boolean;
    endpoint: string;
  }
  const off: OffCase[] = [
    { name: "development build", production: false, endpoint: ENDPOINT },
    { name: "empty endpoint", production: true, endpoint: "" },
    { name: "plain http off this machine", production: true, endpoint: `http://${KEY}@example.com/1` },
  ];
  it.each(off)("sends nothing: $name", async (c) => {
    install(c.production, c.endpoint);
    captureError(new Error("x"), "ctx");
    window.dispatchEvent(new ErrorEvent("error", { message: "y" }));
    await settle();
    expect(collector.requests).toHaveLength(0);
    expect(shell.named("log_frontend")).toHaveLength(2); // the log file still gets them
  });

  it("sets the report user to the account id only, and clears it", async () => {
    install();
    setTelemetryUser({ id: "u-1", email: "me@example.com" } as { id: string });
    captureError("a", "c");
    setTelemetryUser(null);
    captureError("b", "c");
    await settle();
    expect(collector.reports().map((r) => r.user)).toEqual([{ id: "u-1" }, null]);
    expect(JSON.stringify(collector.reports())).not.toContain("me@example.com");
  });
});

describe("a failing bridge does not feed itself", () => {
  it("drops a rejected log_frontend without another log line or report", async () => {
    install();
    shell.answers.set("log_frontend", () => {
      throw "bridge gone";
    });
    logToFile("info", "hello", "test");
    await settle();
    expect(shell.named("log_frontend")).toHaveLength(1);
    expect(collector.requests).toHaveLength(0);
  });

  it("logging outside the shell does nothing and never throws", () => {
    removeFakeShell();
    expect(() => logToFile("error", "x")).not.toThrow();
    expect(() => captureError(new Error("x"), "c")).not.toThrow();
  });
});

describe("flush and exit", () => {
  it("flushTelemetry(2000) resolves at 2,000 ms against a collector that never answers", async () => {
    install();
    captureError(new Error("queued"), "c");
    let done = false;
    void flushTelemetry(2000).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it("flush returns as soon as the reports are delivered", async () => {
    install();
    captureError(new Error("queued"), "c");
    let done = false;
    void flushTelemetry(2000).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(300);
    collector.requests[0]!.answer();
    await settle();
    expect(done).toBe(true);
  });

  interface ExitCase {
    name: string;
    answerAt: number | null;
    completeAt: number;
  }
  const exits: ExitCase[] = [
    { name: "collector answers after 300 ms", answerAt: 300, completeAt: 300 },
    { name: "collector never answers", answerAt: null, completeAt: 2000 },
  ];
  it.each(exits)("before-exit flushes, then completes once: $name", async (c) => {
    install();
    await settle();
    captureError(new Error("queued"), "c");
    shell.emit("torvex://before-exit", null);
    shell.emit("torvex://before-exit", null); // a repeat while quitting is ignored
    if (c.answerAt !== null) {
      await vi.advanceTimersByTimeAsync(c.answerAt);
      collector.requests[0]!.answer();
    } else {
      await vi.advanceTimersByTimeAsync(c.completeAt - 1);
      expect(shell.named("frontend_shutdown_complete")).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
    }
    await settle();
    expect(shell.named("frontend_shutdown_complete")).toHaveLength(1);
    expect(collector.requests).toHaveLength(1);
  });
});

describe("errorDetail", () => {
  const withStack = new Error("has stack");
  const noStack = new Error("no stack");
  noStack.stack = "";
  const cases = [
    { name: "stack", value: withStack, want: withStack.stack },
    { name: "message without a stack", value: noStack, want: "no stack" },
    { name: "string", value: "text", want: "text" },
    { name: "number", value: 42, want: "42" },
    { name: "null", value: null, want: "null" },
    { name: "object without prototype", value: Object.create(null), want: "[object Object]" },
  ];
  it.each(cases)("$name", ({ value, want }) => {
    expect(errorDetail(value)).toBe(want);
  });
});

describe("parseCrashEndpoint", () => {
  const cases = [
    { text: `https://${KEY}@reports.example.com/7`, url: "https://reports.example.com/api/7/report" },
    { text: `http://${KEY}@localhost:8080/7`, url: "http://localhost:8080/api/7/report" },
    { text: `http://${KEY}@[::1]:9/7`, url: "http://[::1]:9/api/7/report" },
    { text: `http://${KEY}@127.1.2.3/7`, url: "http://127.1.2.3/api/7/report" },
    { text: `http://${KEY}@example.com/7`, url: null },
    { text: `http://${KEY}@127.0.0.256/7`, url: null },
    { text: `https://${KEY.toUpperCase()}@example.com/7`, url: null },
    { text: `https://${KEY}@example.com:0/7`, url: null },
    { text: `https://${KEY}@example.com/abc`, url: null },
    { text: `ftp://${KEY}@example.com/7`, url: null },
    { text: "", url: null },
  ];
  it.each(cases)("$text", ({ text, url }) => {
    expect(parseCrashEndpoint(text)?.reportUrl ?? null).toBe(url);
  });
});
