/*
 * Cuts Annex-B bytes into NAL units and classifies them by type. One scanner passes views of the
 * input to a callback; the parameter-set checks and the segment check are callbacks on it that end
 * the scan once their answer is settled. The segment check first tests for parameter sets, then
 * scans again for the first picture slice. The two collect methods work on a single unit that has
 * already been cut, and keep a copy of it.
 */
#include "app/src/adapters/recording/native_encoder/annexb.h"

namespace torvex::adapters::recording::native_encoder {
namespace {

constexpr unsigned kH264Sps = 7;
constexpr unsigned kH264Pps = 8;
constexpr unsigned kH264Idr = 5;
constexpr unsigned kHevcVps = 32;
constexpr unsigned kHevcSps = 33;
constexpr unsigned kHevcPps = 34;
constexpr unsigned kHevcIdrWRadl = 19;
constexpr unsigned kHevcIdrNLp = 20;

// H.264 stores the type in the low five bits of the first byte, so 0x67 gives 7. HEVC stores it in
// the six bits above the lowest one, so 0x40 gives 32. Both read nal[0], so the unit must not be
// empty.
unsigned h264_type(Bytes nal) { return nal[0] & 0x1Fu; }
unsigned hevc_type(Bytes nal) { return (nal[0] >> 1) & 0x3Fu; }

// Length of the start code at `i` (3 or 4), or 0. The three-byte form is
// tested first.
std::size_t start_code_at(Bytes bytes, std::size_t i) {
  std::size_t n = bytes.size();
  if (i + 3 <= n && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
    return 3;
  }
  if (i + 4 <= n && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
    return 4;
  }
  return 0;
}

// Calls visit for each classifiable unit: HEVC units of one byte carry no
// full header and are skipped.
void for_each_classified(std::uint8_t codec_family, Bytes bytes,
                         const std::function<bool(Bytes)>& visit) {
  for_each_nal_unit(bytes, [&](Bytes nal) {
    if (codec_family == 2 && nal.size() < 2) {
      return true;
    }
    return visit(nal);
  });
}

}  // namespace

void for_each_nal_unit(Bytes bytes, const std::function<bool(Bytes)>& visit) {
  const std::size_t n = bytes.size();
  if (n < 3) {
    return;
  }
  // Find the first start code; anything before it is not part of a unit.
  std::size_t i = 0;
  std::size_t code = 0;
  while (i + 3 <= n && (code = start_code_at(bytes, i)) == 0) {
    ++i;
  }
  if (code == 0) {
    return;
  }
  std::size_t begin = i + code;
  // For 00 00 01 67 AA 00 00 00 01 68, begin is 3 and the scan stops at 5 on a four-byte code,
  // giving the unit 67 AA. Begin then moves to 9, too near the end for another code, so the last
  // unit is 68.
  while (begin <= n) {
    std::size_t end = begin;
    std::size_t next_code = 0;
    while (end + 3 <= n && (next_code = start_code_at(bytes, end)) == 0) {
      ++end;
    }
    if (next_code == 0) {
      end = n;
    }
    std::size_t last = end;
    while (last > begin && bytes[last - 1] == 0) {
      --last;
    }
    if (last > begin && !visit(bytes.subspan(begin, last - begin))) {
      return;
    }
    if (next_code == 0) {
      return;
    }
    begin = end + next_code;
  }
}

std::vector<Bytes> split_nal_units(Bytes bytes) {
  std::vector<Bytes> units;
  // The units are views into `bytes`, so the caller's buffer must outlive the returned vector.
  for_each_nal_unit(bytes, [&](Bytes nal) {
    units.push_back(nal);
    return true;
  });
  return units;
}

bool h264_has_parameter_sets(Bytes bytes) {
  bool sps = false;
  bool pps = false;
  for_each_nal_unit(bytes, [&](Bytes nal) {
    sps = sps || h264_type(nal) == kH264Sps;
    pps = pps || h264_type(nal) == kH264Pps;
    return !(sps && pps);
  });
  return sps && pps;
}

bool hevc_has_parameter_sets(Bytes bytes) {
  bool vps = false;
  bool sps = false;
  bool pps = false;
  for_each_classified(2, bytes, [&](Bytes nal) {
    unsigned type = hevc_type(nal);
    vps = vps || type == kHevcVps;
    sps = sps || type == kHevcSps;
    pps = pps || type == kHevcPps;
    return !(vps && sps && pps);
  });
  return vps && sps && pps;
}

std::expected<void, std::string> check_segment_starts_with_idr(std::uint8_t codec, Bytes bytes) {
  const bool h264 = codec == 0 || codec == 1;
  const bool hevc = codec == 2;
  if ((!h264 && !hevc) || (h264 && !h264_has_parameter_sets(bytes)) ||
      (hevc && !hevc_has_parameter_sets(bytes))) {
    return std::unexpected(std::string(kMissingParameterSets));
  }
  // The first slice decides: units such as SEI or delimiters leave this unset and the scan goes
  // on. A stream without a slice ends unset and fails like one that starts with a non-IDR slice.
  std::optional<bool> first_is_idr;
  for_each_classified(hevc ? 2 : 1, bytes, [&](Bytes nal) {
    if (h264) {
      unsigned type = h264_type(nal);
      if (type >= 1 && type <= 5) {
        first_is_idr = type == kH264Idr;
      }
    } else {
      unsigned type = hevc_type(nal);
      if (type < 32) {
        first_is_idr = type == kHevcIdrWRadl || type == kHevcIdrNLp;
      }
    }
    return !first_is_idr.has_value();
  });
  if (!first_is_idr.value_or(false)) {
    return std::unexpected(std::string(kFirstAccessUnitNotIdr));
  }
  return {};
}

void H264ParameterSets::collect(Bytes nal) {
  if (nal.empty()) {
    return;
  }
  unsigned type = h264_type(nal);
  if (type == kH264Sps) {
    // A later set of the same type replaces the earlier one, and the copy has no start code.
    sps.emplace(nal.begin(), nal.end());
    found = true;
  } else if (type == kH264Pps) {
    pps.emplace(nal.begin(), nal.end());
    found = true;
  }
}

void HevcParameterSets::collect(Bytes nal) {
  if (nal.size() < 2) {
    return;
  }
  switch (hevc_type(nal)) {
    case kHevcVps:
      vps.emplace(nal.begin(), nal.end());
      found = true;
      break;
    case kHevcSps:
      sps.emplace(nal.begin(), nal.end());
      found = true;
      break;
    case kHevcPps:
      pps.emplace(nal.begin(), nal.end());
      found = true;
      break;
    default:
      break;
  }
}

}  // namespace torvex::adapters::recording::native_encoder
