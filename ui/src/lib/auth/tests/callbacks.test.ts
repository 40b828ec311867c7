// Which provider callbacks this page exchanges: only one its own pending
// flow waits for, or, signed out before it started any flow, one the
// application began before a restart.

import { afterEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../../backend/tests/fakeShell";
import { removeFakeShell } from "../../backend/tests/fakeShell";
import { AppStore } from "../../store/app.svelte";
import { nativeShell, settle } from "../../store/tests/fixture";

const user = { id: "u1", email: "a@b.c", bytes_used: 0, created_at: "2026-01-01T00:00:00Z" };

interface Case {
  name: string;
  signedIn?: boolean;
  before: (store: AppStore) => Promise<void> | void;
  exchanged: boolean;
}

const cases: Case[] = [
  { name: "idle after load, signed out", before: () => {}, exchanged: true },
  { name: "pending sign-in", before: (s) => s.startOAuth("discord"), exchanged: true },
  { name: "pending link", signedIn: true, before: (s) => s.connectProvider("steam"), exchanged: true },
  {
    name: "cancelled while waiting",
    before: async (s) => {
      await s.startOAuth("discord");
      s.cancelOAuth();
    },
    exchanged: false,
  },
  {
    name: "another way after a failed start",
    before: async (s) => {
      await s.startOAuth("steam");
      s.cancelOAuth();
    },
    exchanged: false,
  },
  { name: "signed in without a flow", signedIn: true, before: () => {}, exchanged: false },
];

describe("provider callbacks", () => {
  let shell: FakeShell;
  let store: AppStore | null = null;
  afterEach(() => {
    store?.dispose();
    removeFakeShell();
  });

  async function prepared(c: Case) {
    store?.dispose();
    shell = nativeShell();
    shell.answers.set("auth_session", () => (c.signedIn ? user : null));
    shell.answers.set("auth_oauth_exchange", () => user);
    shell.answers.set("auth_connection_exchange", () => ({ has_password: true, accounts: [] }));
    if (c.name.startsWith("another way")) shell.answers.set("auth_oauth_start", () => Promise.reject("offline"));
    store = new AppStore({ captureFrame: async () => null });
    await store.bootstrap();
    await c.before(store);
    await settle();
    return store;
  }

  const exchanges = () => shell.named("auth_oauth_exchange").length + shell.named("auth_connection_exchange").length;
  const logged = () => shell.named("log_frontend").map((c) => JSON.stringify(c.args));

  it("exchanges a ticket only for a flow this page expects, and never logs it", async () => {
    for (const c of cases) {
      const s = await prepared(c);
      shell.emit("torvex://oauth-callback", { ticket: "TICKET-SECRET-1", error: null });
      await settle(40);
      expect(exchanges(), c.name).toBe(c.exchanged ? 1 : 0);
      if (!c.exchanged) {
        expect(logged().some((l) => l.includes("ignored a provider callback")), c.name).toBe(true);
        expect(s.oauthPhase, c.name).toBe("idle");
      }
      expect(logged().some((l) => l.includes("TICKET-SECRET")), c.name).toBe(false);
    }
  });

  it("treats error callbacks by the same rule", async () => {
    for (const c of cases) {
      const s = await prepared(c);
      shell.emit("torvex://oauth-callback", { ticket: null, error: "access_denied" });
      await settle();
      expect(s.oauthPhase, c.name).toBe(c.exchanged ? "error" : "idle");
    }
  });

  it("after a finished sign-in and a sign-out, a stray link is not exchanged", async () => {
    const s = await prepared(cases[1]!);
    shell.emit("torvex://oauth-callback", { ticket: "T1", error: null });
    await settle(40);
    expect(s.stage).toBe("app");
    await s.signOut();
    shell.emit("torvex://oauth-callback", { ticket: "T2", error: null });
    await settle(40);
    expect(shell.named("auth_oauth_exchange").map((c) => c.args)).toEqual([{ ticket: "T1", email: null }]);
    expect(s.stage).toBe("landing");
  });
});
