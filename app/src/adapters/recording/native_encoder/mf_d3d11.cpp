/*
 * Drives a Media Foundation video encoder: picks a transform that accepts the configuration, feeds
 * it NV12 textures and appends the resulting access units to a segment sink. Synchronous
 * transforms are polled for output, while asynchronous ones are driven by their event queue, where
 * a need-input event grants one submission. Both paths meet in process_output, which matches each
 * access unit with the oldest entry of pending_ and records its capture time. A segment begins
 * when the list of frame times is empty, so taking that list is what separates one segment from
 * the next.
 */
#include "app/src/adapters/recording/native_encoder/mf_d3d11.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/src/adapters/recording/native_encoder/mf_media_types.h"
#include "core/src/log/log.h"
#include "platform/media_foundation/guids.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::native_encoder {

namespace mf = platform::media_foundation;
namespace d3d11 = platform::d3d11;
namespace guids = platform::media_foundation::guids;
using platform::win32::Error;

namespace {

constexpr std::string_view kLogTarget = "torvex::native_encoder::mf_d3d11";
// Caps the frames that were accepted but have not come back as output; encode_frame waits at this
// limit before it submits another.
constexpr std::size_t kMaxPendingFrames = 32;
constexpr std::uint32_t kMinOutputBuffer = 1'048'576;
// Limits one waiting loop, not a whole call. encode_frame may pass through several such loops,
// each with its own deadline, so it can block for longer than five seconds.
constexpr auto kWaitLimit = std::chrono::seconds(5);
constexpr auto kPollPause = std::chrono::milliseconds(1);

MfHotEncoderError runtime(std::string text) { return MfHotEncoderError::Runtime{std::move(text)}; }

// Reduces UTF-16 to ASCII for labels and logs. Each code unit from 0x80 up becomes one '?', so a
// surrogate pair gives two.
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

struct Candidate {
  MfCandidateClass candidate_class;
  std::shared_ptr<mf::Activate> activate;
};

// Reads what is available for the candidate's label. An attribute that cannot be read leaves its
// field at the default and does not reject the candidate.
MfCandidateFacts read_facts(const mf::Activate& activate) {
  MfCandidateFacts facts;
  if (auto name = activate.get_string(guids::kFriendlyName)) {
    facts.friendly_name = narrow(*name);
  }
  if (auto clsid = activate.get_guid(guids::kTransformClsid)) {
    facts.clsid = *clsid;
  }
  if (auto vendor = activate.get_uint32(guids::kHardwareVendorId)) {
    facts.vendor_id = *vendor;
  }
  if (auto url = activate.get_string(guids::kHardwareUrl)) {
    facts.hardware_url = narrow(*url);
  }
  return facts;
}

// A capability flag of the transform: absent store or attribute is "no".
std::expected<bool, MfHotEncoderError> transform_flag(mf::Transform& transform,
                                                      const platform::win32::Guid& key) {
  auto attributes = transform.get_attributes();
  if (!attributes) {
    // Not implementing the attribute store counts as lacking the capability. A call that succeeds
    // but yields a null store is an error instead, reported with code 0 because there is no
    // failure code to pass on.
    if (attributes.error().code == platform::win32::kENotImpl) {
      return false;
    }
    return std::unexpected(mf_setup_error("GetAttributes", attributes.error()));
  }
  if (!*attributes) {
    return std::unexpected(mf_setup_error("GetAttributes", Error{0}));
  }
  auto value = (*attributes)->get_uint32(key);
  if (!value) {
    if (value.error().code == platform::win32::kMfEAttributeNotFound) {
      return false;
    }
    return std::unexpected(mf_setup_error("GetUINT32 transform capability", value.error()));
  }
  return *value != 0;
}

std::string hresult_text(std::int32_t code) {
  return fmt::format("HRESULT(0x{:08X})", static_cast<std::uint32_t>(code));
}

// Raises small or zero sizes to 1 MiB: a reported 0 gives 1,048,576, while 2,000,000 stays as it
// is. The result sizes the buffers process_output allocates when the transform brings no samples
// of its own.
std::uint32_t stream_buffer_size(std::uint32_t reported) {
  return std::max(reported, kMinOutputBuffer);
}

}  // namespace

MfHotEncoder::~MfHotEncoder() {
  // activate_ is set only at the end of a successful create. An encoder rejected there reaches
  // this point with it empty, since create has already shut its activation object down.
  if (activate_) {
    (void)activate_->shutdown_object();
  }
}

// Measured from the moment of the call, so a loop must take it once before it starts; asking again
// inside the loop would push the limit forward.
platform::clock::SteadyTime MfHotEncoder::deadline() const {
  return timing_.clock->now_steady() + kWaitLimit;
}

void MfHotEncoder::pause() const { timing_.sleeper->sleep_for(kPollPause); }

