import { mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import type { CloudSyncStatus } from "../../backend/types";
import type { Clip } from "../../store/clips.svelte";
import { clock, readySeconds } from "../../recording/recordingView";
import { pixelMark } from "../brand";
import BrandMark from "../BrandMark.svelte";
import { activeClip, screenFor, shortcutView } from "../stage";
import { accountHandle, cloudLine, driveBar, meterSize, storageLabels, usedLabel } from "../storage";

const MB = 1024 ** 2;
const GB = 1024 ** 3;

describe("storage sizes", () => {
  it.each([
    [0.5 * MB, "0 MB"],
    [1 * MB, "1 MB"],
    [1 * GB, "1.0 GB"],
    [9.96 * GB, "10.0 GB"],
    [10 * GB, "10 GB"],
    [999.4 * GB, "999 GB"],
    [1024 * GB, "1.0 TB"],
    [3.5 * 1024 * GB, "3.5 TB"],
  ])("the meter shows %d bytes as %s", (bytes, text) => {
    expect(meterSize(bytes)).toBe(text);
  });

  it("labels the rail's storage button", () => {
    expect(storageLabels(1.5, 250)).toEqual({
      name: "Storage: 1.5 GB of your 250 GB limit",
      tooltip: "1.5 GB of 250 GB",
    });
    expect([usedLabel(0.4), usedLabel(0)]).toEqual(["410 MB", "0 MB"]);
  });

  it("keeps the drive bar within the drive, clips at least 2 %", () => {
    expect(driveBar(1 * MB, 500 * GB, 1000 * GB)).toEqual({ other: expect.closeTo(50, 1), clips: 2 });
    expect(driveBar(0, 500 * GB, 1000 * GB)).toEqual({ other: 50, clips: 0 });
    const full = driveBar(100 * GB, 1100 * GB, 1000 * GB);
    expect(full.other + full.clips).toBeLessThanOrEqual(100);
  });

  it("names the account by the e-mail's first part", () => {
    expect([accountHandle("sam@example.com"), accountHandle(null), accountHandle("")]).toEqual([
      "sam",
      "Guest",
      "Guest",
    ]);
  });
});

const sync = (over: Partial<CloudSyncStatus> = {}): CloudSyncStatus => ({
  enabled: true,
  running: false,
  pausedReason: null,
  queued: 0,
  uploading: 0,
  failed: 0,
  jobs: [],
  ...over,
});
const clip = (local: boolean, cloudSaved: boolean) => ({ local, cloudSaved }) as Clip;

describe("the cloud block", () => {
  const uploading = { clipId: "a", state: "uploading", attempts: 1, bytesTotal: 200, bytesUploaded: 50 };
  it.each([
    ["uploads running", sync({ running: true, uploading: 1, queued: 2, jobs: [uploading] }), [clip(true, false)], {
      text: "Backing up 3 clips",
      percent: 25,
    }],
    ["one upload", sync({ running: true, uploading: 1, jobs: [uploading] }), [], { text: "Backing up", percent: 25 }],
    ["paused while recording", sync({ pausedReason: "recording_active", queued: 2, failed: 1 }), [], {
      text: "Paused while you record",
    }],
    ["paused by a game", sync({ pausedReason: "recognized_game_running" }), [clip(true, false)], {
      text: "Paused — game running",
    }],
    ["queued before failed", sync({ queued: 1, failed: 2 }), [], { text: "1 clip waiting to back up" }],
    ["failed before unsynced", sync({ failed: 2 }), [clip(true, false)], {
      text: "2 clips failed to back up",
      action: "retry",
    }],
    ["unsynced", sync(), [clip(true, false), clip(true, true)], { text: "1 not backed up", action: "backupAll" }],
    ["backed up", sync({ pausedReason: "recording_active" }), [clip(true, true)], {
      text: "1 clip backed up",
      size: "3.0 GB",
    }],
    ["nothing", null, [], { text: "Nothing backed up yet" }],
  ])("%s", (_what, status, clips, line) => {
    expect(cloudLine(status, clips, 3 * GB)).toEqual(line);
  });
});

describe("the page root", () => {
  it("picks the screen, the forced update first", () => {
    expect(["app", "checking", "offline", "auth", "landing"].map((s) => screenFor(true, s))).toEqual(
      Array(5).fill("update-required"),
    );
    expect(["checking", "offline", "auth", "landing", "app"].map((s) => screenFor(false, s))).toEqual([
      "splash",
      "reconnect",
      "sign-in",
      "sign-in",
      "shell",
    ]);
  });

  it("gives the first clip for a selected id no longer listed", () => {
    const clips = [{ id: "a" }, { id: "b" }];
    expect(activeClip(clips, "b")).toBe(clips[1]);
    expect(activeClip(clips, "gone")).toBe(clips[0]);
    expect(activeClip([], "gone")).toBeNull();
  });

  it("binds Ctrl or Command with 1, 2 and 3 only", () => {
    const key = (k: string, ctrlKey = true, metaKey = false) => shortcutView({ key: k, ctrlKey, metaKey });
    expect([key("1"), key("2"), key("3", false, true), key("4"), key("1", false)]).toEqual([
      "library",
      "inspector",
      "settings",
      null,
      null,
    ]);
  });
});

describe("recording controls", () => {
  it.each([
    [12.6, 30, "0:13"],
    [0, 30, "0:30"],
    [null, 30, "0:30"],
    [45, 30, "0:30"],
    [75, 90, "1:15"],
  ])("%s of %d seconds ready shows %s", (buffered, length, text) => {
    expect(clock(readySeconds(buffered, length))).toBe(text);
  });
});

describe("the brand mark", () => {
  const mounted: ReturnType<typeof mount>[] = [];
  afterEach(() => {
    for (const m of mounted.splice(0)) unmount(m);
    document.body.innerHTML = "";
  });

  it("gives every inlined copy ids of its own, and its references follow", () => {
    mounted.push(mount(BrandMark, { target: document.body, props: { variant: "lockup", height: 64 } }));
    mounted.push(mount(BrandMark, { target: document.body, props: { variant: "lockup", height: 64 } }));
    const copies = [...document.querySelectorAll(".brand.vector")];
    expect(copies).toHaveLength(2);
    const ids = copies.map((c) => [...c.querySelectorAll("[id]")].map((e) => e.id));
    expect(ids[0]!.length).toBeGreaterThan(0);
    expect(ids[0]!.filter((id) => ids[1]!.includes(id))).toEqual([]);
    for (const [at, copy] of copies.entries()) {
      const refs = [...copy.innerHTML.matchAll(/url\(#([^)]+)\)/g)].map((m) => m[1]);
      expect(refs.every((r) => ids[at]!.includes(r!))).toBe(true);
    }
  });

  it("uses pixel marks by display scale below 48 px", () => {
    expect([pixelMark(24, 1), pixelMark(24, 2), pixelMark(16, 1.25), pixelMark(40, 3)]).toEqual([
      "/brand/app-24.png",
      "/brand/app-48.png",
      "/brand/app-20.png",
      "/brand/app-64.png",
    ]);
    mounted.push(mount(BrandMark, { target: document.body, props: { variant: "mark", height: 24 } }));
    mounted.push(mount(BrandMark, { target: document.body, props: { variant: "mark", height: 48 } }));
    expect(document.querySelector<HTMLImageElement>("img.brand")?.getAttribute("src")).toBe("/brand/app-24.png");
    expect(document.querySelectorAll(".brand.vector")).toHaveLength(1);
  });
});
