// Turns the detectable-game art table (one text file shared with the native
// side) into the curated icon entries. Runs at build time: a malformed row
// stops the build and names its line.

export type ArtEntry = [slug: string, applicationId: string, iconHash: string];

const SLUG = /^[a-z0-9]{4,}$/;
const APPLICATION_ID = /^[0-9]{18,19}$/;
const ICON_HASH = /^[0-9a-f]{32}$/;

/** Lower-case, then only a to z and 0 to 9 stay. */
export function normalizeGameName(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9]/g, "");
}

export function parseArtTable(text: string, file = "art table"): ArtEntry[] {
  const fail = (line: number, why: string): never => {
    throw new Error(`${file}:${line}: ${why}`);
  };
  if (text !== "" && !text.endsWith("\n")) fail(text.split("\n").length, "the last row has no line feed");
  const rows = text.split("\n");
  rows.pop();
  const entries: ArtEntry[] = [];
  let previous = "";
  rows.forEach((row, at) => {
    const line = at + 1;
    if (row.includes("\r")) fail(line, "carriage return in the row");
    const fields = row.split("\t");
    if (fields.length !== 3) fail(line, `expected slug, application id and icon hash, got ${fields.length} fields`);
    const [slug, id, hash] = fields as [string, string, string];
    if (!SLUG.test(slug) || normalizeGameName(slug) !== slug) {
      fail(line, `slug "${slug}" is not 4 or more lower-case letters and digits`);
    }
    if (!APPLICATION_ID.test(id)) fail(line, `application id "${id}" is not 18 or 19 digits`);
    if (!ICON_HASH.test(hash)) fail(line, `icon hash "${hash}" is not 32 lower-case hex digits`);
    if (entries.length > 0 && slug <= previous) {
      fail(line, slug === previous ? `slug "${slug}" repeats` : `slug "${slug}" is out of order after "${previous}"`);
    }
    previous = slug;
    entries.push([slug, id, hash]);
  });
  return entries;
}
