// @vitest-environment node
import { describe, expect, it } from "vitest";
import shipped from "../../../../../app/src/adapters/recording/detectable/art_table.tsv?raw";
import { parseArtTable } from "../artTable";

const ROW_A = "alphagame\t104857600123456789\t0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const ROW_B = "betagame\t1123581321345589144\t3a4b5c6d7e8f90a1b2c3d4e5f6a7b8c9";
const ROW_C = "gammagame\t998877665544332211\t00112233445566778899aabbccddeeff";

describe("the art table generator", () => {
  it("gives one entry per row of the shipped sample", () => {
    const text = shipped;
    const rows = text.split("\n").filter(Boolean);
    const entries = parseArtTable(text);
    expect(entries).toHaveLength(rows.length);
    expect(entries.map((e) => e.join("\t"))).toEqual(rows);
  });

  it.each([
    ["a 17-digit id", [ROW_A, "betagame\t12345678901234567\t3a4b5c6d7e8f90a1b2c3d4e5f6a7b8c9", ROW_C], 2, "application id"],
    ["an upper-case slug", [ROW_A, ROW_B, "Gammagame\t998877665544332211\t00112233445566778899aabbccddeeff"], 3, "slug"],
    ["rows out of order", [ROW_B, ROW_A, ROW_C], 2, "out of order"],
    ["a repeated slug", [ROW_A, ROW_A], 2, "repeats"],
    ["a short slug", ["abc\t104857600123456789\t0f1e2d3c4b5a69788796a5b4c3d2e1f0"], 1, "slug"],
    ["an upper-case hash", [ROW_A, "betagame\t1123581321345589144\t3A4B5C6D7E8F90A1B2C3D4E5F6A7B8C9"], 2, "icon hash"],
    ["a missing field", [ROW_A, "betagame\t1123581321345589144"], 2, "fields"],
    ["a carriage return", [ROW_A + "\r"], 1, "carriage return"],
  ])("fails on %s with its line number", (_what, rows, line, why) => {
    expect(() => parseArtTable(rows.join("\n") + "\n", "art_table.tsv")).toThrow(
      new RegExp(`^art_table\\.tsv:${line}: .*${why}`),
    );
  });

  it("needs the final line feed", () => {
    expect(() => parseArtTable(`${ROW_A}\n${ROW_B}`, "t")).toThrow(/^t:2: /);
  });
});
