#pragma once
// The error of every clip catalog operation and the text callers pass on.

#include <expected>
#include <string>

namespace torvex::library {

struct LibraryError {
  enum class Kind { Backend, NotFound };

  Kind kind = Kind::Backend;
  /// The storage failure for Backend, the requested clip id for NotFound.
  std::string detail;

  static LibraryError backend(std::string message);
  static LibraryError not_found(std::string id);

  /// "library backend failure: <message>" or "clip not found: <id>".
  std::string message() const;
  std::string display() const { return message(); }

  bool operator==(const LibraryError&) const = default;
};

template <typename T>
using LibraryResult = std::expected<T, LibraryError>;

}  // namespace torvex::library
