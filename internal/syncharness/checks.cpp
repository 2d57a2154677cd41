/*
 * Runs the Subversion tools on a repository and reduces their output to plain values that are then
 * compared with the model. An export of the head becomes paths and digests for CompareHead, and
 * the XML log becomes entries for CheckHistory and Touches. Both readers yield paths relative to
 * the root without a leading slash, so the comparisons are exact string lookups. Reading can fail
 * and returns a result, while the comparisons work in memory and return findings. Calls share
 * nothing but the scratch folder, which ReadHead clears, so concurrent reads need separate ones.
 */
#include "internal/syncharness/checks.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::syncharness {

namespace fs = std::filesystem;

namespace {

std::string URL(const fs::path& repo) { return "file://" + repo.string(); }

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The count in the tail is the total, not the remainder: 25 items print 20 names and then "... (25
// in all)".
std::string Join(const std::vector<std::string>& items, size_t limit = 20) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > limit) out += base::Sprintf(", ... (%d in all)", items.size());
  return out;
}

}  // namespace

// argv must hold at least the program, since front() is taken unchecked.
base::Result<std::string> RunTool(std::vector<std::string> argv, size_t max_stdout) {
  base::ProcessSpec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  base::RunOptions opts;
  opts.max_stdout = max_stdout;
  auto r = base::Run(base::Context::Background(), spec, opts);
  // err is a status, so false means the run itself failed; a tool that ran and exited badly is
  // caught by the next check.
  if (!r.err) return base::Fail(base::Errorf("%s: %w", argv.front(), r.err.error()));
  if (!r.exit.Success()) {
    return base::Fail(base::Errorf("%s %s: %s %s", argv.front(), argv.size() > 1 ? argv[1] : "", r.exit.ToString(),
                                   std::string(base::TrimSpace(r.stderr_data))));
  }
  return std::move(r.stdout_data);
}

base::Result<int64_t> Youngest(const fs::path& repo) {
  const std::string out = TAVREL_TRY(RunTool({"svnlook", "youngest", repo.string()}));
  try {
    // The tool ends its number with a newline, hence the trim. Output without a number, or one too
    // large, makes stoll throw and becomes an error quoting the output.
    return std::stoll(std::string(base::TrimSpace(out)));
  } catch (...) {
    return base::Fail(base::Errorf("svnlook youngest: %q", out));
  }
}

base::Result<HeadTree> ReadHead(const fs::path& repo, const fs::path& scratch) {
  std::error_code ec;
  // The export's --force writes over an existing folder without removing what else is there, so
  // leftovers of an earlier export would count as part of the head.
  fs::remove_all(scratch, ec);
  TAVREL_TRY(RunTool({"svn", "export", "-q", "--force", URL(repo), scratch.string()}));
  HeadTree out;
  // A failure to open the folder or to step on sets ec and ends the loop; the check after it then
  // returns an error instead of a partial tree.
  for (auto it = fs::recursive_directory_iterator(scratch, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), scratch).generic_string();
    if (it->is_directory(ec)) {
      out.folders.insert(rel);
    } else {
      out.files[rel] = base::Sha256Hex(ReadWhole(it->path()));
    }
  }
  if (ec) return base::Fail(base::Errorf("read export %s: %s", scratch.string(), ec.message()));
  fs::remove_all(scratch, ec);
  return out;
}

base::Result<std::vector<LogEntry>> ReadLog(const fs::path& repo, int64_t from, int64_t to) {
  // svn takes a descending range as a request for reverse order, so 5:4 would list both revisions
  // instead of none.
  if (to < from) return std::vector<LogEntry>{};
  const std::string xml = TAVREL_TRY(
      RunTool({"svn", "log", "--xml", "-v", "--with-all-revprops", "-r", base::Sprintf("%d:%d", from, to), URL(repo)}));
  std::vector<LogEntry> log = ParseLog(xml);
  for (LogEntry& e : log) {
    for (auto& [action, path] : e.paths) {
      if (path.starts_with("/")) path.erase(0, 1);
    }
  }
  return log;
}

base::Status Verify(const fs::path& repo, int64_t from, int64_t to) {
  TAVREL_TRY(RunTool({"svnadmin", "verify", "-q", "-r", base::Sprintf("%d:%d", from, to), repo.string()}));
  return base::Ok();
}