// Lists candidates from two enumeration passes, then tries to configure them in that order and
// returns the first that succeeds. Hardware comes first in the list, so software is used when no
// hardware candidate passes. Failures are gathered as text and reported together if none is left.
std::expected<std::unique_ptr<MfHotEncoder>, MfHotEncoderError> MfHotEncoder::create(
    std::shared_ptr<mf::DxgiDeviceManager> device_manager, const MfEncoderConfig& config,
    platform::dxgi::Luid adapter_luid, MfTiming timing) {
  if (!timing.clock) {
    timing.clock = platform::clock::default_clock();
  }
  if (!timing.sleeper) {
    timing.sleeper = std::make_shared<platform::clock::RealSleeper>();
  }
  // Only HEVC is told apart here; every other codec value enumerates H.264 encoders.
  const bool hevc = config.codec == records::VideoCodecPreference::Hevc;
  const std::string_view codec = mf_codec_name(config.codec);
  const mf::RegisterTypeInfo input{guids::kMediaTypeVideo, guids::kFormatNv12};
  const mf::RegisterTypeInfo output{guids::kMediaTypeVideo,
                                    hevc ? guids::kFormatHevc : guids::kFormatH264};

  // 1. Both passes, always: hardware of the capture adapter, then software.
  std::vector<std::string> enum_failures;
  std::vector<Candidate> candidates;
  struct Pass {
    MfCandidateClass candidate_class;
    std::uint32_t flags;
  };
  const Pass passes[] = {
      {MfCandidateClass::hardware(adapter_luid),
       mf::kEnumFlagHardware | mf::kEnumFlagSortAndFilter},
      {MfCandidateClass::software(), mf::kEnumFlagSyncMft | mf::kEnumFlagAsyncMft |
                                         mf::kEnumFlagLocalMft | mf::kEnumFlagSortAndFilter},
  };
  for (const auto& pass : passes) {
    // The lambda is called at once, so that a return inside it ends this pass and not the whole of
    // create. Only the hardware pass builds an attribute store, which ties the search to the
    // capture adapter; the software pass hands over a null store.
    auto listed =
        [&]() -> std::expected<std::vector<std::shared_ptr<mf::Activate>>, MfHotEncoderError> {
      std::shared_ptr<mf::Attributes> store;
      if (pass.candidate_class.kind == MfCandidateClass::Kind::Hardware) {
        auto made = mf::mf_create_attributes(1);
        if (!made) {
          return std::unexpected(windows(made.error()));
        }
        if (!*made) {
          return std::unexpected(runtime("MFCreateAttributes returned null"));
        }
        store = *made;
        store->set_uint64(guids::kEnumAdapterLuid, adapter_luid.value());
      }
      auto found =
          mf::mft_enum2(guids::kCategoryVideoEncoder, pass.flags, &input, &output, store.get());
      if (!found) {
        return std::unexpected(windows(found.error()));
      }
      return *found;
    }();
    if (!listed) {
      // A failed pass does not stop the search, because the other one may still deliver. Its text
      // reaches the caller only when both passes together give no candidate.
      enum_failures.push_back(fmt::format("{} enumeration flags 0x{:x}: {}",
                                          candidate_class_text(pass.candidate_class), pass.flags,
                                          listed.error().display()));
      continue;
    }
    for (auto& activate : *listed) {
      if (activate) {
        candidates.push_back({pass.candidate_class, std::move(activate)});
      }
    }
  }

  if (candidates.empty()) {
    return std::unexpected(runtime(fmt::format("no Media Foundation {} encoder candidates; {}",
                                               codec, fmt::join(enum_failures, " | "))));
  }

  std::vector<std::string> failures;
  for (auto& candidate : candidates) {
    const std::string label =
        candidate_label(candidate.candidate_class, read_facts(*candidate.activate));
    std::unique_ptr<MfHotEncoder> encoder(new MfHotEncoder());
    encoder->config_ = config;
    encoder->label_ = label;
    encoder->timing_ = timing;
    // Configures one candidate inside a lambda, so an early return rejects this candidate and the
    // loop moves on to the next. The steps depend on their order: unlock, device manager, codec
    // settings, output type, input type, allocator, event generator, then the streaming messages.
    auto configured = [&]() -> std::expected<void, MfHotEncoderError> {
      auto& e = *encoder;
      auto transform = candidate.activate->activate_object();
      if (!transform || !*transform) {
        return std::unexpected(
            mf_setup_error("ActivateObject", transform ? Error{0} : transform.error()));
      }
      e.transform_ = *transform;
      auto asynchronous = transform_flag(*e.transform_, guids::kTransformAsync);
      if (!asynchronous) {
        return std::unexpected(asynchronous.error());
      }
      if (candidate.candidate_class.kind == MfCandidateClass::Kind::Hardware && !*asynchronous) {
        return std::unexpected(
            runtime("MFTEnum2 classified this candidate as hardware, but it does not advertise "
                    "MF_TRANSFORM_ASYNC"));
      }
      // An asynchronous transform refuses most calls until its client sets the unlock attribute,
      // so this comes before the device manager, the media types and the messages.
      if (*asynchronous) {
        auto attributes = e.transform_->get_attributes();
        if (!attributes || !*attributes) {
          return std::unexpected(mf_setup_error("GetAttributes for async unlock",
                                                attributes ? Error{0} : attributes.error()));
        }
        (*attributes)->set_uint32(guids::kTransformAsyncUnlock, 1);
      }
      auto aware = transform_flag(*e.transform_, guids::kSaD3d11Aware);
      if (!aware) {
        return std::unexpected(aware.error());
      }
      // A transform that can use D3D11 gets the device manager before its media types are set, so
      // that it can negotiate with the device in view. The same answer decides further down
      // whether input goes through a surface allocator.
      if (*aware) {
        if (auto sent = e.transform_->process_message(mf::Message::SetD3dManager, device_manager);
            !sent) {
          return std::unexpected(mf_setup_error("SET_D3D_MANAGER", sent.error()));
        }
      }
      // The codec API is optional, and so is each setting: a refusal is logged and configuration
      // goes on. Without the API, codec_api_ stays null and encode_frame cannot honour a keyframe
      // request.
      if (auto api = e.transform_->query_codec_api(); api && *api) {
        e.codec_api_ = *api;
        for (const auto& row : mf_codec_settings(config)) {
          if (auto set = e.codec_api_->set_value(row.property, row.value); !set) {
            log::emit(
                log::Level::Debug, kLogTarget,
                "Media Foundation MFT rejected optional codec setting",
                {log::display("property", row.property_name),
                 log::display("variant_type",
                              row.value.type == mf::CodecValue::Type::Bool ? "VT_BOOL" : "VT_UI4"),
                 log::display("requested_value", row.value.value),
                 log::display("hresult", hresult_text(set.error().code)),
                 log::display("error", set.error().text())});
          }
        }
      }
      // Encoder transforms commonly derive their accepted input types from the output type, so the
      // output type is set first.
      if (auto set = mf_set_output_type(*e.transform_, config); !set) {
        return set;
      }
      if (auto set = mf_set_input_type(*e.transform_, config); !set) {
        return set;
      }
      if (*aware) {
        auto allocator = mf::mf_create_video_sample_allocator_ex();
        if (!allocator) {
          return std::unexpected(
              mf_setup_error("MFCreateVideoSampleAllocatorEx", allocator.error()));
        }
        if (!*allocator) {
          return std::unexpected(runtime("MF video allocator returned null"));
        }
        if (auto set = (*allocator)->set_directx_manager(device_manager); !set) {
          return std::unexpected(mf_setup_error("allocator SetDirectXManager", set.error()));
        }
        // The allocator needs the input type in force to shape its surfaces, which is why it is
        // created after the input type is set. It starts with 2 samples and may grow to 16, the
        // limit named in the timeout text of acquire_input_surface.
        auto input_type = e.transform_->get_input_current_type(0);
        if (!input_type) {
          return std::unexpected(windows(input_type.error()));
        }
        if (auto init = (*allocator)->initialize_sample_allocator_ex(2, 16, nullptr, **input_type);
            !init) {
          return std::unexpected(mf_setup_error("InitializeSampleAllocatorEx", init.error()));
        }
        e.sample_allocator_ = *allocator;
        e.d3d11_input_ = true;
      }
      if (*asynchronous) {
        auto generator = e.transform_->query_event_generator();
        if (!generator || !*generator) {
          return std::unexpected(mf_setup_error("cast IMFMediaEventGenerator",
                                                generator ? Error{0} : generator.error()));
        }
        // A non-null generator marks the asynchronous mode from here on: encode_frame,
        // collect_output and drain choose their path by it.
        e.event_generator_ = *generator;
      }
      // The start-of-stream message is what lets an asynchronous transform begin asking for input.
      // The resulting events are not read here but by the first encode_frame.
      if (auto sent = e.transform_->process_message(mf::Message::NotifyBeginStreaming); !sent) {
        return std::unexpected(mf_setup_error("NOTIFY_BEGIN_STREAMING", sent.error()));
      }
      if (auto sent = e.transform_->process_message(mf::Message::NotifyStartOfStream); !sent) {
        return std::unexpected(mf_setup_error("NOTIFY_START_OF_STREAM", sent.error()));
      }
      auto info = e.transform_->get_output_stream_info(0);
      if (!info) {
        return std::unexpected(mf_setup_error("GetOutputStreamInfo", info.error()));
      }
      // Being able to provide samples is enough to let the transform do so. An asynchronous
      // transform is taken to provide them here whatever its flags say, so process_output passes
      // it an empty buffer.
      e.output_provides_samples_ =
          (info->flags & (mf::kOutputStreamProvidesSamples | mf::kOutputStreamCanProvideSamples)) !=
              0 ||
          *asynchronous;
      e.output_buffer_size_ = stream_buffer_size(info->size);
      // Some encoders publish their parameter sets with the output type. They are cached only in
      // start-code form, because process_output later puts them in front of raw Annex-B bytes. A
      // missing or differently formed header is no error; the cache can still be filled from the
      // output.
      if (auto type = e.transform_->get_output_current_type(0)) {
        if (auto header = (*type)->get_blob(guids::kMtMpegSequenceHeader);
            header && !header->empty() && contains_start_code(*header)) {
          e.parameter_sets_ = std::move(*header);
        }
      }
      return {};
    }();
    if (!configured) {
      std::string failure = label + ": " + configured.error().display();
      log::emit(log::Level::Debug, kLogTarget, "Media Foundation encoder MFT candidate rejected",
                {log::display("codec", codec), log::display("failure", failure)});
      // The references to the transform and its helpers are dropped before the activation object
      // is shut down, and the loop then goes on with a clean next candidate.
      encoder->transform_.reset();
      encoder->codec_api_.reset();
      encoder->event_generator_.reset();
      encoder->sample_allocator_.reset();
      (void)candidate.activate->shutdown_object();
      failures.push_back(std::move(failure));
      continue;
    }
    log::emit(log::Level::Debug, kLogTarget, "configured Media Foundation encoder MFT candidate",
              {log::display("codec", codec), log::display("encoder", label),
               log::display("classification", candidate_class_text(candidate.candidate_class)),
               log::display("asynchronous", encoder->asynchronous()),
               log::display("input", encoder->d3d11_input_ ? "D3D11" : "system-memory"),
               log::display("output_provides_samples", encoder->output_provides_samples_)});
    log::emit(log::Level::Info, kLogTarget, "activated Media Foundation video encoder candidate",
              {log::display("codec", codec), log::display("encoder", label),
               log::display("input", encoder->d3d11_input_ ? "D3D11" : "system-memory"),
               log::display("previous_failures", fmt::format("[{}]", fmt::join(failures, ", ")))});
    // Handing over the activation object passes on the duty to shut it down, which the destructor
    // fulfils. Doing this last keeps a rejected candidate from being shut down twice.
    encoder->activate_ = std::move(candidate.activate);
    return encoder;
  }
  return std::unexpected(
      runtime(fmt::format("no Media Foundation {} encoder candidate accepted NV12 input; ordered "
                          "failures: {}",
                          codec, fmt::join(failures, " | "))));
}

