// A small stand-in for a subsystem the store calls but that is not built
// yet: the editor's export renderer. It keeps the behaviour the store relies
// on, so the store's own paths run unchanged.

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
