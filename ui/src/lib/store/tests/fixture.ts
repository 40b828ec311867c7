// The store's test bench: a fake shell answering the native JSON forms, with
// calls that can be held back and released in any order.

import { flushSync } from "svelte";
import { vi } from "vitest";
import { type FakeShell, installFakeShell } from "../../backend/tests/fakeShell";

export interface Held<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function held<T = unknown>(): Held<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every settled promise run its continuations, and the effects too. */
export async function settle(rounds = 20): Promise<void> {
  // The backend module loads on first use.
  await vi.dynamicImportSettled();
  for (let i = 0; i < rounds; i++) {
    await Promise.resolve();
    flushSync();
  }
}

export const capability = (encoders: object[] = []) => ({
  capture_api: "wgc",
  os_capture_supported: true,
  implemented_capture_supported: true,
  active_backend: "sim",
  sdk: "none",
  notes: [],
  hardware_encoders: encoders,
});

export const encoder = (preference: string, available: boolean, codecs: string[] = []) => ({
  preference,
  runtime: preference,
  vendor: "sim",
  display_name: preference,
  available,
  zero_copy: false,
  dynamic_library: null,
  supported_codecs: codecs,
  notes: [],
});

export const monitor = { id: "wgc://monitor/1", kind: "monitor", name: "Display 1", subtitle: "", recognized: false };

export const idleStatus = {
  active: false,
  source_id: null,
  started_at: null,
  mode: null,
  buffered_seconds: 0,
};

export function clipRecord(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    title: `Clip ${id}`,
    source_name: "Display 1",
    duration_seconds: 30,
    size_bytes: 50 * 1024 * 1024,
    width: 1920,
    height: 1080,
    fps: 60,
    codec: "h264_nvenc",
    container: "mp4",
    created_at: "2026-11-03T12:00:00Z",
    updated_at: "2026-11-03T12:00:00Z",
    starred: false,
    tags: [],
    local_path: `/clips/${id}.mp4`,
    cloud_state: "none",
    view_count: 0,
    audio_track_labels: [],
    ...over,
  };
}

export const syncStatus = (over: Record<string, unknown> = {}) => ({
  enabled: true,
  running: true,
  pausedReason: null,
  queued: 0,
  uploading: 0,
  failed: 0,
  jobs: [],
  lastCompletedClipId: null,
  lastCompletedAtMs: null,
  lastError: null,
  ...over,
});

/** A shell whose commands answer what a fresh, signed-out program answers. */
export function nativeShell(): FakeShell {
  const shell = installFakeShell();
  const a = shell.answers;
  a.set("load_app_config", () => ({}));
  a.set("save_app_config", (args) => (args as { config: unknown }).config);
  a.set("recording_capabilities", () => capability());
  a.set("list_capture_sources", () => [monitor]);
  a.set("list_installed_games", () => []);
  a.set("recording_status", () => idleStatus);
  a.set("list_clips", () => []);
  a.set("cloud_restore_library", () => []);
  a.set("list_storage_locations", () => []);
  a.set("storage_move_status", () => ({
    active: false,
    total: 0,
    completed: 0,
    failed: 0,
    done: false,
  }));
  a.set("cloud_sync_status", () => syncStatus());
  a.set("auth_session", () => null);
  a.set("auth_has_stored_session", () => false);
  a.set("app_upgrade_status", () => ({
    required: false,
    minimumVersion: null,
    currentVersion: "1.0.0",
  }));
  return shell;
}