// Submits one texture and then collects whatever output is ready. The texture must not be null and
// must match the configured size and NV12 exactly, since both input paths copy it without scaling
// or conversion. Output may belong to earlier frames, so success does not mean that this frame has
// been written.
std::expected<void, MfHotEncoderError> MfHotEncoder::encode_frame(
    const std::shared_ptr<d3d11::Texture2D>& texture, std::int64_t capture_time) {
  const auto& desc = texture->desc();
  if (desc.width != config_.width || desc.height != config_.height ||
      desc.format != d3d11::kFormatNv12) {
    return std::unexpected(MfHotEncoderError::InputTextureMismatch{
        desc.width, desc.height, desc.format, config_.width, config_.height, d3d11::kFormatNv12});
  }
  bool discontinuity = false;
  if (keyframe_requested_) {
    // After a drain, an asynchronous transform asks for input again only once it has received a
    // start-of-stream message. Without it, submit_input would wait for a credit until its
    // deadline.
    if (auto sent = transform_->process_message(mf::Message::NotifyStartOfStream); !sent) {
      return std::unexpected(windows(sent.error()));
    }
    if (!codec_api_) {
      return std::unexpected(
          runtime("Media Foundation encoder cannot request a random-access boundary (ICodecAPI "
                  "unavailable)"));
    }
    if (auto set = codec_api_->set_value(guids::kAvEncVideoForceKeyFrame,
                                         {mf::CodecValue::Type::UInt32, 1});
        !set) {
      return std::unexpected(
          mf_setup_error("CODECAPI_AVEncVideoForceKeyFrame VT_UI4=1", set.error()));
    }
    // Cleared only after the encoder has taken the force-keyframe property, so a failure before
    // this point leaves the request standing for the next call. The local flag marks this frame's
    // sample as a discontinuity.
    keyframe_requested_ = false;
    discontinuity = true;
  }

  // Back-pressure: never more than 32 frames accepted without output.
  const auto until = deadline();
  while (pending_.size() >= kMaxPendingFrames) {
    if (timing_.clock->now_steady() >= until) {
      return std::unexpected(
          runtime("Media Foundation has 32 accepted frames without output progress; refusing "
                  "unbounded input retention"));
    }
    if (auto collected = collect_output(); !collected) {
      return collected;
    }
    pause();
  }

  // The sample time comes from the frame's index and the frame rate, not from the capture time. It
  // serves as the key by which process_output recognises the frame, while the real capture time
  // waits in pending_.
  auto sample_time = mf_sample_time(submitted_frames_, config_.frame_rate);
  if (!sample_time) {
    return std::unexpected(sample_time.error());
  }
  auto sample = d3d11_input_ ? acquire_input_surface(*texture, *sample_time)
                             : upload_system_memory_nv12(*texture, *sample_time);
  if (!sample) {
    return std::unexpected(sample.error());
  }
  (*sample)->set_uint32(guids::kSampleDiscontinuity, discontinuity ? 1 : 0);

  if (event_generator_) {
    // Events already queued are handled first, so waiting output is stored and granted credits are
    // counted before submit_input looks for one.
    if (auto quiet = quiesce_events(); !quiet) {
      return quiet;
    }
    if (auto submitted = submit_input(*sample); !submitted) {
      return submitted;
    }
  } else {
    auto accepted = transform_->process_input(0, *sample, 0);
    // A full synchronous transform refuses input until its output is taken. Harvesting makes room,
    // then the same sample is offered once more; a second refusal is returned as an error.
    if (!accepted && accepted.error().code == mf::kMfENotAccepting) {
      if (auto harvested = harvest_output(); !harvested) {
        return harvested;
      }
      accepted = transform_->process_input(0, *sample, 0);
    }
    if (!accepted) {
      return std::unexpected(windows(accepted.error()));
    }
  }
  // Recorded only after the transform has accepted the sample, so a refused frame leaves no entry
  // behind. No output is read between acceptance and this line, so an access unit cannot be
  // examined before its entry exists.
  pending_.push_back({*sample_time, capture_time});
  most_pending_ = std::max(most_pending_, pending_.size());
  if (submitted_frames_ != std::numeric_limits<std::uint64_t>::max()) {
    ++submitted_frames_;
  }
  return collect_output();
}

