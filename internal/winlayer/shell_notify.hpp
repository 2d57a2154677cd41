// shell_notify.hpp: the shell's change notifications (SHChangeNotify).
//
// Linux has no shell to tell; each notification is appended as one line to
// a log file, so that the effect of a verb can be checked. A line is a
// compact JSON object: {"event":"SHCNE_MKDIR","code":8,"flags":12288,
// "item":"::{…}"} (event name, event code, flags and the item as text: a
// path, or "::" and a CLSID for an item list; bytes of an item that are not
// UTF-8 are written as U+FFFD).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::winlayer {

inline constexpr uint32_t kShcneMkdir = 0x00000008;
inline constexpr uint32_t kShcneRmdir = 0x00000010;
inline constexpr uint32_t kShcneUpdateDir = 0x00001000;

inline constexpr uint32_t kShcnfIdList = 0x0000;
inline constexpr uint32_t kShcnfPathW = 0x0005;
inline constexpr uint32_t kShcnfFlush = 0x1000;
inline constexpr uint32_t kShcnfFlushNoWait = 0x3000;

struct ShellNotification {
  uint32_t event = 0;
  uint32_t flags = 0;
  std::string item;
  friend bool operator==(const ShellNotification&, const ShellNotification&) = default;
};

// $TAVREL_SHELL_NOTIFY_LOG when it is an absolute path, else
// <cache home>/tavrel/shell-notify.log.
std::filesystem::path DefaultShellNotifyLog();

// The name of an event ("SHCNE_MKDIR"), or "SHCNE_0x…" for another code.
std::string ShellEventName(uint32_t event);

class ShellNotifier {
 public:
  // The log at DefaultShellNotifyLog().
  ShellNotifier();
  explicit ShellNotifier(std::filesystem::path log);

  const std::filesystem::path& log() const { return log_; }

  // Appends one line (the file 0600, its folder 0700, made when missing),
  // under an exclusive flock so that lines of several processes never mix.
  // A log that has reached 1 MiB is first moved to "<log>.1".
  [[nodiscard]] base::Status Notify(uint32_t event, uint32_t flags, std::string_view item) const;

 private:
  std::filesystem::path log_;
};

// The notifications of a log in order; a missing log has none. A line that
// is not a notification fails.
[[nodiscard]] base::Result<std::vector<ShellNotification>> ReadShellNotifications(const std::filesystem::path& log);

}  // namespace tavrel::winlayer
