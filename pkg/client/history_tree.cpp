// history_tree.cpp: tree listings into plan files, the plan walk, and checked tree fetches.
#include "pkg/client/history_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/history_internal.hpp"
#include "pkg/client/op_support.hpp"
#include "pkg/client/remote_support.hpp"

namespace tavrel::client {
namespace {

using base::json::Value;
using opsupport::Find;

// Calls f on each part of p between slashes and stops at the first one it refuses. Empty parts are
// passed on too, so "a//b" gives "a", "" and "b".
template <typename F>
bool EachSegment(std::string_view p, F f) {
  size_t i = 0;
  // The bound includes p.size() so that a trailing slash yields a last empty part: for "a/" the
  // second round starts at 2, equal to the size, and passes "". With a plain less-than, "a/" would
  // look like "a".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (!f(p.substr(i, j - i))) return false;
    i = j + 1;
  }
  return true;
}

// Accepts a relative, valid UTF-8 path without control characters or empty, "." and ".." parts.
// The ban on control characters includes NUL, which the fetch manifest relies on as its separator.
bool HistoryRepoPath(std::string_view p) {
  if (p.empty() || !base::ValidUTF8(p) || p.front() == '/') return false;
  // The unsigned type matters: bytes of a multi-byte character are 0x80 or more and could be
  // negative as plain char, which would make them look like control characters.
  for (unsigned char ch : p) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return EachSegment(p, [](std::string_view s) { return !s.empty() && s != "." && s != ".."; });
}

// Stricter than the repository rule, because this name is created on disk: no backslash or colon,
// no part named .svn or .tavrel in any letter case, and no part ending in a dot or a space.
// Calling back() needs non-empty parts, which the repository check has already ensured.
bool HistoryLocalPath(std::string_view p) {
  if (!HistoryRepoPath(p) || p.find_first_of("\\:") != std::string_view::npos) return false;
  return EachSegment(p, [](std::string_view s) {
    return !base::EqualFold(s, ".svn") && !base::EqualFold(s, ".tavrel") && s.back() != '.' && s.back() != ' ';
  });
}

base::Status HistoryNewFile(const std::string& path, std::string_view label) {
  if (!base::IsAbsPath(path)) return base::Fail(base::Errorf("history: %s must be absolute", label));
  struct stat st;
  // lstat does not follow a final link, so even a link that points nowhere counts as existing.
  // Only ENOENT means the name is free; any other failure is returned, since it does not show
  // that.
  if (::lstat(path.c_str(), &st) == 0) return base::Fail(base::Errorf("history: %s already exists", label));
  if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat", path, errno));
  return base::Ok();
}

// Reads a file line by line with a bound on each line (its LF included).
class LineReader {
 public:
  // Borrows the descriptor and does not close it; the caller must keep it open while lines are
  // read.
  explicit LineReader(int fd) : fd_(fd) {}
  // A line without its LF (and without a CR before it); none at the end.
  base::Result<std::optional<std::string>> Next() {
    std::string line;
    for (;;) {
      // An empty or used-up buffer is refilled here. A line longer than what is left is gathered
      // over several rounds.
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Fail(base::ErrnoError("read plan file", errno));
        }
        if (n == 0) {
          // Nothing pending at the end of the file ends the walk, while pending bytes are a last
          // line without a line feed. An empty line in the middle is different: it is returned as
          // an empty text and later refused as invalid JSON.
          if (line.empty()) return std::optional<std::string>();
          return std::optional(Finish(std::move(line)));
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_ + pos_;
      const void* lf = std::memchr(start, '\n', len_ - pos_);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : len_ - pos_;
      // Tested before the append, so the line held in memory does not grow past the bound. The
      // line feed is part of take: 1048575 bytes and a line feed still pass.
      if (line.size() + take > kHistoryPlanMaxLine) return base::Fail("native SVN: plan line exceeds 1 MiB");
      line.append(start, take);
      pos_ += take;
      if (lf) {
        line.pop_back();
        return std::optional(Finish(std::move(line)));
      }
    }
  }

