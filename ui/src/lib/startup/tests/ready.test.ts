import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type FakeShell, installFakeShell, removeFakeShell } from "../../backend/tests/fakeShell";
import { announceReady } from "../ready";

describe("announceReady", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => removeFakeShell());

  it("waits for the listeners, even failed ones, before ui_ready", async () => {
    const cases = [{ settle: "resolve" }, { settle: "reject" }] as const;
    for (const c of cases) {
      shell.calls = [];
      let settle!: () => void;
      const listeners = new Promise<void>((resolve, reject) => {
        settle = c.settle === "resolve" ? resolve : () => reject(new Error("listen failed"));
      });
      const done = announceReady(listeners);
      await Promise.resolve();
      expect(shell.named("ui_ready"), c.settle).toHaveLength(0);
      settle();
      await done;
      expect(shell.named("ui_ready"), c.settle).toEqual([{ name: "ui_ready", args: undefined }]);
    }
  });

  it("logs a failed ui_ready as a warning and resolves", async () => {
    shell.answers.set("ui_ready", () => {
      throw "bridge closed";
    });
    await expect(announceReady(Promise.resolve())).resolves.toBeUndefined();
    expect(shell.named("log_frontend")).toEqual([
      {
        name: "log_frontend",
        args: { level: "warn", message: "ui_ready failed: bridge closed", context: "startup" },
      },
    ]);
  });

  it("calls nothing outside the shell", async () => {
    removeFakeShell();
    await expect(announceReady(Promise.resolve())).resolves.toBeUndefined();
    expect(shell.calls).toEqual([]);
  });
});
