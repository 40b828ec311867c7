// The editor's project helpers and export renderer as the store calls them.
// Tests hand the store their own renderer through this one shape.

import { createProjectFromClip, editorIntent, intentSourceIds, type EditorProject, type LibraryClipInput } from "../editor/edl";
import { runWebExport, webExportSupported, type WebExportParams, type WebExportResult } from "../export/exportClient";
import { cornerToXY, type ExportIntent, type WatermarkPos } from "../export/renderSpec";

export type WatermarkCorner = "tl" | "tr" | "bl" | "br";
export type { EditorProject, ExportIntent, WebExportParams, WebExportResult };
/** A library clip as the project helpers take it: its duration as the "mm:ss" label. */
export type ProjectClip = LibraryClipInput;

/** What the store needs of the editor: its project helpers and renderer. */
export interface ExportRenderer {
  webExportSupported(): boolean;
  runWebExport(params: WebExportParams): Promise<WebExportResult>;
  createProjectFromClip(clip: ProjectClip, corner: WatermarkCorner): EditorProject;
  editorIntent(project: EditorProject): ExportIntent;
  intentSourceIds(project: EditorProject): string[];
  cornerToXY(corner: WatermarkCorner): WatermarkPos;
}

export const webRenderer: ExportRenderer = {
  webExportSupported,
  runWebExport: (params) => runWebExport(params),
  createProjectFromClip,
  editorIntent,
  intentSourceIds,
  cornerToXY,
};
