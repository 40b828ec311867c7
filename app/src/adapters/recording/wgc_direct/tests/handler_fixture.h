/*
 * Builds a frame handler from a small set of settings and feeds it frames one at a time. Both
 * start functions end in start_with, which turns the settings into a context and creates the
 * handler. It also keeps the settings, because the frames made later take their size from them.
 * Tests move the segment time by hand and read the results from the handler's context or from the
 * segment double.
 */
#pragma once
// A frame handler on the simulated capture machine: the NVENC stand-in and
// the Media Foundation stand-in, the real segment operations or a segment
// double, manual clocks for the segment timing and the encoder's waits, and
// frames with the moving test pattern.

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/adapters/recording/nvenc/tests/nvenc_fixture.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame_handler.h"
#include "app/src/adapters/recording/wgc_direct/segment_files.h"
#include "app/src/adapters/recording/wgc_direct/tests/segment_double.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"

namespace torvex::adapters::recording::wgc_direct::testing {

// An aggregate with usable defaults, so a test names only the fields it changes. Designated
// initialisers must follow the order of declaration.
struct HandlerSetup {
  // Non-zero selects the NVENC label and backend together; 0 selects Media Foundation for both.
  std::uint8_t native_nvenc_first = 0;
  // 1 is disk storage; other values mean memory.
  std::uint8_t storage_kind = 0;
  // Cast to VideoCodecPreference without a range check, so it has to be the number of an existing
  // enumerator.
  std::uint8_t codec = 1;
  std::uint32_t fps = 60;
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  std::uint32_t bitrate = 2'000'000;
  std::uint32_t segment_seconds = 2;
  std::uint32_t retention_seconds = 60;
  std::uint64_t ring_byte_budget = 1ull << 30;
};

class HandlerMachine : public recording::testing::NvencMachine {
 protected:
  void SetUp() override {
    NvencMachine::SetUp();
    // Two separate clocks: advancing clock_ brings a segment to its length without touching the
    // encoder's waits, and an encoder wait does not age the segment.
    clock_ = std::make_shared<platform::clock::ManualClock>();
    encoder_clock_ = std::make_shared<platform::clock::ManualClock>();
    // Sleeping advances encoder_clock_, so the encoder's waits end without real time passing.
    sleeper_ = std::make_shared<platform::clock::AdvancingSleeper>(encoder_clock_);
  }

  void TearDown() override {
    // The handler goes first, while the simulated machine it was built on is still up.
    handler_.reset();
    NvencMachine::TearDown();
  }

  CaptureHandlerContext context(const HandlerSetup& setup) {
    // Each context has its own ring, flags and locks. A test can therefore start again after it
    // has stopped the previous handler or poisoned its locks.
    auto context = CaptureHandlerContext::with_fresh_shared_state();
    context.segments_folder = path("segments");
    context.encoder_label =
        setup.native_nvenc_first ? "NVIDIA NVENC H.264 native D3D11" : "Media Foundation encoder";
    context.source_id = "wgc://monitor/1";
    context.output_width = setup.width;
    context.output_height = setup.height;
    context.bitrate = setup.bitrate;
    context.target_fps = setup.fps;
    context.backend = setup.native_nvenc_first ? records::EncoderBackend::Nvenc
                                               : records::EncoderBackend::MediaFoundation;
    context.storage_mode = setup.storage_kind == 1 ? records::RecordingStorageMode::Disk
                                                   : records::RecordingStorageMode::Ram;
    context.requested_codec = static_cast<records::VideoCodecPreference>(setup.codec);
    context.segment_seconds = setup.segment_seconds;
    context.retention_seconds = setup.retention_seconds;
    context.ring_byte_budget = setup.ring_byte_budget;
    return context;
  }

  /// Builds the handler (and so opens the first segment) on the segment
  /// double.
  void start(const HandlerSetup& setup) {
    // Kept under its own type as well, so that tests can read the recorded calls and finished
    // segments.
    segments_ = std::make_shared<SegmentDouble>();
    start_with(setup, segments_);
  }

  /// Builds the handler on the real segment operations.
  void start_real(const HandlerSetup& setup) {
    files_ = std::make_shared<SegmentFiles>();
    start_with(setup, files_);
  }

  // A failed ASSERT returns from this function only. The calling test goes on with the handler_ it
  // had before, which is null on a first start.
  void start_with(const HandlerSetup& setup, std::shared_ptr<SegmentOperations> operations) {
    setup_ = setup;
    CaptureFrameHandlerOptions options;
    options.clock = clock_;
    options.encoder_timing = {encoder_clock_, sleeper_};
    auto created = CaptureFrameHandler::create(context(setup), std::move(operations), options);
    ASSERT_TRUE(created) << created.error();
    handler_ = std::move(*created);
  }

  /// The ring's segments, oldest first.
  std::vector<RingSegment> ring_segments() {
    // A poisoned lock and an empty ring both give an empty list, so a test that expects no
    // segments cannot tell them apart here.
    auto fields = handler_->context().ring->fields.lock();
    if (!fields || (*fields)->ring.empty()) return {};
    auto all = (*fields)->ring.select_newest(std::numeric_limits<std::uint32_t>::max());
    return all ? all->segments : std::vector<RingSegment>{};
  }

  // The frame borrows device and context as raw pointers from the fixture. With a texture passed
  // in, index has no effect; otherwise it chooses the picture of the test pattern.
  CaptureFrame captured(std::optional<std::int64_t> time, std::uint64_t index = 0,
                        std::shared_ptr<platform::d3d11::Texture2D> texture = nullptr) {
    CaptureFrame f;
    f.capture_time = time;
    f.device = device_.get();
    f.context = context_.get();
    f.texture = texture ? std::move(texture) : frame(setup_.width, setup_.height, index);
    f.texture_desc = f.texture->desc();
    f.content_width = f.texture_desc.width;
    f.content_height = f.texture_desc.height;
    return f;
  }

  /// One frame at `time` (100-ns ticks).
  std::expected<void, CaptureHandlerError> deliver(std::optional<std::int64_t> time,
                                                   std::uint64_t index = 0) {
    // control_ is not renewed by a new start, so a halt raised by one handler stays set for the
    // rest of the test.
    return handler_->on_captured_frame(captured(time, index), control_);
  }

  // Gives nullopt when no failure is recorded and also when the lock is poisoned.
  std::optional<std::string> error_slot() {
    auto fields = handler_->context().ring->fields.lock();
    return fields ? (*fields)->failure : std::nullopt;
  }

  HandlerSetup setup_;
  std::shared_ptr<platform::clock::ManualClock> clock_;
  std::shared_ptr<platform::clock::ManualClock> encoder_clock_;
  std::shared_ptr<platform::clock::AdvancingSleeper> sleeper_;
  std::shared_ptr<SegmentDouble> segments_;
  std::shared_ptr<SegmentFiles> files_;
  std::unique_ptr<CaptureFrameHandler> handler_;
  CaptureControl control_;
};

}  // namespace torvex::adapters::recording::wgc_direct::testing
