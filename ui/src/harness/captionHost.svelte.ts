// The caption controls over a stand-in editor, for the browser suites.

import { mount, unmount } from "svelte";
import type { EditorProject } from "../lib/editor/edl";
import AutoCaptionControls from "../lib/editor/autoCaptions/AutoCaptionControls.svelte";
import type { AutoCaptionHost } from "../lib/editor/autoCaptions/run.svelte";

class HarnessCaptionHost implements AutoCaptionHost {
  project = $state.raw<EditorProject | null>(null);
  clipId = $state<string | null>(null);
  editorOpen = $state(true);
  recording = $state(false);
  sourceUrl = $state<string | null>(null);
  commits: EditorProject[] = [];

  commit(project: EditorProject): void {
    this.commits.push(project);
    this.project = project;
  }
}

export function mountAutoCaptions(project: EditorProject, clipId: string, sourceUrl: string) {
  const host = new HarnessCaptionHost();
  host.project = project;
  host.clipId = clipId;
  host.sourceUrl = sourceUrl;
  const target = document.createElement("div");
  target.className = "harness-captions";
  document.body.append(target);
  const controls = mount(AutoCaptionControls, { target, props: { host } });
  return {
    host,
    close: () => {
      void unmount(controls);
      target.remove();
    },
  };
}
