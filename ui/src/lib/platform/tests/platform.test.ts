import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type FakeShell, installFakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import {
  appVersion,
  appWindow,
  autostart,
  copyText,
  diskUsage,
  inputHost,
  openExternalUrl,
  pickFolder,
  pickOpenPath,
  pickSavePath,
  platformFromUserAgent,
  revealInFolder,
} from "../platform";

const PREVIEW =
  "Admin-game hotkeys are available only in the Windows Torvexd desktop app, not browser preview.";

describe("platformFromUserAgent", () => {
  const cases = [
    { ua: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15", want: "mac" },
    { ua: "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", want: "mac" },
    { ua: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", want: "mac" },
    { ua: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/131.0", want: "windows" },
    { ua: "Mozilla/5.0 (X11; Linux x86_64) Chrome/131.0 Safari/537.36", want: "linux" },
    { ua: "Mozilla/5.0 (X11; FreeBSD amd64)", want: "linux" },
    { ua: "SomeBot/1.0", want: "web" },
    { ua: "", want: "web" },
  ];
  it.each(cases)("$want: $ua", ({ ua, want }) => {
    expect(platformFromUserAgent(ua)).toBe(want);
  });
});

describe("inside the shell", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => removeFakeShell());

  const fail = (text: string) => () => {
    throw text;
  };

  it("hide announces low-power mode before the native hide", async () => {
    const order: string[] = [];
    window.addEventListener(
      "torvex:frontend-visible",
      (e) => order.push(`event ${JSON.stringify((e as CustomEvent).detail)}`),
      { once: true },
    );
    shell.serviceAnswers.set("window.hide", () => order.push("hide"));
    await appWindow.hide();
    expect(order).toEqual([
      'event {"visible":false,"reason":"window-hide-request"}',
      "hide",
    ]);
  });

  it("window button failures are logged as warnings, not thrown", async () => {
    shell.serviceAnswers.set("window.minimize", fail("no window"));
    await expect(appWindow.minimize()).resolves.toBeUndefined();
    await Promise.resolve();
    expect(shell.named("log_frontend").map((c) => c.args)).toEqual([
      { level: "warn", message: "window.minimize failed: no window", context: "window" },
    ]);
  });

  it("sound defaults where the caller has one", async () => {
    shell.serviceAnswers.set("autostart.is_enabled", fail("no service"));
    shell.serviceAnswers.set("autostart.enable", fail("no service"));
    shell.serviceAnswers.set("app.version", fail("gone"));
    shell.answers.set("disk_usage", fail("statvfs failed"));
    expect(await autostart.isEnabled()).toBe(false);
    await expect(autostart.enable()).resolves.toBeUndefined();
    expect(await appVersion()).toBeNull();
    expect(await diskUsage()).toBeNull();
  });

  it("answers from the shell services", async () => {
    shell.serviceAnswers.set("autostart.is_enabled", () => true);
    shell.serviceAnswers.set("app.version", () => "0.8.0");
    shell.serviceAnswers.set("dialog.pick_folder", () => "/home/u/clips");
    shell.serviceAnswers.set("dialog.save", () => null);
    expect(await autostart.isEnabled()).toBe(true);
    expect(await appVersion()).toBe("0.8.0");
    expect(await pickFolder("Choose")).toBe("/home/u/clips");
    expect(await pickSavePath("clip.mp4", "Export")).toBeNull();
    await pickOpenPath([{ name: "Media", extensions: ["png"] }], "Import");
    expect(shell.services.slice(-2).map((s) => [s.name, s.args])).toEqual([
      [
        "dialog.save",
        {
          defaultName: "clip.mp4",
          title: "Export",
          filters: [{ name: "Video", extensions: ["mp4"] }],
        },
      ],
      ["dialog.open", { filters: [{ name: "Media", extensions: ["png"] }], title: "Import" }],
    ]);
  });

  interface ThrowCase {
    name: string;
    setup: () => void;
    run: () => Promise<unknown>;
    text: string;
  }
  const throwing: ThrowCase[] = [
    {
      name: "reveal",
      setup: () => shell.answers.set("reveal_in_folder", fail("path not found: /x")),
      run: () => revealInFolder("/x"),
      text: "path not found: /x",
    },
    {
      name: "open address",
      setup: () => shell.answers.set("open_external_url", fail("only http(s) addresses")),
      run: () => openExternalUrl("file:///etc"),
      text: "only http(s) addresses",
    },
    {
      name: "clipboard",
      setup: () => shell.serviceAnswers.set("clipboard.write_text", fail("clipboard busy")),
      run: () => copyText("x"),
      text: "clipboard busy",
    },
    {
      name: "helper",
      setup: () => shell.answers.set("install_input_host", fail("UAC prompt declined")),
      run: () => inputHost.install(),
      text: "UAC prompt declined",
    },
  ];
  it.each(throwing)("$name failures reach the caller", async (c) => {
    c.setup();
    await expect(c.run()).rejects.toBe(c.text);
  });

  it("a service the bridge refuses rejects with a text of its own", async () => {
    const refused = (status: number) => () => {
      throw Object.assign(new Error(`the bridge refused the request (HTTP ${status})`), { status });
    };
    const cases = [
      { status: 401, text: /^Torvexd refused the request to clipboard\.write_text: .*not allowed/ },
      { status: 403, text: /^Torvexd refused the request to clipboard\.write_text: .*not allowed/ },
      { status: 413, text: /^Torvexd's native side did not answer clipboard\.write_text \(.*413/ },
    ];
    for (const c of cases) {
      shell.serviceAnswers.set("clipboard.write_text", refused(c.status));
      await expect(copyText("x"), String(c.status)).rejects.toMatch(c.text);
    }
  });

  it("copyText sends nothing for an empty text", async () => {
    await copyText("");
    await copyText("clip link");
    expect(shell.services).toEqual([{ name: "clipboard.write_text", args: { text: "clip link" } }]);
  });

  it("helper commands carry their arguments", async () => {
    await inputHost.setEnabled(true);
    await inputHost.status();
    expect(shell.calls.map((c) => [c.name, c.args])).toEqual([
      ["set_input_host_enabled", { enabled: true }],
      ["input_host_status", undefined],
    ]);
  });
});

describe("outside the shell", () => {
  it("defaults, no-ops and the preview text", async () => {
    await expect(appWindow.hide()).resolves.toBeUndefined();
    expect(await appVersion()).toBeNull();
    expect(await autostart.isEnabled()).toBe(false);
    expect(await pickFolder("t")).toBeNull();
    expect(await diskUsage()).toBeNull();
    for (const run of [inputHost.status, inputHost.install, () => inputHost.setEnabled(false)]) {
      await expect(run()).rejects.toThrow(PREVIEW);
    }
    await expect(revealInFolder("/x")).rejects.toThrow(/not available/);
  });
});
