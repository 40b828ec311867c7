import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { AppStore } from "../app.svelte";
import { clipRecord, nativeShell, settle } from "./fixture";

const user = { id: "u1", email: "a@b.c", bytes_used: 0, created_at: "2026-01-01T00:00:00Z" };

describe("start-up, sign-in and readiness", () => {
  let shell: FakeShell;
  let store: AppStore;
  let order: string[];

  beforeEach(() => {
    shell = nativeShell();
    order = [];
    const invoke = shell.invoke.bind(shell);
    shell.invoke = (name, args) => {
      if (name !== "log_frontend") order.push(name);
      return invoke(name, args);
    };
    const listen = shell.listen.bind(shell);
    shell.listen = (event, handler) => {
      order.push(`listen ${event}`);
      return listen(event, handler);
    };
    store = new AppStore({ captureFrame: async () => null });
  });
  afterEach(() => {
    store.dispose();
    removeFakeShell();
    document.documentElement.className = "";
  });

  const exchanges = () => shell.named("auth_oauth_exchange").map((c) => c.args);
  const callback = (payload: object) => shell.emit("torvex://oauth-callback", payload);

  it("chooses the stage from the session restore", async () => {
    const cases: { session: () => unknown; stored: () => unknown; stage: string }[] = [
      { session: () => Promise.reject("service unreachable"), stored: () => true, stage: "offline" },
      { session: () => Promise.reject("service unreachable"), stored: () => false, stage: "landing" },
      { session: () => Promise.reject("service unreachable"), stored: () => Promise.reject("vault"), stage: "landing" },
      { session: () => null, stored: () => true, stage: "landing" },
      { session: () => user, stored: () => false, stage: "app" },
    ];
    for (const c of cases) {
      store.dispose();
      store = new AppStore({ captureFrame: async () => null });
      shell.answers.set("auth_session", c.session);
      shell.answers.set("auth_has_stored_session", c.stored);
      await store.bootstrap();
      expect(store.stage, JSON.stringify(c)).toBe(c.stage);
    }
  });

  it("stays on checking under the forced-update gate", async () => {
    shell.answers.set("app_upgrade_status", () => ({ required: true, minimumVersion: "2.0.0", currentVersion: "1.0.0" }));
    shell.answers.set("auth_session", () => user);
    await store.bootstrap();
    expect([store.stage, store.mustUpgrade, store.updates.requiredVersion]).toEqual(["checking", true, "2.0.0"]);
    expect(shell.named("load_app_config")).toEqual([]);
  });

  it("announces readiness signed out only after the callback listener, and exchanges a queued callback", async () => {
    await store.bootstrap();
    expect(store.stage).toBe("landing");
    expect(order.indexOf("ui_ready")).toBeGreaterThan(order.indexOf("listen torvex://oauth-callback"));
    shell.answers.set("auth_oauth_exchange", () => user);
    callback({ ticket: "T1", error: null });
    callback({ ticket: "T1", error: null });
    await settle(60);
    expect(exchanges()).toEqual([{ ticket: "T1", email: null }]);
    expect(store.stage).toBe("app");
    expect(store.user?.id).toBe("u1");
  });

  it("ignores a callback while signed in with no flow of this page, without logging the ticket", async () => {
    shell.answers.set("auth_session", () => user);
    await store.bootstrap();
    callback({ ticket: "SECRET-TICKET", error: null });
    await settle();
    expect(exchanges()).toEqual([]);
    const logs = shell.named("log_frontend").map((c) => JSON.stringify(c.args));
    expect(logs.some((l) => l.includes("ignored a provider callback"))).toBe(true);
    expect(logs.some((l) => l.includes("SECRET-TICKET"))).toBe(false);

    // A link this page started is still completed.
    shell.answers.set("auth_connection_exchange", () => ({ has_password: true, accounts: [] }));
    await store.connectProvider("discord");
    callback({ ticket: "T2", error: null });
    await settle();
    expect(shell.named("auth_connection_exchange").map((c) => c.args)).toEqual([
      { provider: "discord", ticket: "T2" },
    ]);
  });

  it("asks for an e-mail when the provider gave none", async () => {
    await store.bootstrap();
    let calls = 0;
    shell.answers.set("auth_oauth_exchange", () => (++calls === 1 ? Promise.reject("needs_email") : user));
    await store.startOAuth("steam");
    callback({ ticket: "T3" });
    await settle();
    expect([store.oauthPhase, store.oauthError]).toEqual(["email", null]);
    await store.completeOAuthEmail("me@x.y");
    expect(exchanges()).toEqual([
      { ticket: "T3", email: null },
      { ticket: "T3", email: "me@x.y" },
    ]);
    expect(store.stage).toBe("app");
  });

  it("announces readiness before a provider sign-in after leaving the reconnect screen", async () => {
    shell.answers.set("auth_session", () => Promise.reject("service unreachable"));
    shell.answers.set("auth_has_stored_session", () => true);
    await store.bootstrap();
    expect(store.stage).toBe("offline");
    expect(order).not.toContain("ui_ready");
    await store.signOut();
    await store.startOAuth("discord");
    const start = order.indexOf("auth_oauth_start");
    expect(start).toBeGreaterThan(order.indexOf("ui_ready"));
    expect(order.indexOf("ui_ready")).toBeGreaterThan(-1);
  });

  it("does not initialise the back end again for a second sign-in", async () => {
    shell.answers.set("auth_login", () => user);
    await store.signIn("a@b.c", "pw");
    await store.signOut();
    await store.signIn("a@b.c", "pw");
    expect(store.stage).toBe("app");
    expect(shell.named("load_app_config")).toHaveLength(1);
    expect(shell.named("cloud_restore_library")).toHaveLength(2);
  });

  it("drops at sign-out what only the account could reach", async () => {
    shell.answers.set("auth_login", () => user);
    shell.answers.set("list_clips", () => [
      clipRecord("mine", { thumb_url: "thumbs/mine" }),
      clipRecord("cloud", { local_path: null, cloud_state: "synced" }),
    ]);
    shell.answers.set("cloud_restore_library", () => []);
    shell.answers.set("cloud_clip_thumbnail_url", () => "https://signed/mine?sig=1");
    shell.answers.set("cloud_prepare_clip_preview", () => "/tmp/preview.mp4");
    await store.signIn("a@b.c", "pw");
    store.clipList = store.clipList.map((c) => ({ ...c, cloudSaved: true, thumbPath: null }));
    store.openClip("mine");
    store.openClip("cloud");
    await settle();
    expect(store.clips.find((c) => c.id === "mine")?.thumbUrl).toBe("https://signed/mine?sig=1");
    expect(store.clips.find((c) => c.id === "cloud")?.playbackPath).toBe("/tmp/preview.mp4");

    await store.signOut();
    expect(store.clips.map((c) => [c.id, c.thumbUrl, c.playbackPath])).toEqual([["mine", null, null]]);
  });

  it("shows a failed initialisation in the library and still opens the app", async () => {
    shell.answers.set("auth_session", () => user);
    shell.answers.set("recording_capabilities", () => Promise.reject(""));
    await store.bootstrap();
    expect(store.stage).toBe("app");
    expect([store.backendError, store.libraryError]).toEqual([
      "Recorder is not ready yet. Try again in a moment.",
      "Recorder is not ready yet. Try again in a moment.",
    ]);
    expect(store.backendLoading).toBe(false);
  });
});