std::expected<void, MfHotEncoderError> MfHotEncoder::collect_output() {
  return event_generator_ ? quiesce_events() : harvest_output();
}

// Handles one event and returns true whatever its type, so callers must test their own condition
// again: submit_input may be woken by an output event and still have no credit. False means the
// deadline passed, and a deadline already past returns it without looking at the queue.
std::expected<bool, MfHotEncoderError> MfHotEncoder::wait_for_event(
    platform::clock::SteadyTime until) {
  while (timing_.clock->now_steady() < until) {
    if (event_generator_) {
      auto event = event_generator_->get_event_no_wait();
      if (event) {
        if (auto handled = handle_event(*event); !handled) {
          return std::unexpected(handled.error());
        }
        return true;
      }
      if (event.error().code != mf::kMfENoEventsAvailable) {
        return std::unexpected(windows(event.error()));
      }
    }
    pause();
  }
  return false;
}

// Empties the event queue without waiting for new events; an empty queue is success at once. The
// deadline is checked after each handled event, so a transform that keeps producing events cannot
// hold the caller here forever.
std::expected<void, MfHotEncoderError> MfHotEncoder::quiesce_events() {
  const auto until = deadline();
  while (event_generator_) {
    auto event = event_generator_->get_event_no_wait();
    if (!event) {
      if (event.error().code == mf::kMfENoEventsAvailable) {
        return {};
      }
      return std::unexpected(windows(event.error()));
    }
    if (auto handled = handle_event(*event); !handled) {
      return handled;
    }
    if (timing_.clock->now_steady() >= until) {
      return std::unexpected(
          runtime("Media Foundation event queue failed to quiesce before deadline"));
    }
  }
  return {};
}

