// history.hpp: reads of a repository's past straight from the server, without a working copy.
//
// The history reads of Client (client.hpp) list a folder or fetch a file at a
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

// A repository's UUID and its youngest revision, read together.
struct RepositoryHead {
  std::string UUID;
  int64_t Revision = 0;
};

// "repository history requires the native SVN helper"
const base::Error& ErrHistoryUnavailable();

// True when err is, or wraps, a helper failure whose error entries say that
// the path does not exist: Subversion's 160013 (path not found), 160016 (not
// a directory) or 200009 (illegal target), or the helper's own refusal
// 200004 with its absence text "path did not exist in that revision" or its
// listing of a file ("list takes a directory; ..."), since a listing asks for
// a folder. Any other 200004 is an argument or state refusal, not an absence.
bool HistoryPathAbsent(const base::Error& err);

}  // namespace tavrel::client
