// @vitest-environment node
import { describe, expect, it } from "vitest";
import { EMAIL_INVALID, PASSWORD_REQUIRED, PASSWORD_TOO_LONG, PASSWORD_TOO_SHORT } from "../texts";
import { checkEmail, checkPassword, passwordProgress } from "../validation";

describe("the sign-in form's checks", () => {
  it("accepts, normalises or refuses e-mail addresses as the native side does", () => {
    const local254 = `${"a".repeat(243)}@example.io`;
    const cases: [typed: string, expected: string | null][] = [
      ["New.User@Example.com ", "new.user@example.com"],
      ["  me@x.io", "me@x.io"],
      [local254, local254],
      [`a${local254}`, null],
      ["", null],
      ["   ", null],
      ["user.example.com", null],
      ["@example.com", null],
      ["me@example", null],
      ["me.too@example", null],
      ["me@", null],
      ["me@@example.com", null],
      ["a@b@example.com", null],
      ["me @example.com", null],
      ["me@exa\tmple.com", null],
      ["me@exa\u00a0mple.com", null],
    ];
    expect(local254.length).toBe(254);
    for (const [typed, expected] of cases) {
      const checked = checkEmail(typed);
      expect(checked, JSON.stringify(typed)).toEqual(
        expected === null ? { ok: false, error: EMAIL_INVALID } : { ok: true, email: expected },
      );
    }
  });

  it("bounds sign-up passwords at 12 and 128 code points; sign-in only needs one", () => {
    const cases: [password: string, signUp: boolean, error: string | null][] = [
      ["a".repeat(11), true, PASSWORD_TOO_SHORT],
      ["a".repeat(12), true, null],
      ["a".repeat(128), true, null],
      ["a".repeat(129), true, PASSWORD_TOO_LONG],
      // Twelve emoji are 24 UTF-16 units but twelve characters.
      ["😀".repeat(11), true, PASSWORD_TOO_SHORT],
      ["😀".repeat(128), true, null],
      ["", true, PASSWORD_TOO_SHORT],
      ["", false, PASSWORD_REQUIRED],
      ["x", false, null],
      ["a".repeat(200), false, null],
    ];
    for (const [password, signUp, error] of cases) {
      expect(checkPassword(password, signUp), `${[...password].length} ${signUp}`).toBe(error);
    }
  });

  it("counts a too-short password on the rule line only while one is typed", () => {
    expect(["", "a".repeat(11), "a".repeat(12)].map(passwordProgress)).toEqual(["", " (11 of 12)", ""]);
  });
});