std::expected<void, MfHotEncoderError> MfHotEncoder::handle_event(const mf::MediaEvent& event) {
  if (event.status < 0 || event.type == mf::kMeError) {
    return std::unexpected(runtime(
        fmt::format("Media Foundation async encoder event 0x{:x} failed with HRESULT 0x{:08X}",
                    event.type, static_cast<std::uint32_t>(event.status))));
  }
  switch (event.type) {
    case mf::kMeTransformDrainComplete:
      drain_complete_ = true;
      break;
    case mf::kMeTransformHaveOutput:
      // One event stands for one process_output call. Its true result, meaning that the transform
      // wants more input, is no failure and is ignored.
      if (auto step = process_output(); !step) {
        return std::unexpected(step.error());
      }
      break;
    case mf::kMeTransformNeedInput:
      // Each event is worth one process_input call. Requests that arrive while draining are not
      // counted, so they cannot be spent on a frame submitted afterwards.
      if (!draining_ && need_input_credits_ != std::numeric_limits<std::uint32_t>::max()) {
        ++need_input_credits_;
      }
      break;
    default:
      break;
  }
  return {};
}

std::expected<void, MfHotEncoderError> MfHotEncoder::submit_input(
    const std::shared_ptr<mf::Sample>& sample) {
  const auto until = deadline();
  // An asynchronous transform accepts input only in answer to its own request, so this handles
  // events until a credit arrives. Output events met on the way are processed too, which may be
  // what the encoder needs to proceed.
  while (need_input_credits_ == 0) {
    auto handled = wait_for_event(until);
    if (!handled) {
      return std::unexpected(handled.error());
    }
    if (!*handled) {
      return std::unexpected(
          runtime("Media Foundation hardware encoder did not request input within timeout; "
                  "treating it as a stalled encoder"));
    }
  }
  if (auto accepted = transform_->process_input(0, sample, 0); !accepted) {
    return std::unexpected(
        mf_setup_error("ProcessInput after METransformNeedInput", accepted.error()));
  }
  if (need_input_credits_ > 0) {
    --need_input_credits_;
  }
  return {};
}

