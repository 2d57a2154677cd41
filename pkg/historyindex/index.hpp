// index.hpp: the history density index of a repository, kept on the local disk.
//
// One append-only file per repository holds a line per revision, filled page
// by page from the server's log (Extend), so that no question reads the whole
// log again; a question is answered in one pass over the file (Aggregate):
// commits, changed paths, distinct paths and announcements per time bucket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/historyindex/entry.hpp"

namespace tavrel::historyindex {

// "history index: invalid repository identity"
const base::Error& ErrInvalidRepository();
// "history index: source is inconsistent with the index"
const base::Error& ErrInconsistent();

// One revision of the server's log as the index needs it.
struct Commit {
  int64_t Revision = 0;
  std::string Date;  // RFC 3339
  bool Shout = false;
  std::vector<std::string> Paths;  // repository-relative, in the log's order
};

// Where the log comes from.
class Source {
 public:
  virtual ~Source() = default;
  // The repository's newest revision.
  [[nodiscard]] virtual base::Result<int64_t> Head(const base::Context& ctx) = 0;
  // The commits from newest down to oldest, newest first, at most limit.
  [[nodiscard]] virtual base::Result<std::vector<Commit>> Log(const base::Context& ctx, int64_t newest, int64_t oldest,
                                                              int64_t limit) = 0;
};

// A density question.
struct Query {
  int64_t BucketSeconds = 0;           // bucket width, at least 60
  int64_t OffsetSeconds = 0;           // added to each commit time before bucketing; -50399 to 50400
  std::optional<base::WallTime> From;  // inclusive bounds in whole seconds; none: unbounded
  std::optional<base::WallTime> To;
  int64_t After = 0;  // 0, or the start of the last bucket already delivered
  int64_t Limit = 0;  // most buckets to return; 0: all
};

// One time bucket (JSON keys start, end, changed_paths, unique_paths,
// unique_exact, commits, shouts).
struct Bucket {
  int64_t Start = 0;  // Unix seconds
  int64_t End = 0;    // Start plus the width
  int64_t ChangedPaths = 0;
  int64_t UniquePaths = 0;
  bool UniqueExact = true;
  int64_t Commits = 0;
  int64_t Shouts = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};
void to_json(base::json::Value& j, const Bucket& b);

// The answer to a question.
struct Result {
  int64_t FirstUnix = 0;        // smallest commit time of the whole index, 0 when empty
  int64_t LastUnix = 0;         // largest commit time of the whole index, 0 when empty
  int64_t Indexed = 0;          // revision of the last line, 0 when empty
  std::vector<Bucket> Buckets;  // ascending Start
  bool More = false;            // buckets beyond Limit exist
};

// What Extend reached: the indexed revision when it stopped, the head the
// source reported (0 when it was not read), and why it stopped early.
struct [[nodiscard]] Extension {
  int64_t Indexed = 0;
  int64_t Head = 0;
  base::Status Err;
};

// The indexes of one folder, one file per repository UUID (the key):
// Dir/<key>.ndjson. A key is 1 to 64 characters of "-", digits and the
// letters a to f in either case. Safe for any number of threads.
class Index {
 public:
  explicit Index(std::filesystem::path dir, int page = 0, int64_t max_bytes = 0);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Folder of the index files.
  const std::filesystem::path Dir;
  // Revisions asked for per log request; 500 when below 1.
  const int Page;
  // File size from which new lines no longer carry path hashes; 256 MiB
  // when below 1.
  const int64_t MaxBytes;

  // Appends up to pages pages of revisions the file lacks, each page one
  // log request, one write and one flush. A fragment that an interrupted
  // write left is cut first. Nothing is written of a page the source
  // answers inconsistently (ErrInconsistent).
  Extension Extend(const base::Context& ctx, std::string_view key, Source& source, int pages);

  // Buckets the whole file for the question; a missing file is an empty
  // answer, a fragment after the last line feed is ignored.
  [[nodiscard]] base::Result<Result> Aggregate(std::string_view key, const Query& query);

 private:
  // The mutex of that name, created on first use and never removed.
  std::mutex& lock(const std::string& name);

  std::mutex mu_;  // guards locks_
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};

}  // namespace tavrel::historyindex
