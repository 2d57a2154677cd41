// logger.hpp: the diagnostic lines of every component, written to standard error.
//
// talk is the one logging facility of the program. A Logger is a cheap value
// (a scope and a fixed set of tags); the level, the line prefix and the lock
// that keeps lines whole are process-wide. TAVREL_LOG and TAVREL_LOG_PREFIX
// are read once, before main runs.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/format.hpp"

namespace tavrel::talk {

// How much is written: a message of level n is written when n <= the current
// level, so kOff silences everything.
enum class Level : int {
  kOff = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5,
};

using Tags = std::map<std::string, std::string, std::less<>>;
using Tag = std::pair<std::string_view, std::string_view>;

namespace detail {
// The current level; read on every call, so kept visible for the inline test.
extern constinit std::atomic<int> gLevel;
inline bool Enabled(Level l) { return static_cast<int>(l) <= gLevel.load(std::memory_order_relaxed); }
// Formats the rest of the line around message and writes it in one piece.
void WriteLine(Level l, const std::string& scope, const Tags* tags, std::string_view message);
}  // namespace detail

// A scope and its tags; copies share the tags, which never change.
class Logger {
 public:
  // A logger with an empty scope and no tags.
  Logger() = default;

  const std::string& scope() const { return scope_; }
  // The tags; empty when the logger has none.
  const Tags& tags() const;

  // One line at the given level; the format takes base::Sprintf verbs. When the
  // level is suppressed nothing is formatted and the clock is not read.
  // Logging never fails: a failed write to standard error is ignored.
  template <typename... A>
  void Errorf(std::string_view format, const A&... args) const {
    Log(Level::kError, format, args...);
  }
  template <typename... A>
  void Warnf(std::string_view format, const A&... args) const {
    Log(Level::kWarn, format, args...);
  }
  template <typename... A>
  void Infof(std::string_view format, const A&... args) const {
    Log(Level::kInfo, format, args...);
  }
  template <typename... A>
  void Debugf(std::string_view format, const A&... args) const {
    Log(Level::kDebug, format, args...);
  }
  template <typename... A>
  void Tracef(std::string_view format, const A&... args) const {
    Log(Level::kTrace, format, args...);
  }

 private:
  friend Logger With(std::string_view scope, std::initializer_list<Tag> tags);

  template <typename... A>
  void Log(Level l, std::string_view format, const A&... args) const {
    if (!detail::Enabled(l)) return;
    detail::WriteLine(l, scope_, tags_.get(), base::Sprintf(format, args...));
  }

  std::string scope_;
  std::shared_ptr<const Tags> tags_;
};

// A logger with the given scope (may be empty, e.g. "repo:x") and tags from
// the pairs in order; a later pair with the same key replaces an earlier one.
Logger With(std::string_view scope, std::initializer_list<Tag> tags = {});

// Stores the current level for the whole process.
void SetLevel(Level l);

// Parses a level text after Unicode lower-casing, without trimming: "0",
// "off", "silent"; "1", "err", "error"; "2", "warn", "warning"; "3", "info";
// "4", "debug"; "5", "trace". Anything else stores info.
void SetLevelString(std::string_view text);

// Test hook: where lines go (standard error unless set; negative restores it).
void SetOutputForTest(int fd);

namespace detail {
// The current level, for tests.
Level CurrentLevel();
using WallClock = std::chrono::system_clock::time_point (*)();
// Test hook: which clock gives the lines their time (the system clock when null).
void SetClockForTest(WallClock clock);
}  // namespace detail

}  // namespace tavrel::talk