// Takes at most one access unit from the transform. False means a unit was written and more may
// follow; true means the transform has nothing to give until it gets more input. The loop repeats
// only after a format change, and the fourth change in one call ends in an error.
std::expected<bool, MfHotEncoderError> MfHotEncoder::process_output() {
  std::uint32_t stream_changes = 0;
  for (;;) {
    if (stream_changes >= 4) {
      return std::unexpected(
          runtime("Media Foundation repeatedly renegotiated output without producing a sample"));
    }
    mf::OutputDataBuffer buffer;
    // When the transform does not provide samples, the caller must supply one with a buffer large
    // enough for the output. Otherwise the sample stays null and the transform fills it in.
    if (!output_provides_samples_) {
      auto sample = mf::mf_create_sample();
      if (!sample || !*sample) {
        return std::unexpected(windows(sample ? Error{0} : sample.error()));
      }
      auto memory = mf::mf_create_memory_buffer(output_buffer_size_);
      if (!memory || !*memory) {
        return std::unexpected(windows(memory ? Error{0} : memory.error()));
      }
      (*sample)->add_buffer(*memory);
      buffer.sample = *sample;
    }
    auto produced = transform_->process_output(0, buffer);
    if (!produced) {
      const auto code = produced.error().code;
      if (code == mf::kMfETransformStreamChange) {
        // A stream change withdraws the output type, so it has to be set again before output can
        // continue. The sample ownership and buffer size may change with it and are read again
        // before the retry.
        if (auto set = mf_set_output_type(*transform_, config_); !set) {
          return std::unexpected(set.error());
        }
        auto info = transform_->get_output_stream_info(0);
        if (!info) {
          return std::unexpected(windows(info.error()));
        }
        output_provides_samples_ = (info->flags & (mf::kOutputStreamProvidesSamples |
                                                   mf::kOutputStreamCanProvideSamples)) != 0;
        output_buffer_size_ = stream_buffer_size(info->size);
        ++stream_changes;
        continue;
      }
      if (code == mf::kMfETransformNeedMoreInput) {
        return true;
      }
      return std::unexpected(windows(produced.error()));
    }
    if (!buffer.sample) {
      return std::unexpected(runtime("Media Foundation reported output without a sample"));
    }
    auto contiguous = buffer.sample->convert_to_contiguous_buffer();
    if (!contiguous) {
      return std::unexpected(windows(contiguous.error()));
    }
    auto locked = (*contiguous)->lock();
    if (!locked) {
      return std::unexpected(windows(locked.error()));
    }
    // Copies the bytes because the locked pointer is valid only until the unlock, and because
    // parameter sets may have to be put in front of them below.
    std::vector<std::uint8_t> bytes(locked->data, locked->data + locked->current_length);
    if (auto unlocked = (*contiguous)->unlock(); !unlocked) {
      return std::unexpected(windows(unlocked.error()));
    }
    if (bytes.empty()) {
      return std::unexpected(runtime("Media Foundation returned an empty output sample"));
    }
    bytes = to_annex_b(bytes);

    if (segment_frame_times_.empty()) {
      // A segment must decode on its own: its first access unit carries the
      // parameter sets, borrowed from the cache when the encoder sent them
      // only once.
      cache_parameter_sets(bytes);
      const bool has_own = bytes.size() >= 3 && contains_start_code(bytes) &&
                           !extract_parameter_sets(config_.codec, bytes).empty();
      // A unit that brings its own parameter sets stays unchanged, and one without them gets the
      // cached sets in front. With neither, the check below fails for missing sets. That check
      // runs before the sink is touched, so a segment with a bad start writes nothing.
      if (!has_own && parameter_sets_) {
        std::vector<std::uint8_t> joined = *parameter_sets_;
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        bytes = std::move(joined);
      }
      if (auto starts =
              check_segment_starts_with_idr(static_cast<std::uint8_t>(config_.codec), bytes);
          !starts) {
        return std::unexpected(
            runtime("Media Foundation segment is not independently decodable: " + starts.error()));
      }
    }
    auto time = buffer.sample->get_sample_time();
    if (!time) {
      return std::unexpected(windows(time.error()));
    }
    if (pending_.empty()) {
      return std::unexpected(
          runtime("Media Foundation emitted an access unit without a submitted input timestamp"));
    }
    // Output must come back in submission order with its time unchanged. If frames 0, 1, 2 went in
    // and the time of frame 2 comes out first, the front of the queue is still frame 0 and the
    // call fails, as the unit would otherwise get the wrong capture time.
    if (*time != pending_.front().sample_time) {
      return std::unexpected(runtime(fmt::format(
          "Media Foundation reordered or retimestamped output: emitted {}, expected submitted {}; "
          "refusing to misassociate segment sidecars",
          *time, pending_.front().sample_time)));
    }
    if (!segment_sink_) {
      return std::unexpected(
          MfHotEncoderError::Io{std::make_error_code(std::errc::bad_file_descriptor)});
    }
    if (auto written = segment_sink_->append(bytes); !written) {
      return std::unexpected(MfHotEncoderError::Io{written.error()});
    }
    // Runs only after the sink has accepted the bytes, so the list gains one time per written
    // access unit, in the same order. A failed append leaves both the list and pending_ untouched.
    segment_frame_times_.push_back(pending_.front().capture_time);
    pending_.pop_front();
    if (emitted_access_units_ != std::numeric_limits<std::uint64_t>::max()) {
      ++emitted_access_units_;
    }
    cache_parameter_sets(bytes);
    return false;
  }
}

