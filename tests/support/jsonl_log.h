#pragma once
// Test support: the JSON-lines call logs the stand-in libraries write.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/codec.h"
#include "core/src/json/value.h"

namespace torvex::test_support {

/// Every line of the file that parses as JSON, in order.
inline std::vector<json::Value> read_jsonl(const std::filesystem::path& path) {
  std::vector<json::Value> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto value = json::from_text<json::Value>(line);
    if (value) lines.push_back(std::move(*value));
  }
  return lines;
}

/// The lines whose "call" is `kind`.
inline std::vector<json::Value> jsonl_calls(const std::filesystem::path& path,
                                            std::string_view kind) {
  std::vector<json::Value> out;
  for (auto& line : read_jsonl(path)) {
    if (line["call"].as_string() == kind) out.push_back(std::move(line));
  }
  return out;
}

/// The files a scripted stand-in library reads and writes in a test's
/// folder: its script, its call log and the gate that releases a held step,
/// named to it in `<prefix>_SCRIPT`, `<prefix>_LOG` and `<prefix>_GATE`.
class StubFiles {
 public:
  StubFiles(std::filesystem::path dir, std::string prefix)
      : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

  void export_names() const {
    ::setenv((prefix_ + "_SCRIPT").c_str(), script_path().c_str(), 1);
    ::setenv((prefix_ + "_LOG").c_str(), log_path().c_str(), 1);
    ::setenv((prefix_ + "_GATE").c_str(), gate_path().c_str(), 1);
  }
  void clear_names() const {
    for (const char* suffix : {"_SCRIPT", "_LOG", "_GATE"}) ::unsetenv((prefix_ + suffix).c_str());
  }

  std::filesystem::path script_path() const { return dir_ / "stub-script.txt"; }
  std::filesystem::path log_path() const { return dir_ / "stub-log.jsonl"; }
  std::filesystem::path gate_path() const { return dir_ / "stub-gate"; }

  /// A new script, with the log and the gate of the last one gone.
  void script(const std::string& text) const {
    std::ofstream(script_path()) << text;
    std::filesystem::remove(log_path());
    std::filesystem::remove(gate_path());
  }
  std::vector<json::Value> calls(std::string_view kind) const {
    return jsonl_calls(log_path(), kind);
  }

 private:
  std::filesystem::path dir_;
  std::string prefix_;
};

}  // namespace torvex::test_support
