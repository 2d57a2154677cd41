// placeholder_state.cpp: placeholder states from user extended attributes.
#include "internal/winlayer/placeholder_state.hpp"

#include <cerrno>
#include <ctime>
#include <string>
#include <sys/xattr.h>

namespace tavrel::winlayer {

PlaceholderState ReadPlaceholderState(const std::filesystem::path& path) {
  char buf[64];
  const std::string name(kPlaceholderAttr);
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) {
    // ERANGE: a value longer than any known state is not a known state.
    return errno == ERANGE ? PlaceholderState::kNotOnDisk : PlaceholderState::kNone;
  }
  std::string_view value(buf, static_cast<size_t>(n));
  if (value == kPlaceholderFull) return PlaceholderState::kFull;
  return PlaceholderState::kNotOnDisk;
}

bool RecallsOnRead(const std::filesystem::path& path) {
  return ReadPlaceholderState(path) == PlaceholderState::kNotOnDisk;
}

std::optional<std::string> ReadChangeMark(const std::filesystem::path& root) {
  char buf[64];
  const ssize_t n = ::getxattr(root.c_str(), kFilterChangesAttr, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void RemoteOnlyMemo::StartLook() {
  timespec now{}, coarse{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  look_start_ =
      (coarse.tv_sec < now.tv_sec || (coarse.tv_sec == now.tv_sec && coarse.tv_nsec < now.tv_nsec)) ? coarse : now;
}

void RemoteOnlyMemo::Remember(uint64_t inode, const ContentStamp& stamp) {
  // A change within the tick this look began in could keep this status
  // time: such a file is asked again next round.
  const bool settled = stamp.ctime_sec < look_start_.tv_sec ||
                       (stamp.ctime_sec == look_start_.tv_sec && stamp.ctime_nsec < look_start_.tv_nsec);
  if (settled) memo_.insert_or_assign(inode, remembered{stamp, round_});
}

// A whole round forgets what it did not remember again; an unfinished one
// keeps what the rounds before found besides.
void RemoteOnlyMemo::FinishRound(bool complete) {
  if (complete) std::erase_if(memo_, [&](const auto& e) { return e.second.round != round_; });
  round_++;
}

}  // namespace tavrel::winlayer
