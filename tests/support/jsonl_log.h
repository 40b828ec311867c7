#pragma once
// Test support: the JSON-lines call logs the stand-in libraries write.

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

}  // namespace torvex::test_support
