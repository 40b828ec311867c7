#pragma once
// The one-line text of an event, as both log outputs write it:
// "<UTC time> <LEVEL> <thread> <spans> <target>: <message> name=value ...\n".
// Control characters in any part are written escaped, so one event is always
// exactly one line.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/src/log/log.h"

namespace torvex::log {

/// RFC 3339 UTC with microseconds: "2025-03-07T12:34:56.123456Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);

/// Appends `text` with line feed, carriage return and tab written as `\n`,
/// `\r`, `\t` and every other C0/C1 control or DEL as `\u001b`-style escapes.
void append_escaped_controls(std::string& out, std::string_view text);

/// The calling thread as the log shows it: its full name, "main" for the
/// unnamed main thread, "ThreadId(07)" for any other unnamed thread.
std::string current_thread_label();

/// Raises the process-wide thread-name width to the length of `label` (in
/// characters) and returns the width now in force.
std::size_t note_thread_width(std::string_view label);

/// The current process-wide thread-name width.
std::size_t thread_name_width();

enum class Colour : bool { Off, Ansi };

/// The whole line of `event` with the thread name right-aligned to
/// `thread_width`, ending with a line feed. With Colour::Ansi the same text
/// carries SGR colour codes; removing them gives the plain line.
std::string format_line(const Event& event, std::size_t thread_width, Colour colour);

/// format_line with the process-wide width, after noting the event's thread.
std::string plain_line(const Event& event);

}  // namespace torvex::log
