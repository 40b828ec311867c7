/*
 * Keeps an optional path in process memory under a mutex; path() returns a copy, so the caller
 * needs no lock, and an empty result means that none is set.
 */
#include "platform/sim/module_file.h"

#include <mutex>

namespace torvex::platform::sim::module_file {
namespace {

std::mutex module_file_mutex;
std::optional<std::filesystem::path> module_file_override;

}  // namespace

void set_path(std::filesystem::path path) {
  std::lock_guard lock(module_file_mutex);
  module_file_override = std::move(path);
}

void reset() {
  std::lock_guard lock(module_file_mutex);
  module_file_override.reset();
}

std::optional<std::filesystem::path> path() {
  std::lock_guard lock(module_file_mutex);
  return module_file_override;
}

}  // namespace torvex::platform::sim::module_file
