#pragma once
// Shortest round-trip decimal forms of floating-point numbers, laid out as
// the records need them: a whole value keeps ".0" (-60.0), very small or very
// large magnitudes use an exponent (1e-7, 1.5e13).

#include <cstddef>
#include <string>

namespace torvex::json {

/// Appends the form of a finite f32; non-finite values are the caller's job.
void append_f32(std::string& out, float value);
/// Appends the form of a finite f64.
void append_f64(std::string& out, double value);

std::string format_f32(float value);
std::string format_f64(double value);

}  // namespace torvex::json