// Calls process_output until it reports that more input is needed, writing a unit on each step
// before that. The deadline bounds a transform that would keep delivering without end.
std::expected<void, MfHotEncoderError> MfHotEncoder::harvest_output() {
  const auto until = deadline();
  for (;;) {
    if (timing_.clock->now_steady() >= until) {
      return std::unexpected(
          runtime("Media Foundation output did not quiesce before deadline while harvesting "
                  "synchronous encoder output"));
    }
    auto step = process_output();
    if (!step) {
      return std::unexpected(step.error());
    }
    if (*step) {
      return {};
    }
  }
}

void MfHotEncoder::cache_parameter_sets(Bytes bytes) {
  // The first sets found are kept, and this method does not replace them. Units without a start
  // code or under three bytes are passed over.
  if (parameter_sets_ || bytes.size() < 3 || !contains_start_code(bytes)) {
    return;
  }
  auto found = extract_parameter_sets(config_.codec, bytes);
  if (!found.empty()) {
    parameter_sets_ = std::move(found);
  }
}

std::expected<std::shared_ptr<mf::Sample>, MfHotEncoderError> MfHotEncoder::acquire_input_surface(
    const d3d11::Texture2D& texture, std::int64_t sample_time) {
  const auto until = deadline();
  std::shared_ptr<mf::Sample> sample;
  for (;;) {
    auto allocated = sample_allocator_->allocate_sample();
    if (allocated) {
      sample = std::move(*allocated);
      break;
    }
    // An empty pool is the one failure worth retrying: the transform still holds the surfaces, and
    // collecting its output can let it release some. Other allocator errors return at once.
    if (allocated.error().code != mf::kMfESampleAllocatorEmpty) {
      return std::unexpected(windows(allocated.error()));
    }
    if (timing_.clock->now_steady() >= until) {
      return std::unexpected(
          runtime("Media Foundation retained all 16 input surfaces past the input deadline"));
    }
    if (auto collected = collect_output(); !collected) {
      return std::unexpected(collected.error());
    }
    pause();
  }
  if (!sample) {
    return std::unexpected(windows(Error{0}));
  }
  auto buffer = sample->get_buffer_by_index(0);
  if (!buffer || !*buffer) {
    return std::unexpected(windows(buffer ? Error{0} : buffer.error()));
  }
  auto dxgi = (*buffer)->query_dxgi_buffer();
  if (!dxgi || !*dxgi) {
    return std::unexpected(windows(dxgi ? Error{0} : dxgi.error()));
  }
  auto surface = (*dxgi)->get_resource();
  if (!surface || !*surface) {
    return std::unexpected(windows(surface ? Error{0} : surface.error()));
  }
  auto context = texture.device()->immediate_context();
  // Copies on the GPU, without a trip through system memory. The target subresource comes from the
  // buffer, because an allocator may hand out slices of one texture array, and writing to index 0
  // could hit another sample's slice.
  if (auto copied = context->copy_subresource_region(**surface, (*dxgi)->subresource_index(), 0, 0,
                                                     0, texture, 0, std::nullopt);
      !copied) {
    return std::unexpected(windows(copied.error()));
  }
  // Must carry the same value that encode_frame puts into pending_, since process_output compares
  // the two.
  sample->set_sample_time(sample_time);
  sample->set_sample_duration(mf_frame_duration(config_.frame_rate));
  return sample;
}

