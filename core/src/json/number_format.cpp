#include "core/src/json/number_format.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace torvex::json {
namespace {

// Lays out `digits` (no leading zeros) times 10^k. `max_plain` and `min_kk`
// are the thresholds beyond which an exponent is used (13/-6 for f32,
// 16/-5 for f64).
void layout(std::string& out, bool negative, const char* digits, int n, int k, int max_plain,
            int min_kk) {
  if (negative) out.push_back('-');
  const int kk = n + k;  // 10^(kk-1) <= v < 10^kk
  if (k >= 0 && kk <= max_plain) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, n - kk);
  } else if (kk > min_kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

template <typename F>
void append_float(std::string& out, F value, int max_plain, int min_kk) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[40];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;
    std::from_chars(*p == '+' ? p + 1 : p, end, exp);
  }
  if (n == 1 && digits[0] == '0') {
    if (negative) out.push_back('-');
    out.append("0.0");
    return;
  }
  // Scientific d.ddd x 10^exp: as an integer of n digits times 10^k.
  layout(out, negative, digits, n, exp - (n - 1), max_plain, min_kk);
}

}  // namespace

void append_f32(std::string& out, float value) { append_float(out, value, 13, -6); }
void append_f64(std::string& out, double value) { append_float(out, value, 16, -5); }

std::string format_f32(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

std::string format_f64(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}

}  // namespace torvex::json
