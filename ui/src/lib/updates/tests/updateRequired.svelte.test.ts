import { flushSync, mount, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import App from "../../../App.svelte";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { app } from "../../store/index.svelte";
import { held, nativeShell, settle } from "../../store/tests/fixture";
import { dismissToast, toasts } from "../../toasts/toasts.svelte";

describe("the update-required screen", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount>;

  beforeEach(async () => {
    shell = nativeShell();
    shell.serviceAnswers.set("updater.check", () => ({ version: "0.9.0" }));
    root = mount(App, { target: document.body, props: { start: false } });
    app.user = { id: "u1", email: "sam@example.com" } as typeof app.user;
    app.stage = "app";
    await settle();
  });
  afterEach(() => {
    unmount(root);
    document.body.innerHTML = "";
    for (const t of [...toasts]) dismissToast(t.id);
    removeFakeShell();
  });

  const buttons = () => [...document.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? b.textContent?.trim());

  it("covers the shell once the gate is raised, whatever the shortcuts do", async () => {
    expect(document.querySelector('nav[aria-label="Main"]')).not.toBeNull();
    shell.answers.set("app_upgrade_status", () => ({
      required: true,
      minimumVersion: "0.9.0",
      currentVersion: "0.8.0",
    }));
    window.dispatchEvent(new Event("focus"));
    app.initFrontendLifecycle();
    window.dispatchEvent(new Event("focus"));
    await settle();
    for (const key of ["1", "2", "3"]) {
      window.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true }));
      flushSync();
      expect(document.querySelector('nav[aria-label="Main"]')).toBeNull();
    }
    expect(document.querySelector("h1")?.textContent).toBe("Time to update Torvexd");
    expect(document.body.textContent).toContain(
      "This version can't talk to our servers anymore. Updating takes under a minute and your clips and settings stay exactly where they are.",
    );
    expect(document.querySelector(".versions")?.textContent?.trim()).toBe("Needs 0.9.0, you have 0.8.0");
    expect(buttons()).toEqual(["Minimize", "Maximize", "Close", "Update and restart", "Check again"]);

    // Pressed twice while the first run installs: one install.
    const install = held();
    shell.serviceAnswers.set("updater.install", () => install.promise);
    const update = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Update and restart")!;
    update.click();
    await settle();
    expect([update.textContent?.trim(), update.disabled]).toEqual(["Updating…", true]);
    update.click();
    update.dispatchEvent(new MouseEvent("click"));
    install.resolve(null);
    await settle();
    expect(shell.services.filter((c) => c.name === "updater.install")).toHaveLength(1);
  });
});
