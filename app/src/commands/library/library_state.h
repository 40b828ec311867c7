#pragma once
// The managed state that gives commands the clip catalog; registered once at
// start-up and never replaced. Shared by every thread (the catalog locks).

#include <memory>

#include "app/src/adapters/library/clip_library.h"

namespace torvex::commands::library {

struct LibraryState {
  std::shared_ptr<adapters::library::ClipLibrary> library;
};

}  // namespace torvex::commands::library
