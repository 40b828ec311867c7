// The sign-in, reconnect and dialog screens in the page root, on the fake
// shell: what a person types and clicks, and what reaches the native side.

import { flushSync, mount, unmount } from "svelte";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import App from "../../../App.svelte";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { app } from "../../store/index.svelte";
import { nativeShell, settle } from "../../store/tests/fixture";

const buttonNamed = (name: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as
    | HTMLButtonElement
    | undefined;
const click = async (name: string) => {
  const b = buttonNamed(name);
  if (!b) throw new Error(`no button ${name}: ${document.body.textContent}`);
  b.click();
  await settle();
};
function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}
const text = () => document.body.textContent ?? "";
const emailInput = () => document.querySelector<HTMLInputElement>('input[type="email"]')!;
const passwordInput = () => document.querySelector<HTMLInputElement>("#sign-in-password")!;
const submit = async () => {
  document.querySelector<HTMLFormElement>("form")!.requestSubmit();
  await settle();
};

describe("the sign-in screen", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount>;
  beforeAll(() => {
    shell = nativeShell();
  });
  afterAll(() => removeFakeShell());
  beforeEach(async () => {
    shell.calls.length = 0;
    app.user = null;
    app.cancelOAuth();
    app.goAuth("signup");
    root = mount(App, { target: document.body, props: { start: false } });
    await settle();
  });
  afterEach(() => {
    unmount(root);
    document.body.innerHTML = "";
  });

  it("offers Discord, Steam and e-mail in that order, the form opening focused", async () => {
    const names = [...document.querySelectorAll("section[aria-label='Sign-in screen'] button")].map((b) =>
      b.textContent?.trim(),
    );
    expect(names.slice(-6, -3)).toEqual(["Continue with Discord", "Continue with Steam", "Continue with email"]);
    await click("Continue with email");
    expect(document.activeElement).toBe(emailInput());
    expect(buttonNamed("Continue with email")).toBeUndefined();
    expect(passwordInput().autocomplete).toBe("new-password");
  });

  it("blocks a short sign-up password without a request, then sends the normalised address", async () => {
    shell.answers.set("auth_register", () => ({ id: "u9", email: "new.user@example.com", bytes_used: 0 }));
    await click("Continue with email");
    type(emailInput(), "New.User@Example.com ");
    type(passwordInput(), "a".repeat(11));
    expect(text()).toContain("At least 12 characters (11 of 12)");
    await submit();
    expect(shell.named("auth_register")).toEqual([]);
    expect(document.querySelector(".rule.failed")).not.toBeNull();
    type(passwordInput(), "a".repeat(12));
    expect(document.querySelector(".rule.ok")).not.toBeNull();
    await submit();
    expect(shell.named("auth_register").map((c) => c.args)).toEqual([
      { email: "new.user@example.com", password: "a".repeat(12) },
    ]);
  });

  it("shows the service's text as the form error and keeps the e-mail; switching clears errors", async () => {
    shell.answers.set("auth_login", () => Promise.reject("Incorrect email or password."));
    await click("Continue with email");
    await click("Sign in");
    expect(text()).toContain("Sign in to Torvexd");
    expect(passwordInput().autocomplete).toBe("current-password");
    type(emailInput(), "me@x.io");
    type(passwordInput(), "x");
    await submit();
    expect(document.querySelector(".form-error")?.textContent).toBe("Incorrect email or password.");
    expect(emailInput().value).toBe("me@x.io");
    type(emailInput(), "broken");
    await submit();
    expect(text()).toContain("Enter a valid email address.");
    await click("Create an account");
    expect(text()).not.toContain("Enter a valid email address.");
    expect(text()).not.toContain("Incorrect email or password.");
  });

  it("follows a provider flow: waiting, cancel, and the e-mail the provider did not give", async () => {
    await click("Continue with Steam");
    expect(text()).toContain("We opened Steam in your browser.");
    expect(text()).toContain("Waiting for Steam");
    await click("Cancel");
    expect(buttonNamed("Continue with Steam")).toBeDefined();
    let exchanges = 0;
    shell.answers.set("auth_oauth_exchange", () => (++exchanges === 1 ? Promise.reject("needs_email") : Promise.reject("Server said no.")));
    await click("Continue with Discord");
    shell.emit("torvex://oauth-callback", { ticket: "T5", error: null });
    await settle(40);
    expect(text()).toContain("One more thing");
    expect(text()).toContain("Discord doesn't share an email address.");
    type(emailInput(), "nope");
    await click("Finish signing in");
    expect(text()).toContain("Enter a valid email address.");
    type(emailInput(), " Me@X.io");
    await click("Finish signing in");
    expect(shell.named("auth_oauth_exchange").map((c) => c.args)).toEqual([
      { ticket: "T5", email: null },
      { ticket: "T5", email: "me@x.io" },
    ]);
    expect(text()).toContain("That didn't go through");
    expect(text()).toContain("Server said no.");
    expect(buttonNamed("Try Discord again")).toBeDefined();
    await click("Use another way");
    expect(app.oauthPhase).toBe("idle");
  });

  it("opens the terms and privacy pages of the site", async () => {
    shell.answers.set("open_external_url", () => null);
    await click("Terms");
    await click("Privacy Policy");
    expect(shell.named("open_external_url").map((c) => c.args)).toEqual([
      { url: "https://torvexd.app/terms" },
      { url: "https://torvexd.app/privacy" },
    ]);
  });
});

describe("the backup prompt", () => {
  let shell: FakeShell;
  let root: ReturnType<typeof mount>;
  beforeAll(() => {
    shell = nativeShell();
  });
  afterAll(() => removeFakeShell());
  beforeEach(async () => {
    app.user = { id: "u1", email: "a@b.c", bytes_used: 0, created_at: "" };
    app.stage = "app";
    root = mount(App, { target: document.body, props: { start: false } });
    await settle();
  });
  afterEach(() => {
    unmount(root);
    document.body.innerHTML = "";
    app.showBackupOnboarding = false;
  });

  it("commits its working copy only on confirm; Escape means Not now", async () => {
    app.cloudConfig.automaticSync = false;
    app.cloudConfig.backupOnboardingCompleted = false;
    app.showBackupOnboarding = true;
    await settle();
    expect(text()).toContain("Back up your clips?");
    const switches = [...document.querySelectorAll<HTMLInputElement>('[role="dialog"] input[role="switch"]')];
    expect(switches.map((s) => [s.checked, s.disabled])).toEqual([
      [true, false],
      [false, false],
      [false, false],
    ]);
    switches[0]!.click();
    flushSync();
    expect(switches.slice(1).map((s) => s.disabled)).toEqual([true, true]);
    expect(buttonNamed("Save")).toBeDefined();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await settle();
    expect([app.showBackupOnboarding, app.cloudConfig.backupOnboardingCompleted, app.cloudConfig.automaticSync]).toEqual([
      false,
      true,
      false,
    ]);
  });
});