 private:
  // Drops one CR at most. Of "\r\r\n" one CR stays, which JSON accepts as white space after the
  // object.
  static std::string Finish(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  int fd_;
  char buf_[65536];
  size_t pos_ = 0, len_ = 0;
};

// The node one plan line names. A plan holds a line per entry of a whole
// tree and is walked more than once, so the line is scanned once for its
// top-level members instead of being decoded into a value and searched: the
// checks are the decoder's all the same (size cap, grammar, trailing data, a
// member named twice at any depth), and the members not named here are
// ignored whatever they hold.
base::Result<HistoryTreeNode> PlanNode(const std::string& line) {
  base::json::DecodeOptions o;
  o.max_bytes = kHistoryPlanMaxLine;
  // A member named twice would let the line say two things at once.
  o.reject_duplicate_keys = true;
  auto v = base::json::ScanMembers(line, o);
  // Turned into the same kind of failure as a bad scan, so that both get the common prefix on the
  // next line.
  if (v && v->type != "object") v = base::Fail("json: plan line is not an object");
  if (!v) return base::Fail(base::Errorf("native SVN: invalid plan line: %w", v.error()));
  const base::json::ScannedMember* path = nullptr;
  const base::json::ScannedMember* kind = nullptr;
  const base::json::ScannedMember* size = nullptr;
  // Duplicates were refused by the scan, so each pointer is set at most once. They point into v's
  // members and are valid only while v is left unchanged.
  for (const base::json::ScannedMember& m : v->members) {
    if (m.name == "path") {
      path = &m;
    } else if (m.name == "kind") {
      kind = &m;
    } else if (m.name == "size") {
      size = &m;
    }
  }
  HistoryTreeNode node;
  if (path != nullptr && path->is_string) node.Path = path->String();
  // A missing, null or non-text path is refused like an unsafe one. The message shows the whole
  // line because there may be no path to show.
  if (path == nullptr || !path->is_string || !HistoryRepoPath(node.Path)) {
    return base::Fail(base::Errorf("native SVN: unsafe plan path %q", line));
  }
  // A null size counts as no size, which is right for a folder and wrong for a file.
  const bool has_size = size != nullptr && size->text != "null";
  const std::string k = kind != nullptr && kind->is_string ? kind->String() : std::string();
  if (k == "dir" && !has_size) {
    node.Kind = "dir";
    node.Size = -1;
    return node;
  }
  // A size is an integer literal from 0 to the largest int64; a fraction,
  // an exponent or a value past that range is not a size, however it reads.
  if (k == "file" && has_size) {
    const char* end = size->text.data() + size->text.size();
    int64_t n = -1;
    auto [stop, ec] = std::from_chars(size->text.data(), end, n);
    // All three conditions are needed: 9223372036854775808 sets the error code, "1.0" stops at the
    // dot before the end, and -1 parses but is negative. "-0" passes as 0.
    if (ec == std::errc() && stop == end && n >= 0) {
      node.Kind = "file";
      node.Size = n;
      return node;
    }
  }
  std::string shown = "<nil>";
  if (has_size) {
    // The size as the decoder writes it back; the scan has checked the text.
    auto decoded = base::json::Decode(size->text, o);
    // The decoder's form may differ from the text in the line: 1e3 is shown as 1000.0.
    shown = decoded ? decoded->dump() : std::string(size->text);
  }
  return base::Fail(base::Errorf("native SVN: plan entry %q has kind %q and size %v", node.Path, k, shown));
}

}  // namespace

// Hands the nodes to visit one at a time in file order, so a large plan is not held in memory. A
// bad line or a failing visit ends the walk with its error, after the earlier nodes have already
// been visited.
base::Status EachHistoryTreeNode(const std::string& plan_file,
                                 const std::function<base::Status(const HistoryTreeNode&)>& visit) {
  int fd = ::open(plan_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", plan_file, errno));
  // Closes the descriptor on each way out, including the early returns inside the loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The reader holds a 64 KiB buffer, so it is kept off the stack.
  auto reader = std::make_unique<LineReader>(fd);
  for (;;) {
    std::optional<std::string> line = TAVREL_TRY(reader->Next());
    if (!line) return base::Ok();
    TAVREL_TRY(visit(TAVREL_TRY(PlanNode(*line))));
  }
}

// The helper writes the plan to disk and answers with totals only; the plan is then walked once
// here to compare it with them. Local checks come first, so a bad argument costs no helper run.
base::Result<HistoryTreeSummary> ExecClient::HistoryListTree(const base::Context& ctx, const std::string& url,
                                                             int64_t revision, const std::string& plan_file) {
  TAVREL_TRY(historydetail::CheckTarget(*this, url, revision));
  TAVREL_TRY(HistoryNewFile(plan_file, "plan file"));
  TAVREL_TRY(NativeRequireFeature(ctx, "history_tree_v1"));
  Receipt r = TAVREL_TRY(
      opsupport::RemoteInput(*this, ctx, {}, std::nullopt,
                             {"list-tree", "--url", url, "--revision", std::to_string(revision), "--out", plan_file}));
  HistoryTreeSummary s;
  s.Revision = TAVREL_TRY(opsupport::RevisionValue(r, "revision"));
  s.Dirs = TAVREL_TRY(opsupport::RevisionValue(r, "dirs"));
  s.Files = TAVREL_TRY(opsupport::RevisionValue(r, "files"));
  s.Bytes = TAVREL_TRY(opsupport::RevisionValue(r, "bytes"));
  if (s.Revision != revision) {
    return base::Fail(base::Errorf("native SVN: list-tree answered revision %d for %d", s.Revision, revision));
  }
  int64_t dirs = 0, files = 0, bytes = 0;
  TAVREL_TRY(EachHistoryTreeNode(plan_file, [&](const HistoryTreeNode& n) {
    // The walk delivers only "dir" and "file", so the other branch counts files alone. A folder's
    // size of -1 must stay out of the byte sum.
    if (n.Kind == "dir") {
      ++dirs;
    } else {
      ++files;
      bytes += n.Size;
    }
    return base::Ok();
  }));
  // A plan cut off exactly at the end of a line still parses without error; comparing the totals
  // is what reveals the lost entries.
  if (dirs != s.Dirs || files != s.Files || bytes != s.Bytes) {
    return base::Fail(base::Errorf("native SVN: plan holds %d dirs, %d files, %d bytes; receipt says %d, %d, %d", dirs,
                                   files, bytes, s.Dirs, s.Files, s.Bytes));
  }
  return s;
}

// Sends the wanted files as a manifest on standard input, then holds the receipt against both the
// request and the disk: each local name must turn up exactly once, either as fetched or as
// skipped.
base::Result<HistoryTreeReceipt> ExecClient::HistoryFetchTree(const base::Context& ctx, const std::string& root_url,
                                                              int64_t revision, const std::string& dest,
                                                              const std::vector<HistoryTreePair>& pairs) {
  TAVREL_TRY(historydetail::CheckTarget(*this, root_url, revision));
  if (!base::IsAbsPath(dest)) return base::Fail("history: destination must be absolute");
  if (pairs.empty() || pairs.size() > kHistoryTreeMaxPairs) {
    return base::Fail(base::Errorf("history: fetch-tree takes 1..%d files per call", kHistoryTreeMaxPairs));
  }
  std::string manifest;
  manifest.reserve(pairs.size() * 64);
  std::set<std::string, std::less<>> asked;
  for (const HistoryTreePair& p : pairs) {
    if (!HistoryRepoPath(p.RepoPath) || !HistoryLocalPath(p.LocalPath)) {
      return base::Fail(base::Errorf("history: unsafe manifest pair %q -> %q", p.RepoPath, p.LocalPath));
    }
    // Two pairs with one local name would write the same file twice and could not be told apart in
    // the receipt.
    if (!asked.insert(p.LocalPath).second) {
      return base::Fail(base::Errorf("history: local path %q named twice", p.LocalPath));
    }
    // Each path is ended by a NUL, so the pair t/a.txt and x/a.txt becomes "t/a.txt", NUL,
    // "x/a.txt", NUL. Spaces in names need no quoting.
    manifest += p.RepoPath;
    manifest.push_back('\0');
    manifest += p.LocalPath;
    manifest.push_back('\0');
  }
  if (manifest.size() > kHistoryTreeMaxManifest) return base::Fail("history: manifest exceeds 16 MiB; split the batch");
  TAVREL_TRY(NativeRequireFeature(ctx, "history_tree_v1"));
  Receipt r = TAVREL_TRY(opsupport::RemoteInput(
      *this, ctx, {}, manifest,
      {"fetch-tree", "--url", root_url, "--revision", std::to_string(revision), "--dest", dest, "--manifest-stdin"}));
  int64_t answered = TAVREL_TRY(opsupport::RevisionValue(r, "revision"));
  if (answered != revision) {
    return base::Fail(base::Errorf("native SVN: fetch-tree answered revision %d for %d", answered, revision));
  }
  const Value* files = Find(r, "files");
  const Value* skipped = Find(r, "skipped");
  auto invalid = [](std::string_view why) {
    return base::Fail(base::Errorf("native SVN: invalid fetch-tree receipt: %v", why));
  };
  if (files == nullptr || skipped == nullptr || files->is_null() || skipped->is_null()) return invalid("<nil>");
  if (!files->is_array() || !skipped->is_array()) return invalid("json: files and skipped must be lists");
  HistoryTreeReceipt out;
  // Names still to be accounted for. Each receipt row strikes one out, and the full set is kept
  // for the counts in the last message.
  std::set<std::string, std::less<>> pending = asked;
  for (const Value& row : *files) {
    if (!row.is_object()) return invalid("json: files row is not an object");
    const Value* path = Find(row, "path");
    const Value* bytes = Find(row, "bytes");
    if (path != nullptr && !path->is_string() && !path->is_null()) return invalid("json: path is not a text");
    if (bytes != nullptr && !bytes->is_number() && !bytes->is_null()) return invalid("json: bytes is not a number");
    std::string p = path && path->is_string() ? path->get<std::string>() : std::string();
    // Fails for a name that was not asked for and for one already struck out. A missing or null
    // path arrives as "", which the local path rule kept out of the set, so it fails here too.
    if (pending.erase(p) != 1) {
      return base::Fail(base::Errorf("native SVN: fetch-tree receipt names %q unexpectedly", p));
    }
    struct stat st;
    const std::string full = base::JoinPath(dest, p);
    auto want = opsupport::RevisionOf(bytes, "bytes");
    // The file itself must agree: a row with 2 bytes needs a regular file of exactly 2 bytes. A
    // link in its place is refused, because lstat sees the link and not its target.
    if (!want || ::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != *want) {
      return base::Fail(base::Errorf("native SVN: fetched %q does not match its receipt", p));
    }
    out.Files.push_back({p, *want});
  }
  // Uses the same pending set as the fetched rows, so a file cannot be reported both as fetched
  // and as skipped.
  for (const Value& row : *skipped) {
    if (!row.is_object()) return invalid("json: skipped row is not an object");
    const Value* path = Find(row, "path");
    const Value* reason = Find(row, "reason");
    if (path != nullptr && !path->is_string() && !path->is_null()) return invalid("json: path is not a text");
    if (reason != nullptr && !reason->is_string() && !reason->is_null()) return invalid("json: reason is not a text");
    std::string p = path && path->is_string() ? path->get<std::string>() : std::string();
    std::string why = reason && reason->is_string() ? reason->get<std::string>() : std::string();
    if (pending.erase(p) != 1) {
      return base::Fail(base::Errorf("native SVN: fetch-tree receipt names %q unexpectedly", p));
    }
    if (why != "special") return base::Fail(base::Errorf("native SVN: %q skipped for unknown reason %q", p, why));
    struct stat st;
    const std::string full = base::JoinPath(dest, p);
    // Requires proof of absence. If lstat succeeds something is there, and if it fails with
    // another error than ENOENT the absence is not shown; errno is read only after a failure.
    if (!(::lstat(full.c_str(), &st) != 0 && errno == ENOENT)) {
      return base::Fail(base::Errorf("native SVN: skipped %q is present on disk", p));
    }
    out.Skipped.push_back({p, why});
  }
  // Names left over were not mentioned by the helper at all. With 3 asked and 1 left, the message
  // says 2 of 3.
  if (!pending.empty()) {
    return base::Fail(base::Errorf("native SVN: fetch-tree accounted for %d of %d files", asked.size() - pending.size(),
                                   asked.size()));
  }
  return out;
}

}  // namespace tavrel::client
