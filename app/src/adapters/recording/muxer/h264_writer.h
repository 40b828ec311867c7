#pragma once
// Writes an H.264 clip (video track 1, then each non-empty audio track) as
// ftyp, mdat, moov through the general box writer.

#include <span>
#include <vector>

#include "app/src/adapters/recording/muxer/annexb.h"
#include "app/src/adapters/recording/muxer/audio_tracks.h"
#include "app/src/adapters/recording/muxer/mp4_writer.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/output_sink.h"

namespace torvex::adapters::recording::muxer {

/// The box writer settings of every H.264 clip file.
Mp4FileSettings h264_file_settings();

/// Writes an H.264 clip one access unit at a time: video track 1, then each
/// audio track that holds samples. Owned by one thread.
class H264Mp4Writer {
 public:
  /// Writes ftyp and the provisional mdat header; adds the video track.
  static MuxResult<H264Mp4Writer> begin(OutputSink& out, std::span<const std::uint8_t> sps,
                                        std::span<const std::uint8_t> pps, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t timescale);
  /// begin for a stream whose parameter sets are known only at its end; the
  /// finish overload that takes them must close it.
  static MuxResult<H264Mp4Writer> begin_streaming(OutputSink& out, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t timescale);
  MuxResult<void> write_access_unit(const AccessUnit& au);
  /// Adds the audio tracks and writes the movie box.
  MuxResult<void> finish(std::span<const ClipAudioTrack> audio);
  /// Sets the video track's parameter sets, then finish(audio).
  MuxResult<void> finish(std::span<const ClipAudioTrack> audio, std::span<const std::uint8_t> sps,
                         std::span<const std::uint8_t> pps);

 private:
  H264Mp4Writer(Mp4Writer writer, std::uint32_t video)
      : writer_(std::move(writer)), video_(video) {}
  Mp4Writer writer_;
  std::uint32_t video_;
  // Length prefixes, and the sample's pieces in order.
  Bytes prefixes_;
  std::vector<std::span<const std::uint8_t>> parts_;
};

/// Writes the stream and audio tracks at the sink's position (normally 0).
/// Writer for box-writer failures, InvalidH264 for a NAL unit beyond 32 bits.
/// What was written stays in the sink on failure.
MuxResult<void> write_h264_mp4(const ParsedH264Stream& stream,
                               std::span<const ClipAudioTrack> audio, OutputSink& out);

}  // namespace torvex::adapters::recording::muxer
