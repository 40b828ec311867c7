// The interface's backend bridge and page root in Chromium against the real
// program, started headless in a temporary home.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, browserSkipped, makeHome, openHarness, startProgram } from "./support.mjs";

describe("backend bridge", { skip: browserSkipped ?? false }, () => {
  let home, program, harness;
  before(async () => {
    home = makeHome();
    program = await startProgram(home);
    harness = await openHarness(program);
  });
  after(async () => {
    await harness?.close();
    await program?.stop();
    home?.remove();
  });

  test("the page runs in the shell runtime", async () => {
    assert.equal(await harness.page.evaluate(() => __torvexHarness.backend.isShellRuntime()), true);
  });

  test("missingPaths answers only the missing path", async () => {
    const missing = await harness.page.evaluate(async () => {
      const b = await __torvexHarness.backend.getRecordingBackend();
      return b.missingPaths(["/etc/hostname", "/nope"]);
    });
    assert.deepEqual(missing, ["/nope"]);
  });

  test("missingPaths(undefined) rejects with the dispatcher's text", async () => {
    const rejected = await harness.page.evaluate(async () => {
      const b = await __torvexHarness.backend.getRecordingBackend();
      return b.missingPaths(undefined).then(
        () => "resolved",
        (e) => e,
      );
    });
    assert.equal(typeof rejected, "string");
    assert.match(rejected, /^invalid args `paths` for command `missing_paths`: ./);
  });

  test("loadConfig equals the settings file", async () => {
    const settings = join(home.env.XDG_CONFIG_HOME, APP_ID, "settings.json");
    const config = await harness.page.evaluate(async () => {
      const b = await __torvexHarness.backend.getRecordingBackend();
      // A save writes the file the next load reads.
      return b.saveConfig(await b.loadConfig()).then(() => b.loadConfig());
    });
    assert.deepEqual(config, JSON.parse(readFileSync(settings, "utf8")));
  });

  test("a success toast is announced, named Done, and leaves on Dismiss", async () => {
    const { page } = harness;
    await page.evaluate(() =>
      __torvexHarness.toasts.pushToast({ message: "Clip saved", tone: "success", durationMs: 0 }),
    );
    const region = page.getByRole("status");
    assert.equal(await region.getAttribute("aria-live"), "polite");
    await region.getByText("Clip saved").waitFor();
    await region.getByRole("img", { name: "Done" }).waitFor();
    await region.getByRole("button", { name: "Dismiss notification" }).click();
    await region.getByText("Clip saved").waitFor({ state: "detached" });
  });
});
