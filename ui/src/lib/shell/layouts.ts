// The development layouts: a development build (vite in development mode,
// or a build with tests, which carries the harness page) may pick another
// shell or clip layout from the address; a release build never does.

export type ShellLayout = "a" | "b" | "c" | "d";
export type ClipLayout = "a" | "b" | "c" | "d";

const LETTERS = new Set(["a", "b", "c", "d"]);

export const developmentBuild: boolean = import.meta.env.DEV || __TORVEX_DEV_LAYOUTS__;

export interface Layouts {
  shell: ShellLayout;
  clip: ClipLayout;
}

/** Hybrid shell and Theater clip view unless a development build asks for
 * another; an unknown letter means the default. */
export function pickLayouts(search: string, development: boolean): Layouts {
  if (!development) return { shell: "d", clip: "b" };
  const query = new URLSearchParams(search);
  const shell = query.get("layout") ?? "";
  const clip = query.get("clipview") ?? "";
  return {
    shell: (LETTERS.has(shell) ? shell : "d") as ShellLayout,
    clip: (LETTERS.has(clip) ? clip : "b") as ClipLayout,
  };
}

export const layouts: Layouts = pickLayouts(
  typeof location === "undefined" ? "" : location.search,
  developmentBuild,
);

/** The header title of the b layout. */
export function viewTitle(view: string): string {
  if (view === "library") return "Library";
  if (view === "inspector") return "Clip";
  if (view === "editor") return "Edit clip";
  return "Settings";
}
