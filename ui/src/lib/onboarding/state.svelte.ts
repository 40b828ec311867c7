// The activation of the signed-in account (or "anon") over the live store.

import { app } from "../store/index.svelte";
import { writeStored } from "../store/base.svelte";
import {
  ActivationFlagsCache,
  activationKey,
  activationView,
  firstLaunchAt,
  returningLibrary,
  SETUP_NOTICE_KEY,
  setupNoticeClosed,
  type ActivationFlags,
  type ActivationView,
} from "./activation.svelte";

class Onboarding {
  readonly flags = new ActivationFlagsCache();
  readonly firstLaunchMs = firstLaunchAt(Date.now());
  noticeClosed = $state(setupNoticeClosed());

  get key(): string {
    return activationKey(app.user?.id);
  }
  get current(): ActivationFlags {
    return this.flags.read(this.key);
  }
  get returningNow(): boolean {
    return app.libraryLoaded && returningLibrary(app.clips, this.current, app.recording, this.firstLaunchMs);
  }
  get view(): ActivationView {
    return activationView(this.current, app.clips, app.recording, this.returningNow, this.noticeClosed);
  }

  /** Writes what was seen: the recorder running, a returning library. */
  observe(): void {
    const key = this.key;
    const flags = this.flags.load(key);
    if (app.recording && !flags.recorded) this.flags.set(key, { recorded: true });
    if (this.returningNow && !flags.returning) this.flags.set(key, { returning: true });
  }

  markShared(here: boolean): void {
    this.flags.set(this.key, here ? { shared: true, sharedHere: true } : { shared: true });
  }
  acknowledgeDone(): void {
    this.flags.set(this.key, { doneAck: true });
  }
  dismiss(): void {
    this.flags.set(this.key, { dismissed: true });
  }
  closeDeviceSetup(): void {
    this.noticeClosed = true;
    writeStored(SETUP_NOTICE_KEY, "1");
  }
}

export const onboarding = new Onboarding();
