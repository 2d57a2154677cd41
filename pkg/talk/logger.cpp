// logger.cpp: line layout, process-wide level and prefix, the serialised write.
#include "pkg/talk/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::talk {

namespace detail {
// Puts together one line per message from time, prefix, level mark, scope, tags and text, then
// writes it under a single lock. Level, descriptor and clock are process-wide atomics, so they can
// change while other threads log, whereas the prefix is a plain string filled in only at start-up.
// The environment is read during static initialisation; the atomics are constant-initialised, so
// they hold usable values before that. WriteLine does not test the level itself: Logger::Log does
// so first.
constinit std::atomic<int> gLevel{static_cast<int>(Level::kInfo)};
}  // namespace detail

namespace {

constinit std::atomic<int> gOutputFd{-1};  // negative: standard error
constinit std::atomic<detail::WallClock> gClock{nullptr};
constinit std::mutex gOutputMutex;

// Fixed before the first task starts and never changed afterwards.
std::string& Prefix() {
  // Built on first use, so ReadEnvironment can assign it during static initialisation whatever the
  // order.
  static std::string prefix;
  return prefix;
}

// Logger::tags() returns a reference, so a logger with a null tags pointer needs an object that
// outlives the call.
const Tags& EmptyTags() {
  static const Tags empty;
  return empty;
}

std::string_view Emoji(Level l) {
  switch (l) {
    case Level::kError: return "\xE2\x9D\x8C";             // U+274C
    case Level::kWarn: return "\xE2\x9A\xA0\xEF\xB8\x8F";  // U+26A0 U+FE0F
    case Level::kInfo: return "\xE2\x84\xB9\xEF\xB8\x8F";  // U+2139 U+FE0F
    case Level::kDebug: return "\xF0\x9F\x90\x9E";         // U+1F41E
    case Level::kTrace: return "\xF0\x9F\x94\xAC";         // U+1F52C
    case Level::kOff: break;
  }
  // Reached for kOff; the empty view adds no mark to the line.
  return {};
}

void AppendClock(std::string& out) {
  detail::WallClock clock = gClock.load(std::memory_order_acquire);
  auto now = clock ? clock() : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // A failed conversion gives 00:00:00 instead of half-filled fields.
  if (localtime_r(&t, &local) == nullptr) local = std::tm{};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  out += buf;
}

void WriteAll(int fd, std::string_view bytes) {
  base::IgnoreError(base::WriteAll(fd, bytes, "log"), "a log that cannot be written is dropped, never reported");
}

void ReadEnvironment() {
  // Stored first, so an unset or empty TAVREL_LOG leaves info in force.
  detail::gLevel.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
  const char* level = std::getenv("TAVREL_LOG");
  if (level != nullptr && *level != '\0') SetLevelString(level);
  const char* prefix = std::getenv("TAVREL_LOG_PREFIX");
  if (prefix != nullptr && *prefix != '\0') Prefix() = prefix;
}

// Runs during static initialisation: any program that logs links this file.
[[maybe_unused]] const bool gStartedUp = (ReadEnvironment(), true);

}  // namespace

const Tags& Logger::tags() const { return tags_ ? *tags_ : EmptyTags(); }

Logger With(std::string_view scope, std::initializer_list<Tag> tags) {
  Logger l;
  l.scope_ = std::string(scope);
  // Allocated even when no tags are given, which is why WriteLine checks for an empty map as well
  // as for null. It is filled before it becomes a pointer to const that copies share.
  auto map = std::make_shared<Tags>();
  for (const auto& [k, v] : tags) (*map)[std::string(k)] = std::string(v);
  l.tags_ = std::move(map);
  return l;
}

void SetLevel(Level l) { detail::gLevel.store(static_cast<int>(l), std::memory_order_relaxed); }

void SetLevelString(std::string_view text) {
  struct Name {
    std::string_view text;
    Level level;
  };
  static constexpr Name kNames[] = {
      {"0", Level::kOff},        {"off", Level::kOff},     {"silent", Level::kOff},  {"1", Level::kError},
      {"err", Level::kError},    {"error", Level::kError}, {"2", Level::kWarn},      {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"3", Level::kInfo},      {"info", Level::kInfo},   {"4", Level::kDebug},
      {"debug", Level::kDebug},  {"5", Level::kTrace},     {"trace", Level::kTrace},
  };
  const std::string lower = base::ToLower(text);
  // Kept when no name matches, so "7" stores info rather than leaving the old level.
  Level level = Level::kInfo;
  for (const Name& n : kNames) {
    if (lower == n.text) {
      level = n.level;
      break;
    }
  }
  SetLevel(level);
}

namespace detail {

Level CurrentLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

void WriteLine(Level l, const std::string& scope, const Tags* tags, std::string_view message) {
  std::string tagText;
  if (tags != nullptr && !tags->empty()) {
    std::string pairs;
    for (const auto& [k, v] : *tags) {
      if (!pairs.empty()) pairs += ' ';
      pairs += k;
      pairs += '=';
      pairs += v;
    }
    // Trims the joined text, not each pair: the single tag {" k", "v "} joins to " k=v " and
    // prints as [k=v].
    std::string_view trimmed = base::TrimSpace(pairs);
    if (!trimmed.empty()) {
      tagText = " [";
      tagText += trimmed;
      tagText += ']';
    }
  }

  std::string line;
  // The fixed parts need at most 21 bytes: 8 for the time, 6 for the mark and 7 for separators and
  // newline.
  line.reserve(32 + Prefix().size() + scope.size() + tagText.size() + message.size());
  AppendClock(line);
  line += ' ';
  if (!Prefix().empty()) {
    line += Prefix();
    line += ' ';
  }
  line += Emoji(l);
  if (!scope.empty()) {
    line += ' ';
    line += scope;
  }
  line += ": ";
  // Non-empty tag text brings its own leading blank, so two blanks follow the colon with or
  // without tags.
  line += tagText;
  line += ' ';
  line += message;
  line += '\n';

  int fd = gOutputFd.load(std::memory_order_acquire);
  if (fd < 0) fd = STDERR_FILENO;
  // Taken only once the line is complete, so formatting in one thread does not hold up another.
  std::lock_guard<std::mutex> lock(gOutputMutex);
  WriteAll(fd, line);
}

void SetClockForTest(WallClock clock) { gClock.store(clock, std::memory_order_release); }

}  // namespace detail

void SetOutputForTest(int fd) { gOutputFd.store(fd, std::memory_order_release); }

}  // namespace tavrel::talk
