/*
 * Builds the two kinds of catalog error and forms their text from a prefix chosen by kind,
 * followed by detail.
 */
#include "core/src/library/library_error.h"

#include <utility>

namespace torvex::library {

LibraryError LibraryError::backend(std::string message) {
  return {Kind::Backend, std::move(message)};
}

LibraryError LibraryError::not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }

std::string LibraryError::message() const {
  // Every kind but Backend gets the not-found prefix, so a new kind needs its own case here.
  return (kind == Kind::Backend ? "library backend failure: " : "clip not found: ") + detail;
}

}  // namespace torvex::library
