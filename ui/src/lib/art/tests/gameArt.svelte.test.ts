import { flushSync, mount, unmount } from "svelte";
import { afterEach, describe, expect, it } from "vitest";
import type { InstalledGame } from "../../backend/types";
import ArtTile from "../ArtTile.svelte";
import { DETECTABLE_GAME_ART } from "../curated";
import {
  artChain,
  curatedIcon,
  gameForSource,
  initials,
  namesMatch,
  setArtHosts,
  sourceArt,
  squareSourceArt,
} from "../gameArt";

setArtHosts({ store: "https://store.test", icons: "https://icons.test" });

const game = (over: Partial<InstalledGame>): InstalledGame => ({
  id: "g1",
  name: "Unlisted Game",
  launcher: "steam",
  installPath: "",
  steamAppId: null,
  iconDataUrl: null,
  kind: "game",
  artUrl: null,
  ...over,
});

// A sample row of the shipped table.
const FISH_ICON = "https://icons.test/app-icons/998877665544332211/00112233445566778899aabbccddeeff.png?size=512";

describe("namesMatch", () => {
  it.each([
    ["Rainbow Six Siege", "Tom Clancy's Rainbow Six® Siege X", true],
    ["Tom Clancy's Rainbow Six® Siege X", "Rainbow Six Siege", true],
    ["Call of Duty: Black Ops II", "Call of Duty: Black Ops III", false],
    ["Black Ops", "Call of Duty: Black Ops 4", false],
    ["Black Ops", "Call of Duty: Black Ops X", true],
    ["LoL", "LoL", false],
    ["LoL", "League of Legends LoL", false],
    ["Portal", "portal", true],
    ["Siege", "Rainbow Six Siege", false],
    ["Rainbow Six", "Rainbow Sixteen", false],
  ])("%s vs %s: %s", (a, b, expected) => {
    expect(namesMatch(a, b)).toBe(expected);
  });

  it("lets a three-letter name match only exactly, through the lookup", () => {
    const lol = game({ name: "LoL" });
    expect(gameForSource({ name: "LoL" }, [lol])).toBe(lol);
    expect(gameForSource({ name: "LOL!" }, [lol])).toBeNull();
  });
});

describe("initials", () => {
  it.each([
    ["How to Fish", "HF"],
    ["ROB RUN", "RR"],
    ["Brawlhalla", "B"],
    ["Fab UE Plugin", "FP"],
    ["Civilization VI: Gathering", "CG"],
    ["the_last-word™", "TL"],
    ["", "?"],
    ["™ : ®", "?"],
  ])("%j gives %s", (name, expected) => {
    expect(initials(name)).toBe(expected);
  });
});

describe("art chain", () => {
  it("orders store art, legacy header, curated icon, executable icon, each once", () => {
    const full = game({
      name: "How to Fish",
      artUrl: "https://art.test/fish.jpg",
      steamAppId: "4242",
      iconDataUrl: "data:image/png;base64,AAAA",
    });
    expect(artChain(full)).toEqual([
      "https://art.test/fish.jpg",
      "https://store.test/steam/apps/4242/header.jpg",
      FISH_ICON,
      "data:image/png;base64,AAAA",
    ]);
    const repeated = game({ name: "Nothing Curated", artUrl: "data:x", iconDataUrl: "data:x" });
    expect(artChain(repeated)).toEqual(["data:x"]);
    expect(artChain(game({ name: "Nothing Curated" }))).toEqual([]);
  });

  it("matches a source with a hidden path to the installed game and its banner", () => {
    const siege = game({
      name: "Tom Clancy's Rainbow Six® Siege X",
      artUrl: "https://art.test/siege.jpg",
      installPath: "C:\\Games\\Siege",
    });
    const other = game({ id: "g2", name: "Some Other Game", installPath: "C:\\Games\\Other" });
    const source = { name: "Rainbow Six Siege", executablePath: undefined };
    expect(sourceArt(source, [other, siege])).toBe("https://art.test/siege.jpg");
    // The install path wins over a name match, in any case.
    const byPath = { name: "Unrelated Title", executablePath: "c:\\games\\other\\bin\\other.exe" };
    expect(gameForSource(byPath, [siege, other])).toBe(other);
  });

  it("prefers the curated icon for small slots, then the executable icon", () => {
    const fish = game({ name: "How to Fish", artUrl: "https://art.test/fish.jpg" });
    expect(squareSourceArt({ name: "How to Fish" }, [fish])).toBe(FISH_ICON);
    const exe = game({ name: "Plain Game", artUrl: "https://art.test/p.jpg", iconDataUrl: "data:icon" });
    expect(squareSourceArt({ name: "Plain Game" }, [exe])).toBe("data:icon");
    expect(squareSourceArt({ name: "Unknown" }, [])).toBeNull();
    expect(curatedIcon("HOW TO FISH!")).toBe(FISH_ICON);
  });
});

describe("the art tile", () => {
  let tile: ReturnType<typeof mount> | null = null;
  afterEach(() => {
    if (tile) unmount(tile);
    tile = null;
    document.body.innerHTML = "";
  });

  it("steps through failing images to the initials; the tooltip is the name", () => {
    const props = $state({
      src: ["https://art.test/a.jpg", "https://art.test/b.jpg", "data:image/png;base64,AAAA"],
      name: "How to Fish",
    });
    tile = mount(ArtTile, { target: document.body, props });
    const el = () => document.querySelector<HTMLElement>(".art-tile")!;
    const fail = () => {
      el().querySelector("img.fill, img.icon")!.dispatchEvent(new Event("error"));
      flushSync();
    };
    expect(el().title).toBe("How to Fish");
    expect(el().dataset.art).toBe("https://art.test/a.jpg");
    fail();
    expect(el().dataset.art).toBe("https://art.test/b.jpg");
    fail();
    expect(el().querySelector("img.icon")).not.toBeNull();
    fail();
    expect(el().textContent?.trim()).toBe("HF");
    // A new list starts again at its first entry.
    props.src = ["https://art.test/c.jpg"];
    flushSync();
    expect(el().dataset.art).toBe("https://art.test/c.jpg");
  });
});

describe("the curated table", () => {
  it("keys every row by its normalised name", () => {
    expect(DETECTABLE_GAME_ART.get("howtofish")).toEqual(["998877665544332211", "00112233445566778899aabbccddeeff"]);
  });
});
