#pragma once
// Shared by the commands that take a stem as raw f32 PCM and wait for the
// caption job's permit: a body admitted later goes on on the command pool
// (it converts the samples and checks the model file).

#include <bit>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "app/src/dispatch/request.h"

namespace torvex::commands::transcribe {

inline caption_jobs::Poster caption_worker_pool(app::AppHandle& app) {
  return [&app](std::function<void()> task) { app.spawn_command(std::move(task)); };
}

/// The samples of a body of whole little-endian f32 samples; the body is
/// freed as they are made.
inline std::vector<float> pcm_bytes_to_f32(dispatch::RawBody& body) {
  std::vector<float> samples(body.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(body[4 * i]) |
                         static_cast<std::uint32_t>(body[4 * i + 1]) << 8 |
                         static_cast<std::uint32_t>(body[4 * i + 2]) << 16 |
                         static_cast<std::uint32_t>(body[4 * i + 3]) << 24;
    samples[i] = std::bit_cast<float>(bits);
  }
  dispatch::RawBody().swap(body);
  return samples;
}

}  // namespace torvex::commands::transcribe
