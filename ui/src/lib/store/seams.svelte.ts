// Small stand-ins for subsystems the store calls but that are not built yet:
// the update gate and the editor's export renderer. Each keeps the behaviour
// the store relies on, so the store's own paths run unchanged.

import { account } from "../account/account";
import { isShellRuntime } from "../backend/shell";

/** The forced-update gate (sticky once raised) and the hooks of the in-app
 * update, which offers nothing yet. */
export class UpdateGate {
  mustUpgrade = $state(false);
  requiredVersion = $state<string | null>(null);
  currentVersion = $state<string | null>(null);

  /** Reads `app_upgrade_status`; a null answer or a failure changes nothing. */
  async checkUpgradeGate(): Promise<void> {
    if (!isShellRuntime()) return;
    try {
      const status = await account.upgradeStatus();
      if (!status) return;
      this.currentVersion = status.currentVersion;
      if (status.required) {
        this.requiredVersion = status.minimumVersion;
        this.mustUpgrade = true;
      }
    } catch {
      // A gate hiccup never blocks the interface.
    }
  }

  /** The optional update check at start-up. */
  startupCheck(): void {}

  /** A recording stopped: an update queued for that moment would run now. */
  recordingStopped(): void {}

  /** After the user stopped a recording: a pending update's toast again. */
  afterStopRecording(): void {}
}

export type WatermarkCorner = "tl" | "tr" | "bl" | "br";

export interface ProjectSource {
  localPath: string | null;
}

export interface EditorProject {
  primaryClipId: string;
  sources: Record<string, ProjectSource>;
  format?: string;
  watermark: boolean;
  [key: string]: unknown;
}

export interface ExportIntent {
  maxBitrateBps?: number;
  [key: string]: unknown;
}

export type ExportStage = "render" | "demux" | "encode" | "mux";

export interface WebExportParams {
  sourcePath: string;
  sources?: Record<string, string>;
  intent: ExportIntent;
  watermarkInk: "coral" | "white";
  signal?: AbortSignal;
  onProgress?: (stage: string, pct: number) => void;
}

export interface WebExportResult {
  bytes: Uint8Array;
  width: number;
  height: number;
  durationSeconds: number;
}

export interface ProjectClip {
  id: string;
  duration: number;
  resolution: string;
  fps: number;
  localPath: string | null;
  audioTrackLabels: string[];
}

/** What the store needs of the editor: its project helpers and renderer. */
export interface ExportRenderer {
  webExportSupported(): boolean;
  runWebExport(params: WebExportParams): Promise<WebExportResult>;
  createProjectFromClip(clip: ProjectClip, corner: WatermarkCorner): EditorProject;
  editorIntent(project: EditorProject): ExportIntent;
  intentSourceIds(project: EditorProject): string[];
  cornerToXY(corner: WatermarkCorner): { x: number; y: number };
}

const CORNERS: Record<WatermarkCorner, { x: number; y: number }> = {
  tl: { x: 0.08, y: 0.08 },
  tr: { x: 0.92, y: 0.08 },
  bl: { x: 0.08, y: 0.92 },
  br: { x: 0.92, y: 0.92 },
};

/** No renderer in this build: share and rendered exports say so. */
export const unsupportedRenderer: ExportRenderer = {
  webExportSupported: () => false,
  runWebExport: () => Promise.reject(new Error("export renderer unavailable")),
  createProjectFromClip: (clip) => ({
    primaryClipId: clip.id,
    sources: { [clip.id]: { localPath: clip.localPath } },
    watermark: true,
  }),
  editorIntent: () => ({}),
  intentSourceIds: (project) => [project.primaryClipId],
  cornerToXY: (corner) => CORNERS[corner],
};
