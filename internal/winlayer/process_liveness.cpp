// process_liveness.cpp: liveness through kill(pid, 0), start times from /proc.
#include "internal/winlayer/process_liveness.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>
#include <unistd.h>

#include "pkg/base/atomic_file.hpp"

namespace tavrel::winlayer {
namespace {

// Close-on-exec, unlike a stream: a helper started by another thread while
// the file is open must not inherit it.
std::optional<std::string> Slurp(const std::string& path) {
  auto text = base::ReadFilePrefix(path, SIZE_MAX);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<int64_t> BootTimeSeconds() {
  auto text = Slurp("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    int64_t v = 0;
    const char* b = line.data() + 6;
    const char* e = line.data() + line.size();
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p == b) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Field 22 of /proc/<pid>/stat: start time in clock ticks after boot. The
// command name (field 2) is in parentheses and may itself contain blanks and
// parentheses, so fields are counted after the last ')'.
std::optional<uint64_t> StartTicks(int pid) {
  auto text = Slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::string field;
  // The first field after ')' is field 3 (state).
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
  return v;
}

}  // namespace

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

std::optional<base::Clock::WallTime> ProcessStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  auto ticks = StartTicks(pid);
  auto boot = BootTimeSeconds();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hz <= 0) return std::nullopt;
  using std::chrono::nanoseconds;
  auto since_boot = nanoseconds(static_cast<int64_t>(*ticks / static_cast<uint64_t>(hz)) * 1'000'000'000 +
                                static_cast<int64_t>(*ticks % static_cast<uint64_t>(hz)) * 1'000'000'000 / hz);
  return base::Clock::WallTime(std::chrono::seconds(*boot)) + since_boot;
}

}  // namespace tavrel::winlayer
