// torvex-records: reads and writes the records' JSON forms from the command
// line, so their exact texts can be checked by hand and by tests.
//
//   read <Type> [--value] [--pretty]   stdin -> the record's written form
//   write-f32 <x>...                  the f32 forms of the numbers
//   defaults <Type> [--pretty]        the type's default value
//   list                              the registered type names
//
// Read failures go to stderr with exit status 1; usage errors exit with 2.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "app/src/records/registry.h"
#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"

namespace {

using torvex::records::RecordEntry;

constexpr std::string_view kUsage =
    "usage: torvex-records read <Type> [--value] [--pretty]\n"
    "       torvex-records write-f32 <x>...\n"
    "       torvex-records defaults <Type> [--pretty]\n"
    "       torvex-records list\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

int print_result(const torvex::json::Result<std::string>& r, bool newline = true) {
  if (!r) {
    std::cerr << r.error() << '\n';
    return 1;
  }
  std::cout << *r;
  if (newline) std::cout << '\n';
  return 0;
}

const RecordEntry* lookup(std::string_view name) {
  const RecordEntry* e = torvex::records::registry().find(name);
  if (e == nullptr) std::cerr << "unknown record type: " << name << '\n';
  return e;
}

struct Flags {
  bool value = false;
  bool pretty = false;
  bool ok = true;
};

Flags parse_flags(std::span<char*> args, bool allow_value) {
  Flags f;
  for (std::string_view a : args) {
    if (a == "--pretty") {
      f.pretty = true;
    } else if (a == "--value" && allow_value) {
      f.value = true;
    } else {
      f.ok = false;
    }
  }
  return f;
}

int cmd_read(std::span<char*> args) {
  if (args.empty()) return usage();
  const Flags flags = parse_flags(args.subspan(1), true);
  if (!flags.ok) return usage();
  const RecordEntry* entry = lookup(args[0]);
  if (entry == nullptr) return 2;
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  const auto style = flags.pretty ? torvex::json::Style::Indented : torvex::json::Style::Compact;
  if (!flags.value) return print_result(entry->read_text(input, style));
  auto parsed = torvex::json::parse(input);
  if (!parsed) return print_result(std::unexpected(parsed.error()));
  return print_result(entry->read_value(*parsed, style));
}

int cmd_write_f32(std::span<char*> args) {
  if (args.empty()) return usage();
  std::string line;
  for (std::string_view a : args) {
    float v = 0;
    const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    if (ec != std::errc() || end != a.data() + a.size()) {
      std::cerr << "not an f32: " << a << '\n';
      return 1;
    }
    if (!line.empty()) line.push_back(' ');
    line += *torvex::json::to_text(v);
  }
  std::cout << line << '\n';
  return 0;
}

int cmd_defaults(std::span<char*> args) {
  if (args.empty()) return usage();
  const Flags flags = parse_flags(args.subspan(1), false);
  if (!flags.ok) return usage();
  const RecordEntry* entry = lookup(args[0]);
  if (entry == nullptr) return 2;
  if (!entry->defaults) {
    std::cerr << "no defaults for " << args[0] << '\n';
    return 1;
  }
  // No trailing newline: the output compares byte for byte with the stored settings file.
  return print_result(
      entry->defaults(flags.pretty ? torvex::json::Style::Indented : torvex::json::Style::Compact),
      false);
}

int cmd_list() {
  for (const auto& name : torvex::records::registry().names()) std::cout << name << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  torvex::records::register_all_records();
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  const std::span<char*> rest(argv + 2, static_cast<std::size_t>(argc - 2));
  if (cmd == "read") return cmd_read(rest);
  if (cmd == "write-f32") return cmd_write_f32(rest);
  if (cmd == "defaults") return cmd_defaults(rest);
  if (cmd == "list" && rest.empty()) return cmd_list();
  return usage();
}
