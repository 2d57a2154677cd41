// model.hpp: what a synchronised folder should hold, and the batches of
// edits a test makes to it (test-only).
//
// The model is the folder as the user left it: every file with its bytes and
// every folder. A batch is drawn from a seed and a round number alone, so the
// same seed always makes the same edits, however the processes under test
// behaved; applying it changes the folder on disk and the model together.
// Names are never used twice, so a path seen on a server tells which write
// of the test put it there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::syncharness {

// The pseudo-random numbers of one seed and one stream (a round, a purpose):
// the same pair always gives the same numbers.
class Rng {
 public:
  Rng(uint64_t seed, uint64_t stream);
  // Uniform in [0, n); 0 for n == 0.
  uint64_t Below(uint64_t n);
  // True num times in den.
  bool Chance(uint64_t num, uint64_t den) { return Below(den) < num; }
  // Uniform in [0, 1).
  double Unit();

 private:
  std::mt19937_64 gen_;
};

enum class OpKind { kNewFile, kChangeFile, kDeleteFile, kRenameFile, kNewFolder, kDeleteFolder, kRenameFolder };

// One edit of a batch; paths are relative to the folder's root, with "/".
struct Op {
  OpKind kind = OpKind::kNewFile;
  std::string path;
  std::string to;       // the new path of a rename
  std::string content;  // the bytes a new or changed file gets
  // "new a/b.txt (120 B)", "rename a/b.txt -> a/c.txt", ...
  std::string Describe() const;
};

struct Batch {
  int round = 0;
  std::vector<Op> ops;
  std::string Describe() const;  // one op a line
};

class Model {
 public:
  // The folder's first contents (files by path; their folders follow).
  void Seed(const std::map<std::string, std::string>& files);

  const std::map<std::string, std::string>& files() const { return files_; }
  const std::set<std::string>& folders() const { return folders_; }
  // The paths that held a file or folder once and hold none now: a server
  // may still show them until the deletion or rename is published.
  const std::set<std::string>& gone() const { return gone_; }
  // How often the test wrote each path (created, changed, or made it as the
  // target of a rename): a server's history touches it at most as often.
  const std::map<std::string, int>& writes() const { return writes_; }

  // The batch of round drawn from seed for the model as it stands: new,
  // changed, deleted and renamed files and folders, each path touched once.
  Batch Plan(uint64_t seed, int round) const;
  // Makes the batch's edits under root and in the model.
  [[nodiscard]] base::Status Apply(const Batch& batch, const std::filesystem::path& root);
  // The model's side of Apply alone.
  void Record(const Op& op);
  // The part of the model at or inside folder: its files, folders, gone
  // paths and writes.
  Model Within(const std::string& folder) const;

 private:
  void AddFolderChain(const std::string& folder);

  std::map<std::string, std::string> files_;
  std::set<std::string> folders_;
  std::set<std::string> gone_;
  std::map<std::string, int> writes_;
};

// "a/b/c.txt" -> "a/b"; "c.txt" -> "".
std::string ParentOf(const std::string& path);
// Whether path is inside folder (folder itself excluded).
bool Inside(const std::string& path, const std::string& folder);

}  // namespace tavrel::syncharness
