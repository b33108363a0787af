/*
 * Formats a duration as compact unit text, with AppendScaled doing the fixed-point division for
 * every unit.
 */
#include "base/duration_text.h"

#include <cstdint>

namespace base {

namespace {

// Appends value / 10^digits as "<integer>[.<fraction without trailing zeros>]".
void AppendScaled(std::string& out, std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i)
    scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0)
    return;
  int width = digits;
  // Trailing zeros are stripped and the width shrinks with them: 1500 with 3 digits leaves
  // fraction 5 and gives "1.5".
  while (fraction % 10 == 0) {
    fraction /= 10;
    --width;
  }
  std::string text = std::to_string(fraction);
  out += '.';
  // Leading zeros are restored up to the remaining width: 1005 with 3 digits gives "1.005".
  out.append(static_cast<std::size_t>(width) - text.size(), '0');
  out += text;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0)
    return "0s";
  std::string out;
  // Unsigned magnitude: the most negative count has no positive counterpart.
  std::uint64_t ns = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out += '-';
    // Two's-complement negation in unsigned arithmetic turns INT64_MIN into 2^63 without overflow.
    ns = ~ns + 1;
  }
  constexpr std::uint64_t kMicro = 1000;
  constexpr std::uint64_t kMilli = 1000 * kMicro;
  constexpr std::uint64_t kSecond = 1000 * kMilli;
  if (ns < kMicro) {
    AppendScaled(out, ns, 0);
    out += "ns";
  } else if (ns < kMilli) {
    AppendScaled(out, ns, 3);
    out += "\u00b5s";
  } else if (ns < kSecond) {
    AppendScaled(out, ns, 6);
    out += "ms";
  } else {
    const std::uint64_t seconds = ns / kSecond;
    const std::uint64_t minutes = seconds / 60;
    const std::uint64_t hours = minutes / 60;
    if (hours > 0)
      out += std::to_string(hours) + "h";
    // Any hour count means minutes > 0, so "0m" is still written: 3600s gives "1h0m0s".
    if (minutes > 0)
      out += std::to_string(minutes % 60) + "m";
    // 90.5s gives "1m" and then 30.5 seconds, so "1m30.5s".
    AppendScaled(out, (seconds % 60) * kSecond + ns % kSecond, 9);
    out += 's';
  }
  return out;
}

}  // namespace base
