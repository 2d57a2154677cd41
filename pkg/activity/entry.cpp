// entry.cpp: entry keys, validity rules and group trimming.
#include "pkg/activity/entry.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "pkg/base/unicode.hpp"

namespace tavrel::activity {
namespace detail {
namespace {

// Exact, case-sensitive match. The empty kind is refused, so a kind has to be filled in before the
// entry is validated.
bool IsKind(std::string_view k) {
  return k == kKindAdded || k == kKindModified || k == kKindDeleted || k == kKindRenamed;
}

// In UTF-8 the backslash byte does not occur inside a multi-byte character, so replacing byte by
// byte leaves other characters whole.
std::string ToSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The path as the entry key and the validity rules see it. Writers on
// Windows peers may spell paths with backslashes; they are separators there,
// so they are separators here too.
std::string NormalPath(std::string_view path) { return CleanPath(ToSlash(path)); }

bool RelativeBelowRoot(std::string_view raw) {
  // Has to come first: front() below is undefined on an empty string.
  if (raw.empty()) return false;
  const std::string slashed = ToSlash(raw);
  if (slashed.front() == '/') return false;
  const std::string clean = CleanPath(slashed);
  // Tested after cleaning, so "a/../../x" is caught as "../x" and "a/.." as ".". The slash in the
  // prefix matters: "..x/a" is an ordinary name and passes.
  return clean != "." && clean != ".." && !clean.starts_with("../");
}

}  // namespace

// Keeps a stack of segments that view into the argument and joins them at the end. For
// "a/../../x": "a" is pushed, the first ".." pops it, the second finds the stack empty and is
// pushed, then "x", giving "../x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." already on the stack cannot be cancelled by another, so "../.." keeps both. On a
      // rooted path with nothing to pop the segment is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string EntryKey(std::string_view repo_id, std::string_view path) {
  std::string key(repo_id);
  // Without the separator, repository "a" with path "bc" and repository "ab" with path "c" would
  // share a key. The identifier itself is not normalized.
  key.push_back('\0');
  key += NormalPath(path);
  return key;
}

base::Status ValidateEntry(const Entry& e) {
  if (base::TrimSpace(e.RepoID).empty() || !RelativeBelowRoot(e.Path)) {
    return base::Fail("activity repository and relative path are required");
  }
  if (!IsKind(e.Kind)) return base::Fail("activity kind is invalid");
  const std::string_view st = e.Stage;
  // The stage decides which result fields may be set; an unknown stage falls through to the last
  // branch, before the times and the size are looked at.
  if (st == kStageFailed) {
    if (base::TrimSpace(e.ErrorID).empty() || e.Revision != 0) {
      return base::Fail("failed activity requires an error ID");
    }
  } else if (st == kStageDetected || st == kStagePending || st == kStagePublishing) {
    if (e.Revision != 0 || !e.ErrorID.empty()) return base::Fail("unfinished activity cannot have a result");
  } else if (st == kStageReceived || st == kStagePublished) {
    if (e.Revision <= 0 || !e.ErrorID.empty()) return base::Fail("published activity requires a revision");
  } else if (st == kStageReconciled) {
    if (e.Revision != 0 || !e.ErrorID.empty()) return base::Fail("reconciled activity cannot claim a commit");
  } else {
    return base::Fail("activity stage is invalid");
  }
  // Equal times pass, as for an entry recorded for the first time.
  if (e.DetectedAt == kZeroTime || e.UpdatedAt < e.DetectedAt) {
    return base::Fail("activity timestamps are invalid");
  }
  if (e.Size && *e.Size < 0) return base::Fail("activity size is invalid");
  return base::Ok();
}

// Stages without a result end in an empty third part, so a repository's pending entries, for
// instance, form one group. Revisions 9 and 8 of "published" form two.
std::string GroupKey(const Entry& e) {
  std::string key = e.RepoID;
  key.push_back('\0');
  key += e.Stage;
  key.push_back('\0');
  if (e.Stage == kStageFailed) {
    key += e.ErrorID;
  } else if (e.Stage == kStagePublished || e.Stage == kStageReceived) {
    key += std::to_string(e.Revision);
  }
  return key;
}

std::vector<bool> AdmittedByGroup(std::span<const Entry* const> entries, int limit) {
  const int cap = limit > 0 ? limit : kDefaultGroupLimit;
  std::unordered_map<std::string, bool> decided;  // group -> admitted
  int received = 0;
  int others = 0;
  std::vector<bool> keep(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    // The group is stored as refused first and raised only if a slot is free. Refused groups stay
    // in the map, so their later entries find that decision and do not try for a slot again.
    auto [it, first] = decided.try_emplace(GroupKey(e), false);
    if (first) {
      // Received revisions are counted apart, so a burst of updates cannot
      // push the user's own publications out of view, nor the reverse.
      int& count = e.Stage == kStageReceived ? received : others;
      if (count < cap) {
        ++count;
        it->second = true;
      }
    }
    keep[i] = it->second;
  }
  return keep;
}

}  // namespace detail

std::vector<Entry> LimitGroups(std::vector<Entry> entries, int limit) {
  std::vector<const Entry*> view;
  view.reserve(entries.size());
  for (const Entry& e : entries) view.push_back(&e);
  // The view points into entries and the group keys are read from their strings, so the whole
  // decision must be made before the loop below moves any entry out.
  const std::vector<bool> keep = detail::AdmittedByGroup(view, limit);
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(entries[i]));
  }
  return kept;
}

}  // namespace tavrel::activity
