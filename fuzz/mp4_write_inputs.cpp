// Untrusted bytes through the MP4 writers' parsers: the Annex-B assembler
// (both codecs), the SPS colour rewrite, the top-level box scan and the
// chunk-offset patch walk. None may read out of bounds, and a rewritten SPS
// must read back as already signalling SDR colour.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "app/src/adapters/recording/muxer/annexb.h"
#include "app/src/adapters/recording/muxer/bitstream.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/faststart.h"
#include "app/src/adapters/recording/muxer/hevc_sps.h"

namespace muxer = torvex::adapters::recording::muxer;

namespace {

void assemble(muxer::VideoCodec codec, const muxer::SharedBytes& store) {
  const std::uint8_t* begin = store->data();
  const std::uint8_t* end = begin + store->size();
  std::size_t units = 0;
  muxer::AccessUnitAssembler assembler(codec, true, [&](muxer::AccessUnit&& au) {
    for (const auto& nal : au.nal_units) {
      auto bytes = nal.bytes();
      const bool inside = bytes.data() >= begin && bytes.data() + bytes.size() <= end;
      // Stored parameter sets and detached units own their bytes.
      if (!inside && nal.store->size() != nal.size) std::abort();
    }
    ++units;
    return muxer::MuxResult<void>{};
  });
  for (auto range : muxer::split_nal_units(*store)) {
    if (range.offset + range.size > store->size()) std::abort();
    if (!assembler.feed(store, range)) return;
  }
  assembler.detach();
  (void)assembler.finish();
  if (assembler.access_unit_count() != units) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto store = std::make_shared<const muxer::Bytes>(input.begin(), input.end());
  assemble(muxer::VideoCodec::H264, store);
  assemble(muxer::VideoCodec::Hevc, store);

  if (auto sdr = muxer::signal_sdr_color_in_sps(input)) {
    auto again = muxer::signal_sdr_color_in_sps(*sdr);
    if (!again || *again != *sdr) std::abort();
  }

  muxer::MemorySource source(input);
  if (auto boxes = muxer::scan_top_level_boxes(source, size)) {
    std::uint64_t end = 0;
    for (const auto& box : *boxes) {
      if (box.offset != end || box.size < 8 || box.offset + box.size > size) std::abort();
      end = box.offset + box.size;
    }
  }

  if (size >= 8) {
    std::uint64_t delta = 0;
    std::memcpy(&delta, data, 8);
    std::vector<std::uint8_t> moov(input.begin() + 8, input.end());
    (void)muxer::patch_chunk_offsets(moov, delta % (1ull << 33));
  }
  return 0;
}
