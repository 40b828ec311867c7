/*
 * Builds the local service's HTML pages and supplies the escaping and form decoding around them.
 * The page builders make a body, pass inserted values through html_escape and hand the result to
 * page, which adds the shared frame. Posted data takes the opposite way: parse_form splits it into
 * pairs and percent_decode restores each name and value. The functions share no mutable state, so
 * calls need no particular order.
 */
#include "tests/fakes/cloud_service/local_pages.h"

#include <fmt/format.h>

namespace torvex::fakes {

namespace {

// Handed to the formatter as an argument, since its braces would be read as replacement fields
// inside a format string.
constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;background:#111;color:#eee;margin:0;"
    "display:flex;min-height:100vh;align-items:center;justify-content:center}"
    "main{max-width:56rem;width:100%;padding:1.5rem}"
    "video{width:100%;max-height:80vh;background:#000;border-radius:.5rem}"
    "label{display:block;margin:.75rem 0 .25rem}"
    "input{width:100%;box-sizing:border-box;padding:.5rem;font-size:1rem}"
    "button{margin-top:1rem;padding:.6rem 1.2rem;font-size:1rem}"
    ".problem{color:#f88}code{word-break:break-all;background:#222;padding:.2rem}";

// Escapes the title only. body and head go in as markup, so callers must escape the values they
// place there, and must pass the title unescaped or it would be escaped twice.
std::string page(std::string_view title, std::string_view body, std::string_view head = {}) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>{}</title><style>{}</style>{}</head>\n<body><main>{}</main></body></html>\n",
      html_escape(title), kStyle, head, body);
}

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, which percent_decode
// tests before joining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Replaces both kinds of quote as well, so the result fits element text and quoted attributes
// alike. Each input character is looked at once, so the ampersands it adds are not escaped again;
// a second call on the result would do that.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Read as unsigned, so a byte above 127 yields two hex digits rather than a negative number. A
  // space becomes `%20`, and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

// `form` selects the form-body rule that a plus stands for a space: `%41+b` gives `A b` with it
// and `A+b` without. One broken escape makes the whole text none.
std::optional<std::string> percent_decode(std::string_view text, bool form) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text. For `%4` the size is 2 and i + 2 is 2, so it is
      // refused; `%41` has size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string, std::less<>> parse_form(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // The last pair has no ampersand after it, so the rest becomes empty and the loop ends.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = pair.find('=');
    // Without an equals sign eq is npos, so the whole pair is taken as the name and the value is
    // empty.
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    // A pair that does not decode or has no name is dropped alone and the others stay. emplace
    // keeps the first of repeated names: `a=1&a=2` leaves a as 1.
    if (name && value && !name->empty()) out.emplace(std::move(*name), std::move(*value));
  }
  return out;
}

// The path is escaped for the attribute but not percent-encoded, so it must arrive as a usable
// URL. The video is muted because browsers commonly block autoplay with sound.
std::string share_page(std::string_view title, std::string_view video_path) {
  std::string shown = title.empty() ? std::string("Shared clip") : std::string(title);
  return page(shown, fmt::format("<h1>{}</h1>\n<video controls autoplay muted playsinline "
                                 "preload=\"metadata\" src=\"{}\"></video>",
                                 html_escape(shown), html_escape(video_path)));
}

std::string missing_share_page() {
  return page("Clip not found",
              "<h1>Clip not found</h1><p>This share link is unknown or has expired.</p>");
}

std::string unknown_provider_page() {
  return page("Unknown sign-in provider",
              "<h1>Unknown sign-in provider</h1><p>Sign in with Discord or Steam.</p>");
}

// None for a provider other than these two; the sign-in pages then fall back to the name they were
// given.
std::optional<std::string> provider_display_name(std::string_view provider) {
  if (provider == "discord") return "Discord";
  if (provider == "steam") return "Steam";
  return std::nullopt;
}

// The state travels in a hidden field, so the post brings it back with the answers. Name and email
// refill their fields, which lets the form be shown again with a problem and the earlier input
// kept.
std::string sign_in_form(std::string_view provider, std::string_view action, std::string_view state,
                         std::string_view name, std::string_view email, std::string_view problem) {
  std::string shown = provider_display_name(provider).value_or(std::string(provider));
  std::string body = fmt::format(
      "<h1>Continue with {0}</h1>"
      "<p>This local service stands in for {0}: the name you give becomes the linked "
      "identity.</p>{1}"
      "<form method=\"post\" action=\"{2}\">"
      "<input type=\"hidden\" name=\"state\" value=\"{3}\">"
      "<label for=\"name\">Display name</label>"
      "<input id=\"name\" name=\"name\" required autofocus value=\"{4}\">"
      "<label for=\"email\">E-mail (optional)</label>"
      "<input id=\"email\" name=\"email\" type=\"email\" value=\"{5}\">"
      "<button type=\"submit\">Continue</button></form>",
      html_escape(shown),
      problem.empty() ? std::string() : "<p class=\"problem\">" + html_escape(problem) + "</p>",
      html_escape(action), html_escape(state), html_escape(name), html_escape(email));
  return page("Continue with " + shown, body);
}

std::string sign_in_done(std::string_view provider, std::string_view link) {
  std::string shown = provider_display_name(provider).value_or(std::string(provider));
  // Escaped once for three uses: the refresh target, the anchor's address and its visible text.
  std::string escaped = html_escape(link);
  std::string body = fmt::format(
      "<h1>Signed in with {}</h1>"
      "<p>Returning to Torvexd&hellip; If nothing happens, this machine has no handler for "
      "the application's links: open this link with the application instead.</p>"
      "<p><a href=\"{}\"><code>{}</code></a></p>",
      html_escape(shown), escaped, escaped);
  // page inserts the head as it is, so the link must be escaped by now. The refresh has a delay of
  // zero, and the anchor in the body remains for a browser that cannot follow it.
  return page("Signed in with " + shown, body,
              "<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">");
}

}  // namespace torvex::fakes
