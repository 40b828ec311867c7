// An editor as the caption controls see it, with its commits recorded.

import type { EditorProject } from "../../edl";
import type { AutoCaptionHost } from "../run.svelte";

export class FakeHost implements AutoCaptionHost {
  project = $state.raw<EditorProject | null>(null);
  clipId = $state<string | null>("c1");
  editorOpen = $state(true);
  recording = $state(false);
  sourceUrl = $state<string | null>("/asset?path=%2Fc1.mp4");
  commits: EditorProject[] = [];

  constructor(project: EditorProject) {
    this.project = project;
  }

  commit(project: EditorProject): void {
    this.commits.push(project);
    this.project = project;
  }
}
