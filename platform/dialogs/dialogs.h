#pragma once
// Stand-in of the shell's file dialogs (folder, save, open one file). No
// dialog is drawn: each call takes the next choice queued through sim.h, a
// path or a cancel, and an empty queue reads as a cancel. Thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::platform::dialogs {

/// The chosen path, none when the person cancelled, or the dialog's error.
using Choice = std::expected<std::optional<std::string>, std::string>;

Choice pick_folder(std::string_view title);
/// `default_name` is the file name the dialog proposes.
Choice save_file(std::string_view title, std::string_view default_name);
Choice open_file(std::string_view title);

}  // namespace torvex::platform::dialogs