describe("window visibility", () => {
  let store: AppStore;
  beforeEach(() => {
    nativeShell();
    store = new AppStore();
  });
  afterEach(() => {
    store.dispose();
    removeFakeShell();
    document.body.innerHTML = "";
    document.documentElement.className = "";
  });

  it("pauses videos when hidden; showing removes low power without resuming", () => {
    const video = document.createElement("video");
    document.body.append(video);
    let paused = 0;
    let played = 0;
    video.pause = () => void paused++;
    video.play = () => {
      played++;
      return Promise.resolve();
    };
    const seen: unknown[] = [];
    window.addEventListener("torvex:frontend-visible", (e) => seen.push((e as CustomEvent).detail));
    store.initFrontendLifecycle();

    window.dispatchEvent(
      new CustomEvent("torvex:frontend-visible", { detail: { visible: false, reason: "window-hide-request" } }),
    );
    expect(store.frontendVisible).toBe(false);
    expect(document.documentElement.classList.contains("torvex-low-power")).toBe(true);
    expect(paused).toBe(1);

    window.dispatchEvent(new CustomEvent("torvex:frontend-visible", { detail: { visible: true } }));
    expect(document.documentElement.classList.contains("torvex-low-power")).toBe(false);
    expect([paused, played]).toEqual([1, 0]);
    expect(seen).toContainEqual({ visible: true, reason: "frontend-event" });
  });
});
