// sample_linux.cpp: one memory sample from /proc and the C library's
// allocator.
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/memoryguard/memoryguard.hpp"

namespace tavrel::memoryguard {
namespace {

using base::Result;

// /proc files are small; the cap only guards against a stand-in gone wrong.
constexpr size_t kMaxProcFileBytes = 1 << 20;

// The number of the line "<key>: <number>[ kB]" of a /proc status text, in
// the line's own unit; nullopt when no line has the key or its value is not
// a number.
std::optional<uint64_t> Field(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A "kB" field in bytes.
Result<uint64_t> KibField(std::string_view text, std::string_view key, const std::filesystem::path& file) {
  auto kib = Field(text, key);
  if (!kib) return base::Fail(base::Errorf("%s has no %s value", file.string(), key));
  if (*kib > UINT64_MAX / 1024) return base::Fail(base::Errorf("%s: %s is out of range", file.string(), key));
  return *kib * 1024;
}

Result<Sample> MachineMemory(const std::filesystem::path& proc_root) {
  const auto file = proc_root / "meminfo";
  const std::string text = TAVREL_TRY(base::ReadFileLimited(file, kMaxProcFileBytes));
  Sample s;
  s.TotalBytes = TAVREL_TRY(KibField(text, "MemTotal", file));
  s.AvailableBytes = TAVREL_TRY(KibField(text, "MemAvailable", file));
  return s;
}

Result<Sample> ProcessMemory(const std::filesystem::path& proc_root, Sample s) {
  const auto rollup = proc_root / "self" / "smaps_rollup";
  const std::string maps = TAVREL_TRY(base::ReadFileLimited(rollup, kMaxProcFileBytes));
  const uint64_t anonymous = TAVREL_TRY(KibField(maps, "Anonymous", rollup));
  const uint64_t swapped = TAVREL_TRY(KibField(maps, "Swap", rollup));
  s.PrivateBytes = anonymous + swapped;

  const auto status = proc_root / "self" / "status";
  const std::string text = TAVREL_TRY(base::ReadFileLimited(status, kMaxProcFileBytes));
  auto threads = Field(text, "Threads");
  if (!threads) return base::Fail(base::Errorf("%s has no Threads value", status.string()));
  s.TaskCount = *threads < 1 ? 1 : static_cast<int64_t>(std::min<uint64_t>(*threads, INT64_MAX));
  return s;
}

}  // namespace

Result<Sample> ReadSampleFrom(const std::filesystem::path& proc_root) {
  auto machine = MachineMemory(proc_root);
  if (!machine) return base::Fail(base::Errorf("memory status: %w", machine.error()));
  auto process = ProcessMemory(proc_root, *machine);
  if (!process) return base::Fail(base::Errorf("process memory: %w", process.error()));
  const struct mallinfo2 heap = ::mallinfo2();
  process->HeapBytes = heap.uordblks + heap.hblkhd;
  return *process;
}

Result<Sample> ReadSample() { return ReadSampleFrom("/proc"); }

void ReleaseFreeHeap() { ::malloc_trim(0); }

void KeepHeapSmall() {
  // Left to itself the allocator gives every thread that allocates an arena
  // of its own (up to eight per core) and raises its thresholds after each
  // large block it frees, up to tens of MiB: the daemon's scanners and
  // workers, each making large transient copies now and then (a manifest, a
  // command's output), then keep every arena's high-water mark resident
  // although their live data is a fraction of it. Setting a threshold
  // explicitly also stops that adjustment.
  constexpr int kArenas = 2;
  constexpr int kLargeBlock = 128 * 1024;
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

}  // namespace tavrel::memoryguard
