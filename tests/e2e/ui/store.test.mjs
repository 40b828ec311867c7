// The interface's state store in Chromium against the real program, started
// headless in a temporary home: a provider callback given on the command
// line reaches the signed-out page once it listens, and only once.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  browserSkipped,
  makeHome,
  openHarness,
  startProgram,
  startSecondInstance,
} from "./support.mjs";

const LINK = "torvex://auth/callback?ticket=T1";

describe("store start-up with a provider callback", { skip: browserSkipped ?? false }, () => {
  let home, program, harness;
  before(async () => {
    home = makeHome();
    program = await startProgram(home, {}, [LINK]);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    await program?.stop();
    home?.remove();
  });

  const calls = () => harness.page.evaluate(() => __torvexHarness.calls.map((c) => c.name));
  const exchanges = () =>
    harness.page.evaluate(() =>
      __torvexHarness.calls.filter((c) => c.name === "auth_oauth_exchange").map((c) => c.args),
    );

  test("bootstrap ends on landing and ui_ready follows the callback listener", async () => {
    assert.equal(await harness.page.evaluate(() => __torvexHarness.app.stage), "landing");
    const names = await calls();
    const listened = names.indexOf("listen torvex://oauth-callback");
    assert.ok(listened >= 0, names.join(", "));
    assert.ok(names.indexOf("ui_ready") > listened, names.join(", "));
  });

  test("the held callback is exchanged once, with no e-mail", async () => {
    // The native side answers "Command … not found" until sign-in lands; the
    // store shows it like any failed exchange.
    await harness.page.waitForFunction(() =>
      __torvexHarness.calls.some((c) => c.name === "auth_oauth_exchange"),
    );
    await harness.page.waitForFunction(() => __torvexHarness.app.oauthPhase === "error");
    assert.deepEqual(await exchanges(), [{ ticket: "T1", email: null }]);
  });

  test("the same link from a second start adds no call", async () => {
    const code = await startSecondInstance(home, [LINK]);
    assert.equal(code, 0);
    // A fresh link after it proves the hand-over path delivers to the page.
    assert.equal(await startSecondInstance(home, ["torvex://auth/callback?ticket=T9"]), 0);
    await harness.page.waitForFunction(
      () => __torvexHarness.calls.filter((c) => c.name === "auth_oauth_exchange").length === 2,
    );
    assert.deepEqual(await exchanges(), [
      { ticket: "T1", email: null },
      { ticket: "T9", email: null },
    ]);
  });
});
