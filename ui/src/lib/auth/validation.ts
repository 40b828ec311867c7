// The sign-in form's checks. They mirror the native side's rules and are
// never stricter (the service checks again): lengths count code points, the
// address is trimmed and lower-cased first.

import { EMAIL_INVALID, PASSWORD_REQUIRED, PASSWORD_TOO_LONG, PASSWORD_TOO_SHORT } from "./texts";

export const PASSWORD_MIN_LEN = 12;
export const PASSWORD_MAX_LEN = 128;
export const EMAIL_MAX_LEN = 254;

const length = (text: string) => [...text].length;

export type EmailCheck = { ok: true; email: string } | { ok: false; error: string };

export function checkEmail(typed: string): EmailCheck {
  const email = typed.trim().toLowerCase();
  const at = email.indexOf("@");
  const valid =
    email !== "" &&
    length(email) <= EMAIL_MAX_LEN &&
    !/\s/u.test(email) &&
    at > 0 &&
    email.indexOf("@", at + 1) === -1 &&
    email.indexOf(".", at + 1) !== -1;
  return valid ? { ok: true, email } : { ok: false, error: EMAIL_INVALID };
}

/** The field error for a password, or null; sign-in only requires one. */
export function checkPassword(password: string, signUp: boolean): string | null {
  if (!signUp) return password === "" ? PASSWORD_REQUIRED : null;
  const n = length(password);
  if (n < PASSWORD_MIN_LEN) return PASSWORD_TOO_SHORT;
  if (n > PASSWORD_MAX_LEN) return PASSWORD_TOO_LONG;
  return null;
}

/** The sign-up rule line's count, while a too-short password is typed. */
export function passwordProgress(password: string): string {
  const n = length(password);
  return n > 0 && n < PASSWORD_MIN_LEN ? ` (${n} of ${PASSWORD_MIN_LEN})` : "";
}
