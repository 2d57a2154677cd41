// merge_fixture.hpp: a client test double that lists a made-up repository tree and records adoptions.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/json.hpp"
#include "pkg/client/client.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit::testing {

// The required merge capabilities over `tree` (path -> "dir"/"file", root
// not included) at any revision; status answers `states` (others unversioned
// with an empty item). Calls are written to `calls`.
class MergeClient : public FakeClient {
 public:
  // Any other operation is answered with false, so code under test finds the whole-tree and batch
  // operations absent here; TreeMergeClient adds them.
  bool Offers(client::Operation op) const override {
    return op == client::Operation::kHistory || op == client::Operation::kUnschedulePlainAdds ||
           op == client::Operation::kAdoptPathDepth;
  }
  // Keys have no leading slash. Folders need entries of their own: "a/b.txt" alone does not make
  // "a" appear in the root listing. The map's order makes listings repeatable.
  std::map<std::string, std::string> tree;
  // Looked up by the exact path string passed to the status call.
  std::map<std::string, std::string> states;
  // One line per recorded call, in call order, so a test can check the sequence as well as the
  // arguments.
  std::vector<std::string> calls;
  // The paths of the latest commit only; each Commit replaces them.
  std::vector<std::string> committed;

  // The hook captures this and reads states on each call, so a test may fill the map after
  // construction. The object has to stay where it is: a copied hook would still read the first
  // object's map.
  MergeClient() {
    status = [this](const std::vector<std::string>& paths) {
      std::vector<client::StatusEntry> out;
      for (const std::string& p : paths) {
        auto it = states.find(p);
        // A path not in states adds nothing, so the answer can be shorter than the question.
        if (it != states.end()) out.push_back({p, it->second, "none", false});
      }
      return base::Result<std::vector<client::StatusEntry>>(out);
    };
  }
  // Succeeds with a fixed result and leaves tree and states as they were.
  client::CommitOutcome Commit(const base::Context&, const client::CommitRequest& q) override {
    committed = q.Paths;
    return {"Committed revision 2.\n", 0, base::Ok()};
  }
  bool HistoryEnabled() const override { return true; }
  // Returns only the direct children of the folder that url names; the revision is logged but does
  // not affect the result.
  base::Result<std::vector<client::HistoryEntry>> HistoryList(const base::Context&, const std::string& url,
                                                              int64_t revision) override {
    calls.push_back("list " + url + " @" + std::to_string(revision));
    const std::string base = "file:///repo";
    std::string folder = url.size() > base.size() ? url.substr(base.size() + 1) : "";
    std::vector<client::HistoryEntry> out;
    for (const auto& [p, kind] : tree) {
      // "a/b.txt" splits at index 1 into parent "a" and name "b.txt". A path without a slash has
      // the parent "" and keeps its full name.
      const size_t at = p.rfind('/');
      const std::string parent = at == std::string::npos ? "" : p.substr(0, at);
      if (parent == folder) out.push_back({p.substr(at == std::string::npos ? 0 : at + 1), kind, -1, 1, "", ""});
    }
    return out;
  }
  // This and the history calls below fail when reached, so code that strays onto them gets an
  // error and not made-up data.
  base::Result<int64_t> HistoryFetchFile(const base::Context&, const std::string&, int64_t,
                                         const std::string&) override {
    return base::Fail("not used");
  }
  base::Result<std::string> HistoryRepositoryUUID(const base::Context&, const std::string&) override {
    return base::Fail("not used");
  }
  base::Result<client::HistoryRevision> HistoryRevisionAt(const base::Context&, const std::string&,
                                                          base::WallTime) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<client::HistoryCommit>> HistoryLog(const base::Context&, const std::string&, int64_t,
                                                              int64_t, int64_t) override {
    return base::Fail("not used");
  }
  // Joins all paths of one call into one line, so a batch can be told from several single calls.
  base::Status UnschedulePlainAdds(const base::Context&, const std::string&,
                                   const std::vector<std::string>& paths) override {
    std::string line = "unschedule";
    for (const std::string& p : paths) line += " " + p;
    calls.push_back(line);
    return base::Ok();
  }
  // Logs the path itself, unlike the batch version in TreeMergeClient, which logs a count.
  base::Result<std::string> UpdateAdoptPathDepth(const base::Context&, const std::string&, const std::string& rel,
                                                 int64_t revision, const std::string& depth) override {
    calls.push_back("adopt " + rel + " " + depth + " @" + std::to_string(revision));
    return std::string();
  }
};

// The same with the whole-tree reader and batch adoption.
class TreeMergeClient : public MergeClient {
 public:
  // Extends the base answer, so the single-path operations stay available next to the batch ones.
  bool Offers(client::Operation op) const override {
    return MergeClient::Offers(op) || op == client::Operation::kHistoryTree ||
           op == client::Operation::kCheckAdoptBatch || op == client::Operation::kAdoptPathsDepth;
  }
  // Writes the whole tree to plan_file as one JSON object per line, with full paths at every
  // depth. The url is only logged and does not narrow the output. The three counts in the summary
  // stay zero whatever is written.
  base::Result<client::HistoryTreeSummary> HistoryListTree(const base::Context&, const std::string& url,
                                                           int64_t revision, const std::string& plan_file) override {
    calls.push_back("tree " + url + " @" + std::to_string(revision));
    plan = plan_file;
    std::ofstream out(plan_file);
    for (const auto& [p, kind] : tree) {
      base::json::Value v = base::json::Value::object();
      v["path"] = p;
      v["kind"] = kind;
      // Only files carry a size; a folder's line has no such key.
      if (kind == "file") v["size"] = 1;
      out << base::json::Encode(v) << "\n";
    }
    return client::HistoryTreeSummary{revision, 0, 0, 0};
  }
  base::Result<client::HistoryTreeReceipt> HistoryFetchTree(const base::Context&, const std::string&, int64_t,
                                                            const std::string&,
                                                            const std::vector<client::HistoryTreePair>&) override {
    return base::Fail("not used");
  }
  // Logged so that a test can see whether the check came before the adoption.
  base::Status CheckAdoptBatch(const base::Context&) override {
    calls.push_back("check batch");
    return base::Ok();
  }
  base::Result<std::string> UpdateAdoptPathsDepth(const base::Context&, const std::string&,
                                                  const std::vector<std::string>& rels, int64_t revision,
                                                  const std::string& depth) override {
    // Logs how many paths were adopted, not which: three paths give "adopt 3" followed by depth
    // and revision.
    calls.push_back("adopt " + std::to_string(rels.size()) + " " + depth + " @" + std::to_string(revision));
    return std::string();
  }
  // The plan file's path from the latest HistoryListTree call, for a test that wants to find the
  // file.
  std::string plan;
};

}  // namespace tavrel::commit::testing
