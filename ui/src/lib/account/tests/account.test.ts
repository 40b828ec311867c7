import { afterEach, beforeEach, expect, it } from "vitest";
import { type FakeShell, installFakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { account } from "../account";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => removeFakeShell());

interface Case {
  op: keyof typeof account;
  args: unknown[];
  command: string;
  sent: unknown;
}
const cases: Case[] = [
  { op: "login", args: ["a@b.c", "pw"], command: "auth_login", sent: { email: "a@b.c", password: "pw" } },
  {
    op: "register",
    args: ["a@b.c", "pw"],
    command: "auth_register",
    sent: { email: "a@b.c", password: "pw" },
  },
  { op: "session", args: [], command: "auth_session", sent: undefined },
  { op: "hasStoredSession", args: [], command: "auth_has_stored_session", sent: undefined },
  { op: "me", args: [], command: "auth_me", sent: undefined },
  { op: "logout", args: [], command: "auth_logout", sent: undefined },
  { op: "upgradeStatus", args: [], command: "app_upgrade_status", sent: undefined },
  { op: "oauthStart", args: ["discord"], command: "auth_oauth_start", sent: { provider: "discord" } },
  {
    op: "oauthExchange",
    args: ["t1"],
    command: "auth_oauth_exchange",
    sent: { ticket: "t1", email: null },
  },
  {
    op: "oauthExchange",
    args: ["t1", "a@b.c"],
    command: "auth_oauth_exchange",
    sent: { ticket: "t1", email: "a@b.c" },
  },
  { op: "connections", args: [], command: "auth_connections", sent: undefined },
  { op: "status", args: [], command: "account_status", sent: undefined },
  {
    op: "requestDeletion",
    args: ["a@b.c"],
    command: "account_request_deletion",
    sent: { confirmEmail: "a@b.c" },
  },
  { op: "cancelDeletion", args: [], command: "account_cancel_deletion", sent: undefined },
  {
    op: "connectionStart",
    args: ["steam"],
    command: "auth_connection_start",
    sent: { provider: "steam" },
  },
  {
    op: "connectionExchange",
    args: ["steam", "t2"],
    command: "auth_connection_exchange",
    sent: { provider: "steam", ticket: "t2" },
  },
  {
    op: "disconnect",
    args: ["discord"],
    command: "auth_connection_disconnect",
    sent: { provider: "discord" },
  },
];

it("has the 16 operations", () => {
  expect(Object.keys(account)).toHaveLength(16);
  expect(new Set(cases.map((c) => c.op)).size).toBe(16);
});

it.each(cases)("$op calls $command", async (c) => {
  await (account[c.op] as (...a: unknown[]) => Promise<unknown>)(...c.args);
  expect(shell.calls).toEqual([{ name: c.command, args: c.sent }]);
});

it("passes the service's message through and logs nothing of the call", async () => {
  shell.answers.set("auth_login", () => {
    throw "Incorrect email or password.";
  });
  shell.answers.set("auth_oauth_exchange", () => {
    throw "needs_email";
  });
  await expect(account.login("a@b.c", "hunter2")).rejects.toBe("Incorrect email or password.");
  await expect(account.oauthExchange("secret-ticket")).rejects.toBe("needs_email");
  expect(shell.calls.map((c) => c.name)).toEqual(["auth_login", "auth_oauth_exchange"]);
});
