// Feeds arbitrary bytes to the JSON text reader. Whatever parses must write
// and re-read to the same text in both styles; records and time tuples that
// read must survive their own round trip, and the value reader must accept
// whatever the text reader accepted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/enum_codec.h"
#include "core/src/json/record.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/time_tuple.h"
#include "core/src/json/uuid_codec.h"
#include "core/src/json/writer.h"

namespace fz {

enum class Shade : std::uint8_t { Dark, Light, System };

struct Item {
  std::string label;
  std::int16_t level = 0;
};

struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  Shade shade = Shade::Dark;
  std::vector<Item> items;
  bool flag = false;
  float gain = 0;
  std::optional<torvex::json::TimeTuple> at;
  std::optional<torvex::base::Uuid> id;
  std::map<std::string, double> extra;
  std::filesystem::path path;
  std::uint64_t big = 0;
};

}  // namespace fz

namespace torvex::json {

template <>
struct EnumDesc<fz::Shade> {
  static constexpr std::array<std::string_view, 3> texts{"dark", "light", "system"};
};
template <>
struct RecordDesc<fz::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields =
      std::make_tuple(required("label", &fz::Item::label), defaulted("level", &fz::Item::level));
};
template <>
struct RecordDesc<fz::Probe> {
  using P = fz::Probe;
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields =
      std::make_tuple(required("name", &P::name),
                      defaulted(
                          "count", &P::count, +[] { return 7u; }),
                      optional("note", &P::note), required("shade", &P::shade).with_alias("colour"),
                      defaulted("items", &P::items), defaulted("flag", &P::flag),
                      defaulted(
                          "gain", &P::gain, +[] { return 1.5f; })
                          .accept_null(),
                      optional("at", &P::at), optional("id", &P::id), defaulted("extra", &P::extra),
                      defaulted("path", &P::path), defaulted("big", &P::big));
};

}  // namespace torvex::json

namespace {

namespace json = torvex::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// A type read from text writes a text that reads back to the same text.
template <typename T>
void round_trip_text(std::string_view text, const json::Value* parsed) {
  auto first = json::from_text<T>(text);
  // Whatever reads as a T is well-formed JSON.
  if (first) check(parsed != nullptr);
  if (parsed != nullptr) {
    auto from_value = json::from_value<T>(*parsed);
    // Text is the stricter reader (duplicates, enum shapes), never the laxer.
    if (first) {
      check(from_value.has_value());
      check(*json::to_text(*from_value) == *json::to_text(*first));
    }
  }
  if (!first) return;
  for (auto style : {json::Style::Compact, json::Style::Indented}) {
    auto written = json::to_text(*first, style);
    check(written.has_value());
    auto again = json::from_text<T>(*written);
    check(again.has_value());
    check(*json::to_text(*again, style) == *written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (value) {
    for (auto style : {json::Style::Compact, json::Style::Indented}) {
      const std::string written = json::write(*value, style);
      auto reparsed = json::parse(written);
      check(reparsed.has_value());
      check(*reparsed == *value);
      check(json::write(*reparsed, style) == written);
    }
  } else {
    check(value.error().find(" at line ") != std::string::npos);
  }
  const json::Value* parsed = value ? &*value : nullptr;
  round_trip_text<fz::Probe>(text, parsed);
  round_trip_text<json::TimeTuple>(text, parsed);
  round_trip_text<std::vector<fz::Shade>>(text, parsed);
  return 0;
}
