#pragma once
// A clip's audio made at save time: the PCM of the clip's range read back
// from the session's store and encoded to AAC on at most two below-normal
// worker threads, as one mixed track of every source and, when two or more
// sources were audible, one track per source. Runs on the clip save's
// thread, which blocks until the workers end. Nothing here fails a save.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/adapters/recording/audio/aac_encoder.h"
#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/audio/chunk_store.h"
#include "app/src/adapters/recording/clip_selection.h"

namespace torvex::adapters::recording::audio {

struct MixedClipAudio {
  /// Times relative to the start of the clip's range, like the tracks'.
  std::vector<AacPacket> mixed;
  /// Source order; empty unless two or more sources were audible.
  std::vector<EncodedAudioTrack> tracks;
  /// The clip's audio track labels.
  std::vector<std::string> labels;
};

/// Makes the encoder of job `job` (0: the mixed track, k: source k - 1) on
/// the calling worker; null after a logged failure. Jobs that need no
/// choice use AacEncoder::create.
using SaveEncoderFactory = std::function<std::unique_ptr<AacEncoder>(std::size_t job)>;

/// None without a time range or chunks in it, or when the mixed track
/// failed; a failed per-source track only leaves that source out.
std::optional<MixedClipAudio> mix_clip_audio(AudioChunkStore& sources,
                                             const ClipSelection& selection,
                                             const SaveEncoderFactory& create_encoder = {});

/// Drains `encoder` and puts every packet on the clip's time (`range_start`
/// is 0, earlier packets are 0); none after a logged failure or without
/// any packet.
std::optional<std::vector<AacPacket>> finish_audio_track(std::unique_ptr<AacEncoder> encoder,
                                                         std::int64_t range_start);

}  // namespace torvex::adapters::recording::audio