// Looks from the model to the head for missing and wrong paths, then from the head back to the
// model for extra ones. Differing bytes are reported in the first pass only. Folders carry a
// trailing "/" in the findings, so a model file "x" that is a folder in the head shows as missing
// "x" and also as extra "x/".
HeadDiff CompareHead(const Model& model, const HeadTree& head) {
  HeadDiff d;
  for (const auto& [path, content] : model.files()) {
    auto it = head.files.find(path);
    if (it == head.files.end()) {
      d.missing.push_back(path);
    } else if (it->second != base::Sha256Hex(content)) {
      d.wrong.push_back(path);
    }
  }
  for (const std::string& f : model.folders()) {
    if (!head.folders.contains(f)) d.missing.push_back(f + "/");
  }
  // The lookup goes by kind, so a path the model holds as the other kind still counts as extra. A
  // gone path that the model holds again returns early and is not lingering.
  auto unknown = [&](const std::string& path, bool folder) {
    if (folder ? model.folders().contains(path) : model.files().contains(path)) return;
    if (model.gone().contains(path)) {
      d.lingering.push_back(folder ? path + "/" : path);
    } else {
      d.unexpected.push_back(folder ? path + "/" : path);
    }
  };
  for (const auto& [path, digest] : head.files) unknown(path, false);
  for (const std::string& f : head.folders) unknown(f, true);
  return d;
}

std::string HeadDiff::Describe() const {
  std::string out;
  if (!missing.empty()) out += "missing: " + Join(missing) + "\n";
  if (!wrong.empty()) out += "wrong bytes: " + Join(wrong) + "\n";
  if (!unexpected.empty()) out += "unexpected: " + Join(unexpected) + "\n";
  if (!lingering.empty()) out += "deleted or renamed but still there: " + Join(lingering) + "\n";
  return out;
}

// Counts a revision once however many of its entries match. Only the exact path matches: a
// revision that lists just a parent folder, as a folder copy can, adds nothing.
int Touches(const std::vector<LogEntry>& log, const std::string& path) {
  int n = 0;
  for (const LogEntry& e : log) {
    const bool touched = std::any_of(e.paths.begin(), e.paths.end(), [&](const auto& p) {
      return p.second == path && (p.first == "A" || p.first == "M" || p.first == "R");
    });
    if (touched) ++n;
  }
  return n;
}

HistoryFindings CheckHistory(const Model& model, const std::vector<LogEntry>& log) {
  HistoryFindings f;
  std::map<std::string, std::vector<int64_t>> ids;
  std::map<std::string, int> touches, deletions;
  for (const LogEntry& e : log) {
    // An identifier that is present but empty counts as none; otherwise such revisions would be
    // grouped as doubles of each other.
    if (auto id = e.revprops.find(kCommitIDProperty); id != e.revprops.end() && !id->second.empty()) {
      ids[id->second].push_back(e.revision);
    } else {
      f.unidentified.push_back(e.revision);
    }
    std::set<std::string> seen;
    for (const auto& [action, path] : e.paths) {
      // The same action on the same path counts once per revision, so "A b.txt" listed twice is
      // one touch. A deletion and an addition of one path in one revision differ in action and are
      // both counted.
      if (!seen.insert(action + path).second) continue;
      if (action == "D") {
        ++deletions[path];
      } else {
        ++touches[path];
      }
    }
  }
  for (auto& [id, revisions] : ids) {
    if (revisions.size() > 1) f.doubled_ids[id] = revisions;
  }
  for (const auto& [path, n] : touches) {
    auto w = model.writes().find(path);
    // A path the model never wrote is allowed no touches. With two writes, two touches pass and
    // three are reported as 3, the full count rather than the excess.
    if (n > (w == model.writes().end() ? 0 : w->second)) f.doubled_changes[path] = n;
  }
  // Names are never used twice, so a path is deleted at most once.
  for (const auto& [path, n] : deletions) {
    // The lookup creates a 0 for a path not reported yet, and max keeps the larger figure: 3
    // touches and 2 deletions stay 3.
    if (n > 1) f.doubled_changes[path] = std::max(f.doubled_changes[path], n);
  }
  return f;
}

// Empty when there are no findings. Only the revisions without an identifier go through Join and
// are cut at its limit.
std::string HistoryFindings::Describe() const {
  std::string out;
  for (const auto& [id, revisions] : doubled_ids) {
    std::string revs;
    for (int64_t r : revisions) revs += base::Sprintf(" r%d", r);
    out += "commit identifier " + id + " on" + revs + "\n";
  }
  if (!unidentified.empty()) {
    std::vector<std::string> revs;
    for (int64_t r : unidentified) revs.push_back(base::Sprintf("r%d", r));
    out += "revisions without a commit identifier: " + Join(revs) + "\n";
  }
  for (const auto& [path, n] : doubled_changes) out += base::Sprintf("%s committed %d times\n", path, n);
  return out;
}

// Keeps the order of the operations and any repeats. A folder rename yields the new folder alone,
// not the files it carries, and deletions yield nothing.
std::vector<std::string> WrittenPaths(const Batch& batch) {
  std::vector<std::string> out;
  for (const Op& op : batch.ops) {
    switch (op.kind) {
      case OpKind::kNewFile:
      case OpKind::kChangeFile:
      case OpKind::kNewFolder: out.push_back(op.path); break;
      case OpKind::kRenameFile:
      case OpKind::kRenameFolder: out.push_back(op.to); break;
      case OpKind::kDeleteFile:
      case OpKind::kDeleteFolder: break;
    }
  }
  return out;
}

}  // namespace tavrel::syncharness
