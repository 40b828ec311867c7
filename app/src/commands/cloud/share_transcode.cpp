/*
 * Re-encodes an MP4 to H.264 and AAC within a size bound and checks the result for broken colour
 * at the top. Control passes from transcode, which settles the frame rate and enters COM, to
 * encode_with_platform, which starts Media Foundation, picks the picture size and runs
 * encode_pass. repair_top_band then inspects the finished file and may swap in a software-encoded
 * copy, without changing the answer. run_share_compression does the faststart rewrite last,
 * because a later swap would undo it. A Pass carries the settings between the steps.
 */
#include "app/src/commands/cloud/share_transcode.h"

#include <optional>
#include <system_error>

#include "app/src/adapters/recording/muxer/faststart.h"
#include "app/src/adapters/recording/muxer/mp4_probe.h"
#include "app/src/adapters/recording/native_encoder/mf_factories.h"
#include "core/src/log/log.h"
#include "platform/com/com.h"
#include "platform/fs/fs.h"
#include "platform/media_foundation/aac_encoder.h"
#include "platform/media_foundation/guids.h"
#include "platform/media_foundation/source_reader.h"
#include "platform/media_foundation/transform.h"
#include "platform/win32/wide.h"

namespace torvex::commands::cloud::share_transcode {

namespace {

namespace mf = platform::media_foundation;
namespace g = platform::media_foundation::guids;
namespace muxer = adapters::recording::muxer;
using platform::win32::Error;

constexpr std::uint32_t kMaxAudioStreams = 32;

// One run of encode_pass. The paths are borrowed and must outlive the run; copying a Pass copies
// just the pointers, so repair_top_band can redirect the output alone. The hardware flag reaches
// the sink writer, not the reader that decodes the input.
struct Pass {
  const std::filesystem::path* input = nullptr;
  const std::filesystem::path* output = nullptr;
  bool hardware = true;
  PictureSize size;
  std::uint32_t fps = 1;
  std::uint32_t bitrate = 0;
};

std::u16string wide(const std::filesystem::path& path) {
  return platform::win32::to_wide_nul(path.string());
}

// Media Foundation keeps a frame size, rate or ratio as one 64-bit attribute with the first number
// in the upper half: 1920 by 1080 becomes 0x0000078000000438. The widening comes before the shift,
// because shifting a 32-bit value by 32 is undefined.
std::uint64_t pack(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}

std::expected<std::shared_ptr<mf::Attributes>, Error> attributes_with_hardware(bool allowed) {
  auto store = mf::mf_create_attributes(1);
  if (!store) return std::unexpected(store.error());
  if (!*store) return std::unexpected(Error{0});
  (*store)->set_uint32(g::kReadwriteEnableHardwareTransforms, allowed ? 1 : 0);
  return *store;
}

// Opens a reader with only the first video stream selected, as NV12.
struct VideoReader {
  std::shared_ptr<mf::SourceReader> reader;
  std::shared_ptr<mf::MediaType> current;
};
// All streams are switched off first, and choose_audio can still switch one on afterwards. The
// requested type names only video and NV12, so the type is read back once it is set: callers need
// the frame size and stride the decoder settled on.
std::expected<VideoReader, Error> open_video_reader(const std::filesystem::path& path,
                                                    bool hardware) {
  auto store = attributes_with_hardware(hardware);
  if (!store) return std::unexpected(store.error());
  auto reader = mf::mf_create_source_reader_from_url(wide(path), *store);
  if (!reader) return std::unexpected(reader.error());
  if (!*reader) return std::unexpected(Error{0});
  auto& r = **reader;
  if (auto off = r.set_stream_selection(mf::kSourceReaderAllStreams, false); !off) {
    return std::unexpected(off.error());
  }
  if (auto on = r.set_stream_selection(mf::kSourceReaderFirstVideoStream, true); !on) {
    return std::unexpected(on.error());
  }
  auto nv12 = adapters::recording::native_encoder::mf_create_media_type();
  if (!nv12) return std::unexpected(nv12.error());
  (*nv12)->set_guid(g::kMtMajorType, g::kMediaTypeVideo);
  (*nv12)->set_guid(g::kMtSubtype, g::kFormatNv12);
  if (auto set = r.set_current_media_type(mf::kSourceReaderFirstVideoStream, **nv12); !set) {
    return std::unexpected(set.error());
  }
  auto current = r.get_current_media_type(mf::kSourceReaderFirstVideoStream);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(Error{0});
  return VideoReader{*reader, *current};
}

// Applied to the input type after copy_all_items, so these values replace what the source
// declared, and to the output type, so that both ends describe the same colours.
void set_color_description(mf::MediaType& type) {
  type.set_uint32(g::kMtVideoNominalRange, 2);
  type.set_uint32(g::kMtYuvMatrix, 1);
  type.set_uint32(g::kMtVideoPrimaries, 2);
  type.set_uint32(g::kMtTransferFunction, 5);
}

struct AudioChoice {
  std::uint32_t stream = 0;
  std::shared_ptr<mf::MediaType> current;
  std::uint32_t channels = 2;
  std::uint32_t rate = 48000;
};

std::optional<AudioChoice> choose_audio(mf::SourceReader& reader) {
  for (std::uint32_t index = 0; index < kMaxAudioStreams; ++index) {
    auto native = reader.get_native_media_type(index, 0);
    // An index past the last stream makes this call fail, which ends the search; a clip without
    // audio gives nullopt and encode_pass adds no audio stream.
    if (!native) return std::nullopt;
    if (!*native || (*native)->get_guid(g::kMtMajorType) != g::kMediaTypeAudio) continue;
    if (!reader.set_stream_selection(index, true)) return std::nullopt;
    auto pcm = adapters::recording::native_encoder::mf_create_media_type();
    if (!pcm) return std::nullopt;
    (*pcm)->set_guid(g::kMtMajorType, g::kMediaTypeAudio);
    (*pcm)->set_guid(g::kMtSubtype, g::kFormatPcm);
    if (!reader.set_current_media_type(index, **pcm)) return std::nullopt;
    auto current = reader.get_current_media_type(index);
    if (!current || !*current) return std::nullopt;
    AudioChoice choice;
    choice.stream = index;
    choice.current = *current;
    choice.channels = (*current)->get_uint32(g::kMtAudioNumChannels).value_or(2);
    choice.rate = (*current)->get_uint32(g::kMtAudioSamplesPerSecond).value_or(48000);
    return choice;
  }
  return std::nullopt;
}

// Copies one file from reader to sink writer. The order is fixed: the streams and their types must
// be in place before begin_writing, and samples may follow only after it. An error returns at once
// and leaves whatever was written at the output path for the caller to remove.
std::expected<void, Error> encode_pass(const Pass& pass) {
  auto opened = open_video_reader(*pass.input, true);
  if (!opened) return std::unexpected(opened.error());
  mf::SourceReader& reader = *opened->reader;

  auto video_input = adapters::recording::native_encoder::mf_create_media_type();
  if (!video_input) return std::unexpected(video_input.error());
  // The decoder's full type is copied so that frame size and stride stay as delivered. The output
  // type carries the target size instead, which leaves the scaling to the sink writer.
  opened->current->copy_all_items(**video_input);
  (*video_input)->set_uint64(g::kMtFrameRate, pack(pass.fps, 1));
  set_color_description(**video_input);

  std::optional<AudioChoice> audio = choose_audio(reader);

  auto store = attributes_with_hardware(pass.hardware);
  if (!store) return std::unexpected(store.error());
  auto writer = adapters::recording::native_encoder::mf_create_sink_writer_from_url(
      pass.output->string(), *store);
  if (!writer) return std::unexpected(writer.error());
  mf::SinkWriter& sink = **writer;

  auto h264 = adapters::recording::native_encoder::mf_create_media_type();
  if (!h264) return std::unexpected(h264.error());
  auto& out = **h264;
  out.set_guid(g::kMtMajorType, g::kMediaTypeVideo);
  out.set_guid(g::kMtSubtype, g::kFormatH264);
  out.set_uint32(g::kMtMpeg2Profile, 100);
  out.set_uint32(g::kMtAvgBitrate, pass.bitrate);
  out.set_uint64(g::kMtFrameSize, pack(pass.size.width, pass.size.height));
  out.set_uint64(g::kMtFrameRate, pack(pass.fps, 1));
  out.set_uint64(g::kMtPixelAspectRatio, pack(1, 1));
  out.set_uint32(g::kMtInterlaceMode, 2);
  set_color_description(out);
  auto video_out = sink.add_stream(out);
  if (!video_out) return std::unexpected(video_out.error());
  if (auto set = sink.set_input_media_type(*video_out, **video_input, nullptr); !set) {
    return std::unexpected(set.error());
  }

  // Settings the encoder refuses leave it at its defaults.
  if (auto codec = sink.get_service_for_stream(*video_out); codec && *codec) {
    // The encoder can be reached only now, because the sink loads it when the input type is set.
    // The chain stops at the first refusal, so no bitrate is set under a rate control mode the
    // encoder did not take.
    const EncoderRateSettings rates = encoder_rate_settings(pass.bitrate);
    using Value = mf::CodecValue;
    (void)((*codec)->set_value(g::kAvEncCommonRateControlMode,
                               Value{Value::Type::UInt32, rates.rate_control_mode}) &&
           (*codec)->set_value(g::kAvEncCommonMeanBitRate,
                               Value{Value::Type::UInt32, rates.mean_bitrate}) &&
           (*codec)->set_value(g::kAvEncCommonMaxBitRate,
                               Value{Value::Type::UInt32, rates.max_bitrate}));
  }

  std::optional<std::uint32_t> audio_out;
  if (audio) {
    // Channels and sample rate follow the decoded PCM, while 20000 bytes a second means 160 kbit/s
    // whatever the channel count.
    auto aac = adapters::recording::native_encoder::mf_create_media_type();
    if (!aac) return std::unexpected(aac.error());
    (*aac)->set_guid(g::kMtMajorType, g::kMediaTypeAudio);
    (*aac)->set_guid(g::kMtSubtype, g::kFormatAac);
    (*aac)->set_uint32(g::kMtAudioNumChannels, audio->channels);
    (*aac)->set_uint32(g::kMtAudioSamplesPerSecond, audio->rate);
    (*aac)->set_uint32(g::kMtAudioBitsPerSample, 16);
    (*aac)->set_uint32(g::kMtAudioAvgBytesPerSecond, 20000);
    (*aac)->set_uint32(g::kMtAudioBlockAlignment, 1);
    auto added = sink.add_stream(**aac);
    if (!added) return std::unexpected(added.error());
    if (auto set = sink.set_input_media_type(*added, *audio->current, nullptr); !set) {
      return std::unexpected(set.error());
    }
    audio_out = *added;
  }

  if (auto begun = sink.begin_writing(); !begun) return std::unexpected(begun.error());

  // Each selected stream is copied to its own end: audio that ends early
  // must not cut the video short.
  bool video_done = false;
  // Without audio there is no second end to wait for, so its side starts as done.
  bool audio_done = !audio.has_value();
  while (!video_done || !audio_done) {
    auto read = reader.read_sample(mf::kSourceReaderAnyStream, 0);
    if (!read) return std::unexpected(read.error());
    if (read->flags & mf::kSourceReaderfError)
      return std::unexpected(Error{platform::win32::kEFail});
    const bool from_audio = audio && read->stream_index == audio->stream;
    const bool from_video = !from_audio;
    // A tick marks a gap in a stream. It is passed on with its timestamp so that the sink does not
    // wait for samples that will not come.
    if (read->flags & mf::kSourceReaderfStreamTick) {
      if (from_video && !video_done) {
        if (auto tick = sink.send_stream_tick(*video_out, read->timestamp); !tick) {
          return std::unexpected(tick.error());
        }
      } else if (from_audio && !audio_done) {
        if (auto tick = sink.send_stream_tick(*audio_out, read->timestamp); !tick) {
          return std::unexpected(tick.error());
        }
      }
    }
    // The sample may be null, as with a tick or at the end of a stream. One that arrives together
    // with the end flag is written before the flag is acted on.
    if (read->sample) {
      if (from_video && !video_done) {
        if (auto written = sink.write_sample(*video_out, *read->sample); !written) {
          return std::unexpected(written.error());
        }
      } else if (from_audio && !audio_done) {
        if (auto written = sink.write_sample(*audio_out, *read->sample); !written) {
          return std::unexpected(written.error());
        }
      }
    }
    if (read->flags & mf::kSourceReaderfEndOfStream) {
      (from_audio ? audio_done : video_done) = true;
    }
  }
  // Finalizing completes the MP4's index, without which the file does not play, so a failure here
  // fails the pass.
  return sink.finalize();
}

// Clean also stands for a picture that could not be judged, so doubt about the output leaves it in
// place.
enum class Band { Clean, Corrupt };

// Decodes the first frame without hardware transforms and averages the chroma bytes of its top
// rows. Neutral chroma lies around 128 and values near 0 show as green, so a mean below 24 marks a
// damaged band. The mean is rounded down: 23.9 is Corrupt, 24 is Clean.
std::expected<Band, Error> top_band(const std::filesystem::path& path) {
  auto opened = open_video_reader(path, false);
  if (!opened) return std::unexpected(opened.error());
  auto size = opened->current->get_uint64(g::kMtFrameSize);
  if (!size) return Band::Clean;
  const auto width = static_cast<std::uint32_t>(*size >> 32);
  const auto height = static_cast<std::uint32_t>(*size);
  if (width == 0 || height == 0) return Band::Clean;
  auto stride = opened->current->get_uint32(g::kMtDefaultStride);
  const auto signed_stride = stride ? static_cast<std::int32_t>(*stride) : 0;
  // A negative stride means rows stored bottom up; only its size is used. Negating in unsigned
  // arithmetic is defined for every value: -1920 is held as 4294965376, and 0 minus that wraps to
  // 1920.
  const std::uint32_t magnitude = signed_stride < 0 ? 0u - static_cast<std::uint32_t>(signed_stride)
                                                    : static_cast<std::uint32_t>(signed_stride);
  std::shared_ptr<mf::Sample> sample;
  while (!sample) {
    auto read = opened->reader->read_sample(mf::kSourceReaderFirstVideoStream, 0);
    if (!read || (read->flags & mf::kSourceReaderfError)) return Band::Clean;
    if (read->sample) {
      sample = read->sample;
    } else if (read->flags & mf::kSourceReaderfEndOfStream) {
      return Band::Clean;
    }
  }
  auto buffer = sample->convert_to_contiguous_buffer();
  if (!buffer) return std::unexpected(buffer.error());
  auto view = (*buffer)->lock();
  if (!view) return std::unexpected(view.error());
  const std::uint64_t usable = std::min(view->current_length, view->max_length);
  const Nv12Layout layout = infer_nv12_layout(usable, width, height, stride.has_value(), magnitude);
  std::uint64_t sum = 0;
  std::uint64_t counted = 0;
  // Chroma has half the luma rows: a picture 1080 high offers 540, and the 8 taken cover its top
  // 16 lines. A height of 1 gives none, and the check for a zero count below then avoids a
  // division by zero.
  const std::uint32_t chroma_rows = std::min<std::uint32_t>(height / 2, 8);
  for (std::uint32_t r = 0; r < chroma_rows; ++r) {
    // The chroma plane begins after layout.rows luma rows, not necessarily after the visible
    // height. With 1088 rows and a stride of 1920 it starts at byte 1088 * 1920 = 2088960. A
    // chroma row holds interleaved U and V in width bytes; padding up to the stride is left out.
    const std::uint64_t start = (std::uint64_t{layout.rows} + r) * layout.stride;
    for (std::uint64_t i = start; i < start + width && i < usable; ++i) {
      sum += view->data[i];
      ++counted;
    }
  }
  (void)(*buffer)->unlock();
  if (counted == 0) return Band::Clean;
  return sum / counted < 24 ? Band::Corrupt : Band::Clean;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Reports only to the log: when a step here fails, the hardware output stays and the transcode
// still succeeds. The Pass given is the one that really ran, so the copy gets the same size even
// after the retry at source size.
void repair_top_band(const TranscodeRequest& request, const Pass& produced) {
  auto output = top_band(request.output);
  if (!output || *output == Band::Clean) return;
  // The input is decoded only once the output looks corrupt. An input that cannot be judged does
  // not stop the software attempt.
  auto input = top_band(request.input);
  if (input && *input == Band::Corrupt) {
    TORVEX_WARN(kLogTarget,
                "share transcode top row is corrupt but the source already carries the band; a "
                "software re-encode cannot remove it, keeping the hardware output");
    return;
  }
  TORVEX_WARN(kLogTarget,
              "share transcode top row looks corrupt (AMD AMF green bar?); trying a "
              "software-encode copy");
  const std::filesystem::path copy = software_copy_path(request.output);
  // Encodes again from the source, not from the damaged output, and into a separate file, so a
  // failed attempt leaves the hardware result untouched.
  Pass software = produced;
  software.output = &copy;
  software.hardware = false;
  if (auto encoded = encode_pass(software); !encoded) {
    TORVEX_WARN(
        kLogTarget,
        "software-encode fallback failed; keeping the hardware output (valid on NVIDIA/Intel)",
        log::display("error", encoded.error().text()));
    remove_quietly(copy);
    return;
  }
  if (auto moved = platform::fs::replace_file(copy, request.output); !moved) {
    TORVEX_WARN(kLogTarget, "could not swap in software-encode copy; keeping hardware output",
                log::display("error", moved.error().message));
    remove_quietly(copy);
  }
}

// MFStartup and COM are both counted per call, so each re-encode balances
// its own and leaves other threads' alone.
std::expected<std::uint32_t, std::string> encode_with_platform(const TranscodeRequest& request,
                                                               std::uint32_t delivered) {
  auto started = mf::mf_startup(mf::kMfVersion, mf::kMfStartupFull);
  if (!started) {
    return std::unexpected("failed to initialize Media Foundation for share compression: " +
                           started.error().text());
  }
  // If the probe cannot open the file, the bounds serve as the source size, and encode_pass, which
  // opens the file again, supplies the error. A type without a frame size counts as 1920 by 1080.
  PictureSize source{request.long_bound, request.short_bound};
  if (auto probe = open_video_reader(request.input, true)) {
    auto size = probe->current->get_uint64(g::kMtFrameSize);
    source = size ? PictureSize{static_cast<std::uint32_t>(*size >> 32),
                                static_cast<std::uint32_t>(*size)}
                  : PictureSize{1920, 1080};
  }
  const PictureSize target =
      fit_within_bounds(source.width, source.height, request.long_bound, request.short_bound);
  // A rate of 0 is raised to 1 because it becomes the numerator of the frame rate. The bitrate
  // cast loses nothing, since transcode has already refused values beyond 32 bits.
  Pass pass{&request.input,
            &request.output,
            true,
            target,
            std::max<std::uint32_t>(delivered, 1),
            static_cast<std::uint32_t>(request.bitrate)};
  auto result = encode_pass(pass);
  // Long and short sides are compared, so 1080 by 1920 fits bounds of 1920 and 1080 just as the
  // landscape form does. Only a source inside them may be retried at its own size; a larger one
  // would break the bounds.
  const bool inside = std::max(source.width, source.height) <= request.long_bound &&
                      std::min(source.width, source.height) <= request.short_bound;
  if (!result && inside && target != source) {
    TORVEX_WARN(
        kLogTarget,
        "Media Foundation share downscale failed; retrying same-resolution hardware "
        "transcode",
        log::display("source_width", source.width), log::display("source_height", source.height),
        log::display("target_width", target.width), log::display("target_height", target.height));
    remove_quietly(request.output);
    pass.size = source;
    result = encode_pass(pass);
  }
  std::expected<std::uint32_t, std::string> outcome = delivered;
  if (!result) {
    outcome =
        std::unexpected("Media Foundation share compression failed: " + result.error().text());
  } else {
    repair_top_band(request, pass);
  }
  (void)mf::mf_shutdown();
  return outcome;
}

}  // namespace

std::filesystem::path software_copy_path(const std::filesystem::path& output) {
  std::filesystem::path copy = output;
  // Only the last ending is replaced: "a.b.mp4" gives "a.b.swfallback.mp4", while "clip" has none
  // and gives "clip.swfallback.mp4". Both results end in .mp4, the ending from which a sink writer
  // picks its container.
  if (output.has_extension()) {
    copy.replace_extension(kSoftwareCopySuffix);
  } else {
    copy += kSoftwareCopySuffix;
  }
  return copy;
}

std::expected<std::uint32_t, std::string> transcode(const TranscodeRequest& request) {
  // The bitrate attribute holds 32 bits: 4294967296 would become 0 in the later cast.
  if (request.bitrate > 4294967295ull) return std::unexpected("share bitrate is too high");
  std::optional<muxer::Mp4FrameCadence> cadence;
  if (auto read = muxer::read_mp4_cadence(request.input)) {
    cadence = *read;
  } else {
    TORVEX_WARN(kLogTarget, "could not read source frame timing; delivering at the fps cap",
                log::display("error", read.error().display()));
  }
  const std::uint32_t delivered = snap_frame_rate(cadence, request.fps_cap);
  TORVEX_INFO(kLogTarget, "bounded transcode frame rate",
              log::display("cadence", cadence ? muxer::debug_text(*cadence) : std::string("None")),
              log::display("target_fps", delivered));
  // COM is entered before Media Foundation starts and left after it shuts down. The readers,
  // writers and types are locals of the functions called in between, so they are released before
  // the thread leaves COM.
  auto com = platform::com::co_initialize_ex(platform::com::kCoinitMultithreaded);
  if (!com) {
    return std::unexpected("failed to initialize COM for share compression: " + com.error().text());
  }
  auto outcome = encode_with_platform(request, delivered);
  platform::com::co_uninitialize();
  return outcome;
}

}  // namespace torvex::commands::cloud::share_transcode

namespace torvex::commands::cloud {

std::expected<std::uint32_t, std::string> run_share_compression(
    const share_transcode::TranscodeRequest& request) {
  auto delivered = share_transcode::transcode(request);
  if (!delivered) return delivered;
  // Moves the index ahead of the media data, so a player can start before the whole file has
  // arrived. If this fails the call fails, although the transcode itself succeeded.
  if (auto rewritten = adapters::recording::muxer::apply_faststart(request.output); !rewritten) {
    return std::unexpected("share compression faststart rewrite failed: " +
                           rewritten.error().display());
  }
  return delivered;
}

}  // namespace torvex::commands::cloud