std::expected<std::shared_ptr<mf::Sample>, MfHotEncoderError>
MfHotEncoder::upload_system_memory_nv12(const d3d11::Texture2D& texture, std::int64_t sample_time) {
  auto device = texture.device();
  auto context = device->immediate_context();
  const auto& desc = texture.desc();
  // Created for the first frame and reused afterwards, which works because encode_frame admits
  // only textures of the configured size and format. A staging texture cannot have bind flags, so
  // those of the source are cleared, and CPU read access is added for the map below.
  if (!staging_texture_) {
    d3d11::Texture2DDesc staging = desc;
    staging.usage = d3d11::kUsageStaging;
    staging.bind_flags = 0;
    staging.cpu_access_flags = d3d11::kCpuAccessRead;
    staging.misc_flags = 0;
    auto made = device->create_texture2d(staging);
    if (!made) {
      return std::unexpected(windows(made.error()));
    }
    if (!*made) {
      return std::unexpected(
          runtime("CreateTexture2D returned null system-memory staging texture"));
    }
    staging_texture_ = std::move(*made);
  }
  // Three halves of width x height must still fit 32 bits.
  const std::uint64_t pixels = std::uint64_t{desc.width} * desc.height;
  // The largest accepted count, 1,431,655,765, gives 4,294,967,295 when tripled, the highest
  // 32-bit value, and a length of 2,147,483,647 bytes. A 1920x1080 frame has 2,073,600 pixels and
  // takes 3,110,400 bytes.
  if (pixels >= 1'431'655'766) {
    return std::unexpected(runtime("NV12 frame exceeds buffer size"));
  }
  const auto length = static_cast<std::uint32_t>(pixels * 3 / 2);
  auto sample = mf::mf_create_sample();
  if (!sample || !*sample) {
    return std::unexpected(windows(sample ? Error{0} : sample.error()));
  }
  auto memory = mf::mf_create_memory_buffer(length);
  if (!memory || !*memory) {
    return std::unexpected(windows(memory ? Error{0} : memory.error()));
  }
  auto locked = (*memory)->lock();
  if (!locked) {
    return std::unexpected(windows(locked.error()));
  }
  // The CPU cannot read the source texture directly, so it goes through the staging copy. Mapping
  // without flags then waits until the GPU has finished that copy. Both failure paths unlock the
  // memory buffer before they return.
  if (auto copied = context->copy_resource(*staging_texture_, texture); !copied) {
    (void)(*memory)->unlock();
    return std::unexpected(windows(copied.error()));
  }
  auto mapped = context->map(*staging_texture_, 0, d3d11::MapType::Read, 0);
  if (!mapped) {
    (void)(*memory)->unlock();
    return std::unexpected(windows(mapped.error()));
  }
  // Luma rows, then the interleaved chroma rows, packed `width` apart.
  const std::uint32_t rows = desc.height + desc.height / 2;
  // The driver may pad its rows, so source and target advance by different steps and only `width`
  // bytes are copied per row. At 1920x1080 there are 1080 + 540 = 1620 rows, and chroma starts at
  // byte 2,073,600 of the buffer.
  for (std::uint32_t row = 0; row < rows; ++row) {
    std::memcpy(locked->data + std::size_t{row} * desc.width,
                mapped->data + std::size_t{row} * mapped->row_pitch, desc.width);
  }
  context->unmap(*staging_texture_, 0);
  if (auto unlocked = (*memory)->unlock(); !unlocked) {
    return std::unexpected(windows(unlocked.error()));
  }
  // A new memory buffer reports a current length of 0 whatever was written into it, so without
  // this the transform would see an empty frame.
  if (auto set = (*memory)->set_current_length(length); !set) {
    return std::unexpected(windows(set.error()));
  }
  (*sample)->add_buffer(*memory);
  (*sample)->set_sample_time(sample_time);
  (*sample)->set_sample_duration(mf_frame_duration(config_.frame_rate));
  return *sample;
}

// Makes the transform give out the frames it still holds, and succeeds only when each accepted
// frame has come back as an access unit. One deadline covers the whole wait. It does not send the
// end-of-stream message; notify_end_of_stream does that separately.
std::expected<void, MfHotEncoderError> MfHotEncoder::drain() {
  // The state is reset before the command is sent: a completion flag left from an earlier drain
  // would end the wait at once, and old credits no longer hold once draining starts.
  drain_complete_ = false;
  draining_ = true;
  need_input_credits_ = 0;
  if (auto sent = transform_->process_message(mf::Message::CommandDrain); !sent) {
    return std::unexpected(windows(sent.error()));
  }
  const auto until = deadline();
  if (!event_generator_) {
    for (;;) {
      if (timing_.clock->now_steady() >= until) {
        return std::unexpected(
            runtime("Media Foundation output did not quiesce before deadline while draining "
                    "synchronous encoder output"));
      }
      auto step = process_output();
      if (!step) {
        return std::unexpected(step.error());
      }
      if (*step) {
        break;
      }
    }
  } else {
    // Output events are handled inside wait_for_event, so the remaining units are written while
    // this loop waits for the completion event.
    while (!drain_complete_) {
      auto handled = wait_for_event(until);
      if (!handled) {
        return std::unexpected(handled.error());
      }
      if (!*handled) {
        return std::unexpected(runtime(
            "Media Foundation drain timed out before completion; refusing partial finalization"));
      }
    }
  }
  // The transform's word that it is done is not enough. Entries left here are frames without an
  // access unit, and accepting them would leave a segment short of frames that were submitted.
  if (!pending_.empty()) {
    return std::unexpected(runtime(fmt::format(
        "Media Foundation drain left {} accepted frames without emitted access units; refusing "
        "partial finalization",
        pending_.size())));
  }
  draining_ = false;
  return {};
}

std::expected<void, MfHotEncoderError> MfHotEncoder::notify_end_of_stream() {
  // Sends the message and nothing more: it collects no output, so frames still inside the
  // transform have to be drained beforehand.
  if (auto sent = transform_->process_message(mf::Message::NotifyEndOfStream); !sent) {
    return std::unexpected(windows(sent.error()));
  }
  return {};
}

SegmentCodecInfo MfHotEncoder::segment_codec_info() const {
  // The container and extension follow from the codec, while the encoder label is replaced by the
  // chosen candidate's label and the codec name.
  SegmentCodecInfo info = mf_segment_codec_info(config_.codec);
  info.encoder_label = fmt::format("{} {}", label_, mf_codec_name(config_.codec));
  return info;
}

std::vector<std::int64_t> MfHotEncoder::take_segment_frame_times() {
  // Leaves the list empty, which makes process_output treat the next access unit as the start of a
  // segment and demand an IDR. Take the times only once the segment's output is complete; a late
  // unit would otherwise be checked as a new start.
  return std::exchange(segment_frame_times_, {});
}

}  // namespace torvex::adapters::recording::native_encoder
