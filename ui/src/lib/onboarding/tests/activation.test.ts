import { afterEach, describe, expect, it, vi } from "vitest";
import {
  type ActivationClip,
  ActivationFlagsCache,
  activationKey,
  activationView,
  FIRST_LAUNCH_KEY,
  firstLaunchAt,
  NO_FLAGS,
  parseFlags,
  returningLibrary,
} from "../activation.svelte";

const LAUNCH = 1_000_000;

function clipAt(over: Partial<ActivationClip> = {}): ActivationClip {
  return { capturedAtMs: LAUNCH + 10, local: true, cloudSaved: false, shareUrl: null, shareCount: 0, views: 0, ...over };
}

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("the activation view", () => {
  const cases: {
    name: string;
    flags?: Partial<typeof NO_FLAGS>;
    clips: ActivationClip[];
    recording?: boolean;
    returningNow?: boolean;
    closed?: boolean;
    want: Partial<ReturnType<typeof activationView>>;
  }[] = [
    {
      name: "a new account",
      clips: [],
      want: { done: 0, showChecklist: true, showFirstClipPanel: false, showDeviceSetup: false },
    },
    { name: "recording ticks Record", clips: [], recording: true, want: { recorded: true, done: 1, showChecklist: true } },
    {
      name: "the first clip: Record and Clip, the panel shows",
      clips: [clipAt()],
      want: { recorded: true, clipped: true, shared: false, done: 2, showChecklist: true, showFirstClipPanel: true },
    },
    {
      name: "shared from the panel: complete, the panel stays until Done",
      flags: { shared: true, sharedHere: true },
      clips: [clipAt({ shareUrl: "https://x/s/1" })],
      want: { complete: true, justShared: true, showChecklist: false, showFirstClipPanel: true },
    },
    {
      name: "Done acknowledged: panel and checklist gone",
      flags: { shared: true, sharedHere: true, doneAck: true },
      clips: [clipAt()],
      want: { complete: true, showChecklist: false, showFirstClipPanel: false },
    },
    {
      name: "shared elsewhere (views only): no panel",
      clips: [clipAt({ views: 3 })],
      want: { shared: true, showFirstClipPanel: false, showChecklist: false },
    },
    {
      name: "dismissed: neither",
      flags: { dismissed: true },
      clips: [clipAt()],
      want: { showChecklist: false, showFirstClipPanel: false },
    },
    {
      name: "returning restored on a new PC: only the device-setup notice",
      clips: [clipAt({ local: false, cloudSaved: true })],
      returningNow: true,
      want: { complete: true, showChecklist: false, showFirstClipPanel: false, showDeviceSetup: true },
    },
    {
      name: "returning, notice closed",
      clips: [clipAt({ local: false, cloudSaved: true })],
      returningNow: true,
      closed: true,
      want: { showDeviceSetup: false },
    },
    {
      name: "returning flag while recording: no notice",
      flags: { returning: true },
      clips: [],
      recording: true,
      want: { showDeviceSetup: false, showChecklist: false },
    },
    {
      name: "returning with a local copy: no notice",
      flags: { returning: true },
      clips: [clipAt()],
      want: { showDeviceSetup: false },
    },
  ];
  it.each(cases)("$name", ({ flags, clips, recording, returningNow, closed, want }) => {
    const view = activationView({ ...NO_FLAGS, ...flags }, clips, recording ?? false, returningNow ?? false, closed ?? false);
    expect(view).toMatchObject(want);
  });
});

describe("a returning library", () => {
  const cases: { name: string; clips: ActivationClip[]; recorded?: boolean; recording?: boolean; want: boolean }[] = [
    { name: "a clip from before the first launch", clips: [clipAt({ capturedAtMs: LAUNCH - 1 })], want: true },
    { name: "this device's own clip", clips: [clipAt()], want: false },
    { name: "cloud-only, nothing recorded here", clips: [clipAt({ local: false, cloudSaved: true })], want: true },
    { name: "cloud-only, recorded here", clips: [clipAt({ local: false, cloudSaved: true })], recorded: true, want: false },
    { name: "cloud-only while recording", clips: [clipAt({ local: false, cloudSaved: true })], recording: true, want: false },
    { name: "empty", clips: [], want: false },
  ];
  it.each(cases)("$name", ({ clips, recorded, recording, want }) => {
    expect(returningLibrary(clips, { ...NO_FLAGS, recorded: !!recorded }, !!recording, LAUNCH)).toBe(want);
  });
});

describe("stored flags and stamp", () => {
  it("reads bad storage as defaults", () => {
    for (const raw of [null, "", "not json", "[1]", "7", '{"recorded":"yes"}']) {
      expect(parseFlags(raw)).toEqual(NO_FLAGS);
    }
    expect(parseFlags('{"recorded":true,"extra":1}')).toEqual({ ...NO_FLAGS, recorded: true });
    expect(activationKey(null)).toBe("torvexd.activation.anon");
    expect(activationKey("u1")).toBe("torvexd.activation.u1");
  });

  it("stamps the first launch once, and re-stamps an unreadable one", () => {
    expect(firstLaunchAt(500)).toBe(500);
    expect(firstLaunchAt(900)).toBe(500);
    for (const bad of ["abc", "-3", "0", ""]) {
      localStorage.setItem(FIRST_LAUNCH_KEY, bad);
      expect(firstLaunchAt(700)).toBe(700);
      expect(localStorage.getItem(FIRST_LAUNCH_KEY)).toBe("700");
    }
  });

  it("writes merged per account, keeps returning, and survives a refusing storage", () => {
    const cache = new ActivationFlagsCache();
    const a = activationKey("a");
    const b = activationKey("b");
    localStorage.setItem(a, '{"doneAck":true}');
    expect(cache.set(a, { recorded: true })).toBe(true);
    expect(JSON.parse(localStorage.getItem(a)!)).toMatchObject({ recorded: true, doneAck: true, returning: false });
    cache.set(a, { returning: true });
    cache.set(a, { returning: false });
    expect(cache.read(a).returning).toBe(true);
    expect(cache.read(b)).toEqual(NO_FLAGS);

    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(cache.set(b, { dismissed: true })).toBe(false);
    expect(cache.read(b).dismissed).toBe(true);
    expect(new ActivationFlagsCache().read(b).dismissed).toBe(false);
  });
});
