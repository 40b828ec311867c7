// Every text of the sign-in and reconnect screens.

import type { Provider } from "../account/account";

export const EMAIL_INVALID = "Enter a valid email address.";
export const PASSWORD_TOO_SHORT = "Password must be at least 12 characters.";
export const PASSWORD_TOO_LONG = "Password must be 128 characters or fewer.";
export const PASSWORD_REQUIRED = "Enter your password.";

export const HEADING = { signup: "Create your Torvexd account", signin: "Sign in to Torvexd" };
export const LEAD = {
  signup:
    "Press one key to save the last 30 seconds of your game, then share a link that plays right in Discord.",
  signin: "Your clips, share links and backups, on this PC.",
};
export const CONTINUE_DISCORD = "Continue with Discord";
export const CONTINUE_STEAM = "Continue with Steam";
export const CONTINUE_EMAIL = "Continue with email";
export const EMAIL_LABEL = "Email";
export const PASSWORD_LABEL = "Password";
export const SHOW = "Show";
export const HIDE = "Hide";
export const PASSWORD_RULE = "At least 12 characters";
export const SUBMIT = { signup: "Create account", signin: "Sign in" };
export const SUBMIT_BUSY = { signup: "Creating account…", signin: "Signing in…" };
export const SWITCH_PROMPT = { signup: "Already have an account?", signin: "New to Torvexd?" };
export const SWITCH_ACTION = { signup: "Sign in", signin: "Create an account" };
export const AGREE_BEFORE = "By continuing you agree to the ";
export const TERMS = "Terms";
export const AGREE_BETWEEN = " and ";
export const PRIVACY = "Privacy Policy";
export const AGREE_AFTER = ".";

export const providerName = (p: Provider | null) =>
  p === "steam" ? "Steam" : p === "discord" ? "Discord" : "Your provider";

export const WAITING_HEADING = "Finish in your browser";
export const waitingText = (p: string) =>
  `We opened ${p} in your browser. Approve it there and you'll come straight back here.`;
export const waitingFor = (p: string) => `Waiting for ${p}`;
export const OPEN_AGAIN = "Open browser again";
export const CANCEL = "Cancel";

export const EMAIL_HEADING = "One more thing";
export const needsEmailText = (p: string) =>
  `${p} doesn't share an email address. Add one so you can recover your account.`;
export const FINISH = "Finish signing in";

export const ERROR_HEADING = "That didn't go through";
export const providerFailed = (p: string) => `${p} didn't finish signing you in.`;
export const tryAgain = (p: string) => `Try ${p} again`;
export const ANOTHER_WAY = "Use another way";

export const RECONNECT_HEADING = "Can't reach Torvexd right now";
export const RECONNECT_TEXT =
  "You're still signed in, and nothing is lost. Our servers aren't answering, so sharing and cloud backup are paused. Clips on this PC are safe and will be here when you're back.";
export const TRY_AGAIN = "Try again";
export const SIGN_OUT = "Sign out";
