// measure_support.hpp: what the measuring programs print beside their
// figures: the median of their samples, the machine's load, and whether
// the build's sanitizers make the figures meaningless.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::testing {

// The median of the samples: the mean of the two middle ones for an even
// count, 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The three load averages of /proc/loadavg, or "?".
inline std::string LoadAverage() {
  const std::string text = ReadFile("/proc/loadavg");
  const std::vector<std::string_view> f = base::SplitAt(text, " ");
  return f.size() >= 3 ? std::string(f[0]) + " " + std::string(f[1]) + " " + std::string(f[2]) : "?";
}

// Whether this program was built with AddressSanitizer or ThreadSanitizer.
constexpr bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace tavrel::testing
