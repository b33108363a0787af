#pragma once

#include <chrono>
#include <string>

namespace base {

// Compact duration text: "0s", "100ms", "1.5s", "30s", "10m0s", "1h0m0s", "-2s". Below one
// second the largest fitting unit of ms, µs and ns is used; from one second on, hours and minutes
// appear once non-zero and seconds carry the fraction without trailing zeros.
std::string DurationText(std::chrono::nanoseconds duration);

}  // namespace base
