// process_liveness.cpp: liveness through kill(pid, 0), start times from /proc.
#include "internal/winlayer/process_liveness.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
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

// Fields 3 (state), 5 (process group) and 22 (start time in clock ticks
// after boot) of /proc/<pid>/stat. The command name (field 2) is in
// parentheses and may itself contain blanks and parentheses, so fields are
// counted after the last ')'.
struct StatFields {
  char state = 0;
  int pgrp = 0;
  uint64_t start_ticks = 0;
};

std::optional<StatFields> Stat(int pid) {
  auto text = Slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::string field;
  StatFields out;
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return std::nullopt;
    if (n == 3) out.state = field.empty() ? 0 : field[0];
    if (n == 5) {
      auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), out.pgrp);
      if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
    }
  }
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), out.start_ticks);
  if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
  return out;
}

std::optional<uint64_t> StartTicks(int pid) {
  std::optional<StatFields> f = Stat(pid);
  if (!f) return std::nullopt;
  return f->start_ticks;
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

std::optional<uint64_t> ProcessStartTicks(int pid) {
  if (pid <= 0) return std::nullopt;
  return StartTicks(pid);
}

bool ProcessGroupMayLive(int pgid, uint64_t start_ticks) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  // The group exists for the kernel, which counts zombies too: an orphaned
  // member that nobody reaps (a container's first process may never reap)
  // would keep it alive for good. So the members are read one by one.
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return true;
  bool member = false;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || p != name.data() + name.size()) continue;
    std::optional<StatFields> f = Stat(pid);
    if (!f || f->pgrp != pgid || f->state == 'Z' || f->state == 'X') continue;
    // A leader that started at another moment is a newer process that made
    // a group of its own under the reused identifier.
    if (pid == pgid && f->start_ticks != start_ticks) return false;
    member = true;
  }
  return member;
}

}  // namespace tavrel::winlayer
