#pragma once
// ffprobe as the oracle of the encoded segments: how many frames decode, and
// the brightest luma of each decoded frame.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace torvex::adapters::recording::capture::testing {

inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

inline int decoded_frames(const std::filesystem::path& file) {
  auto out = run_command(fmt::format(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 '{}' 2>/dev/null",
      file.string()));
  return out.empty() ? -1 : std::atoi(out.c_str());
}

/// YMAX of every decoded frame, in decode order.
inline std::vector<int> frame_luma_max(const std::filesystem::path& file) {
  auto out =
      run_command(fmt::format("ffprobe -v error -f lavfi \"movie={},signalstats\" -show_entries "
                              "frame_tags=lavfi.signalstats.YMAX -of csv=p=0 2>/dev/null",
                              file.string()));
  std::vector<int> values;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto line = out.substr(start, end - start);
    if (!line.empty()) values.push_back(std::atoi(line.c_str()));
    start = end + 1;
  }
  return values;
}

}  // namespace torvex::adapters::recording::capture::testing
