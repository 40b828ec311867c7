#pragma once
// The web site's pages as the local cloud service serves them: the share
// page that plays a shared clip, the page a missing share leads to, and the
// provider sign-in page that stands in for the provider's own, asking for a
// display name and an optional e-mail address, then handing the ticket to
// the application's callback link. Everything put in the HTML is escaped.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::fakes {

std::string html_escape(std::string_view text);
std::string percent_encode(std::string_view text);
/// Percent-decoding, with "+" as a space when `form`; none when malformed.
std::optional<std::string> percent_decode(std::string_view text, bool form = false);
/// The fields of a query or an "application/x-www-form-urlencoded" body;
/// the first of a repeated name wins.
std::map<std::string, std::string, std::less<>> parse_form(std::string_view text);

/// The share page: the clip's title and a player of `video_path`.
std::string share_page(std::string_view title, std::string_view video_path);
std::string missing_share_page();
std::string unknown_provider_page();

/// "discord" -> "Discord"; none for a provider the page does not stand in for.
std::optional<std::string> provider_display_name(std::string_view provider);
/// The form, posting back to `action`; `problem` is shown above it.
std::string sign_in_form(std::string_view provider, std::string_view action, std::string_view state,
                         std::string_view name, std::string_view email, std::string_view problem);
/// Opens the callback link and shows it, for a machine with no handler of
/// the application's scheme.
std::string sign_in_done(std::string_view provider, std::string_view link);

}  // namespace torvex::fakes
