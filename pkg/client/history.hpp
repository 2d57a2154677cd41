// history.hpp: reads of a repository's past straight from the server, without a working copy.
//
// The optional capability HistoryReader lists a folder or fetches a file at a
// revision, reads the repository UUID, finds the revision in force at a
// moment and reads a page of the log with changed paths. Only the helper
// program offers them; every answer is checked before it is returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::client {

// One child of a listed folder.
struct HistoryEntry {
  std::string Name;
  std::string Kind;   // "file" or "dir"
  int64_t Size = -1;  // -1 when not known; always -1 for a folder
  int64_t LastChangedRevision = 0;
  std::string LastChangedDate;  // as the helper gave it, may be empty
  std::string LastAuthor;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// One changed path of a revision.
struct HistoryChange {
  std::string Path;          // without the leading "/"; "" for the root
  std::string Action;        // "A", "D", "M" or "R"
  std::string Kind;          // "file", "dir" or ""
  std::string CopyFromPath;  // "" when not copied
  int64_t CopyFromRevision = -1;
  friend bool operator==(const HistoryChange&, const HistoryChange&) = default;
};

// One revision of the log.
struct HistoryCommit {
  int64_t Revision = 0;
  std::string Date;  // the helper's text (checked as RFC 3339), may be empty
  std::string Author;
  std::string Message;
  std::vector<HistoryChange> Changes;
};

// The revision in force at a moment and its date text.
struct HistoryRevision {
  int64_t Revision = 0;
  std::string Date;
};

// "repository history requires the native SVN helper"
const base::Error& ErrHistoryUnavailable();

// Optional capability: history reads. Every read fails with
// ErrHistoryUnavailable on a client without an absolute helper path, then
// with "history: revision must be explicit and non-negative" or "history:
// target must be a repository URL", then with a missing feature, all before
// any helper runs.
class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  // True when the client has an absolute helper path.
  virtual bool HistoryEnabled() const = 0;
  // The children of the folder at url as of revision, in the helper's order.
  // Needs "history_list_v1".
  [[nodiscard]] virtual base::Result<std::vector<HistoryEntry>> HistoryList(const base::Context& ctx,
                                                                            const std::string& url,
                                                                            int64_t revision) = 0;
  // Writes the file at url as of revision into out (absolute, must not
  // exist) and returns its size. Needs "history_raw_file_v1". A partial file
  // is left for the caller.
  [[nodiscard]] virtual base::Result<int64_t> HistoryFetchFile(const base::Context& ctx, const std::string& url,
                                                               int64_t revision, const std::string& out) = 0;
  // The repository UUID of root_url.
  [[nodiscard]] virtual base::Result<std::string> HistoryRepositoryUUID(const base::Context& ctx,
                                                                        const std::string& root_url) = 0;
  // The newest revision dated at or before moment; revision 0 and an empty
  // date when none. Needs "history_dated_log_v1".
  [[nodiscard]] virtual base::Result<HistoryRevision> HistoryRevisionAt(const base::Context& ctx,
                                                                        const std::string& root_url,
                                                                        base::WallTime moment) = 0;
  // Revisions newest..oldest (newest first) with changed paths, at most
  // limit (1..100000).
  [[nodiscard]] virtual base::Result<std::vector<HistoryCommit>> HistoryLog(const base::Context& ctx,
                                                                            const std::string& root_url, int64_t newest,
                                                                            int64_t oldest, int64_t limit) = 0;
};

// True when err is, or wraps, a helper failure whose error entries say that
// the path does not exist: Subversion's 160013 (path not found), 160016 (not
// a directory) or 200009 (illegal target), or the helper's own refusal
// 200004 with its absence text "path did not exist in that revision" or its
// listing of a file ("list takes a directory; ..."), since a listing asks for
// a folder. Any other 200004 is an argument or state refusal, not an absence.
bool HistoryPathAbsent(const base::Error& err);

}  // namespace tavrel::client
