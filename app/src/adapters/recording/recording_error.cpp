/*
 * Turns a recorder error or an errno value into readable text; the two fixed messages ignore
 * `text`.
 */
#include "app/src/adapters/recording/recording_error.h"

#include <system_error>

#include <fmt/format.h>

namespace torvex::adapters::recording {

std::string RecordingError::display() const {
  switch (kind) {
    case Kind::InvalidConfig:
      return "invalid recording config: " + text;
    case Kind::AlreadyActive:
      return "recording is already active";
    case Kind::NotActive:
      return "recording is not active";
    case Kind::SourceNotFound:
      return "capture source not found: " + text;
    case Kind::Unsupported:
      return "capture capability unsupported: " + text;
    // Breaking out to the shared return also gives a message to a kind value outside the
    // enumeration.
    case Kind::Adapter:
      break;
  }
  return "adapter failure: " + text;
}

std::string io_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::generic_category().message(errno_value), errno_value);
}

}  // namespace torvex::adapters::recording
