// observation.cpp: the small rules the steps that keep a connected anchor
// in step share.
#include "pkg/anchors/observation.hpp"

#include <sys/stat.h>

#include "pkg/base/ascii.hpp"

namespace tavrel::anchors {

// When the stat fails, known stays false, so the key matches nothing, not even an equal one, and
// remember keeps nothing under it.
anchorQuietKey anchorReadQuietKey(const std::string& root, uint64_t session_changes, uint64_t verb_changes) {
  anchorQuietKey key{.sessionChanges = session_changes, .verbChanges = verb_changes};
  struct stat st {};
  const std::string database = root + "/.svn/wc.db";
  if (::stat(database.c_str(), &st) != 0) return key;
  key.database = {static_cast<uint64_t>(st.st_ino), winlayer::ContentStampOf(st)};
  key.known = true;
  return key;
}

bool anchorSettledFiles::settled(uint64_t inode, const winlayer::ContentStamp& stamp, const anchorQuietKey& now) {
  auto it = files_.find(inode);
  if (it == files_.end()) return false;
  // Either a new stamp or a changed key voids the entry at once, so the file stays unsettled until
  // remember is called for it again.
  if (!(it->second.stamp == stamp) || !it->second.key.matches(now)) {
    files_.erase(it);
    return false;
  }
  it->second.round = round_;
  return true;
}

void anchorSettledFiles::remember(uint64_t inode, const winlayer::ContentStamp& stamp, const anchorQuietKey& key) {
  if (!key.known) return;
  files_[inode] = settledFile{stamp, key, round_};
}

void anchorSettledFiles::finishRound() {
  // Entries neither settled nor remembered since the last call still carry an older round and go.
  // Raising round_ afterwards makes the survivors prove themselves again: one met in round 4 is
  // dropped at the end of round 5 unless met then.
  std::erase_if(files_, [&](const auto& e) { return e.second.round != round_; });
  round_++;
}

std::optional<bool> anchorSVNLocalState(std::string_view item, std::string_view props, bool conflicted) {
  if (item == "normal") {
    if (conflicted) return false;
    const std::string_view p = base::TrimSpace(props);
    return p == "none" || p == "normal";
  }
  if (item == "modified" || item == "replaced" || item == "conflicted") return false;
  return std::nullopt;
}

bool anchorProviderFetchBusy(const base::Error& err) {
  const std::string text = err.Message();
  // Only the end of the text counts, so context may be put before the code but not after it.
  return text.size() >= 10 && std::string_view(text).ends_with("0x800700aa");
}

}  // namespace tavrel::anchors
