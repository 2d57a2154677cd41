/*
 * Draws repeatable batches of edits from a seed and a round number, and carries them out on disk
 * and in an in-memory picture of the tree. Plan works on a copy of the model, so drawing a batch
 * changes nothing; Apply then performs the ops one by one and hands each that succeeded to Record,
 * which keeps files, folders, gone paths and write counts in step. A batch fits the state it was
 * planned from, so it is applied before the next round is planned. The order of the random draws
 * is part of the result: a draw added or moved changes the edits that follow it.
 */
#include "internal/syncharness/model.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "pkg/base/format.hpp"

namespace tavrel::syncharness {

namespace fs = std::filesystem;

Rng::Rng(uint64_t seed, uint64_t stream) {
  // seed_seq works on 32-bit words, so both numbers are split in halves; otherwise seeds that
  // differ in their upper bits alone would give the same stream.
  std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(stream),
                    static_cast<uint32_t>(stream >> 32)};
  gen_.seed(seq);
}

uint64_t Rng::Below(uint64_t n) {
  // A modulo by zero is undefined, so this case returns early, and it uses up no number of the
  // generator.
  if (n == 0) return 0;
  // The library's distributions differ between implementations; a modulo
  // keeps a seed's numbers the same everywhere.
  return gen_() % n;
}

// The upper 53 bits are as many as a double holds exactly. The largest result is (2^53 - 1) /
// 2^53, so 1.0 is never reached.
double Rng::Unit() { return static_cast<double>(gen_() >> 11) / static_cast<double>(uint64_t{1} << 53); }

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool Inside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return !path.empty();
  // The slash test keeps "ab/c" out of "a": the prefix matches, but the character after it is 'b'.
  // The size test comes first, so the index is in range.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string Op::Describe() const {
  switch (kind) {
    case OpKind::kNewFile: return base::Sprintf("new file %s (%d B)", path, content.size());
    case OpKind::kChangeFile: return base::Sprintf("change %s (%d B)", path, content.size());
    case OpKind::kDeleteFile: return "delete file " + path;
    case OpKind::kRenameFile: return "rename file " + path + " -> " + to;
    case OpKind::kNewFolder: return "new folder " + path;
    case OpKind::kDeleteFolder: return "delete folder " + path;
    case OpKind::kRenameFolder: return "rename folder " + path + " -> " + to;
  }
  return "?";
}

std::string Batch::Describe() const {
  std::string out;
  for (const Op& op : ops) out += "  " + op.Describe() + "\n";
  return out;
}

void Model::AddFolderChain(const std::string& folder) {
  // "a/b/c" adds "a/b/c", "a/b" and "a". The loop stops at "", so the root itself is never stored
  // as a folder.
  for (std::string f = folder; !f.empty(); f = ParentOf(f)) folders_.insert(f);
}

void Model::Seed(const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    files_[path] = content;
    ++writes_[path];
    AddFolderChain(ParentOf(path));
  }
}

void Model::Record(const Op& op) {
  // Moves the tree at from to to, or deletes it when to is empty. Entries are taken out first and
  // put back under their new names after both scans, so no scan meets a path it has just moved.
  // With from "a" and to "moved-r3", "a/b/x" becomes "moved-r3" plus "/b/x".
  auto moveTree = [&](const std::string& from, const std::string& to) {
    std::map<std::string, std::string> moved;
    for (auto it = files_.begin(); it != files_.end();) {
      if (Inside(it->first, from)) {
        gone_.insert(it->first);
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
    std::set<std::string> folders;
    for (auto it = folders_.begin(); it != folders_.end();) {
      // The folder itself goes too, unlike in the scan of files; its remainder after from is
      // empty, so it becomes exactly to.
      if (*it == from || Inside(*it, from)) {
        gone_.insert(*it);
        if (!to.empty()) folders.insert(to + it->substr(from.size()));
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
    if (to.empty()) return;
    for (auto& [path, content] : moved) {
      ++writes_[path];
      files_[path] = std::move(content);
    }
    // A folder moved along may be committed as an addition of its own.
    for (const std::string& f : folders) {
      folders_.insert(f);
      ++writes_[f];
    }
  };
  switch (op.kind) {
    case OpKind::kNewFile:
    case OpKind::kChangeFile:
      files_[op.path] = op.content;
      ++writes_[op.path];
      AddFolderChain(ParentOf(op.path));
      break;
    case OpKind::kDeleteFile:
      // The parent folders stay in the model, since deleting a file leaves its folder on disk even
      // when that is now empty.
      files_.erase(op.path);
      gone_.insert(op.path);
      break;
    case OpKind::kRenameFile: {
      // The bytes are taken before the old entry is erased. The target's folder is not added here,
      // so it must already be in the model; Plan renames within the same folder.
      std::string content = std::move(files_[op.path]);
      files_.erase(op.path);
      gone_.insert(op.path);
      files_[op.to] = std::move(content);
      ++writes_[op.to];
      break;
    }
    case OpKind::kNewFolder:
      // Missing parents are added as folders, but the write is counted for the named folder alone.
      AddFolderChain(op.path);
      ++writes_[op.path];
      break;
    case OpKind::kDeleteFolder: moveTree(op.path, ""); break;
    case OpKind::kRenameFolder: moveTree(op.path, op.to); break;
  }
}

Model Model::Within(const std::string& folder) const {
  // Paths keep their full names in the result; they are not made relative to folder. An empty
  // folder selects the whole model.
  auto in = [&](const std::string& p) { return p == folder || Inside(p, folder); };
  Model out;
  for (const auto& [p, c] : files_) {
    if (in(p)) out.files_[p] = c;
  }
  for (const std::string& f : folders_) {
    if (in(f)) out.folders_.insert(f);
  }
  for (const std::string& g : gone_) {
    if (in(g)) out.gone_.insert(g);
  }
  for (const auto& [p, n] : writes_) {
    if (in(p)) out.writes_[p] = n;
  }
  return out;
}

namespace {

// Bytes that name their seed, round and path on the first line, so a file
// found on a server tells where it came from; large ones span many blocks.
std::string Content(Rng& rng, uint64_t seed, int round, const std::string& path) {
  // One file in four gets 100000 to 399999 bytes, the others 40 to 2039.
  const size_t size = rng.Chance(1, 4) ? 100000 + rng.Below(300000) : 40 + rng.Below(2000);
  std::string s = base::Sprintf("seed %d round %d %s\n", seed, round, path);
  // The salt makes the numbered lines differ between two writes of the same path, so a change
  // reaches past the first line.
  const uint64_t salt = rng.Below(1000000);
  for (size_t line = 0; s.size() < size; ++line) s += base::Sprintf("%d %d %s\n", line, salt ^ line, path);
  // The text is at least size bytes long by now, so this only cuts. With a small size and a long
  // path it can cut the first line as well.
  s.resize(size);
  return s;
}

}  // namespace

Batch Model::Plan(uint64_t seed, int round) const {
  Rng rng(seed, static_cast<uint64_t>(round));
  // Ops are recorded in this copy as they are drawn, so later draws no longer see files and
  // folders that earlier ops took away.
  Model sim = *this;
  Batch b;
  b.round = round;
  // Each path is touched once: a path is free while neither it nor a folder
  // above it is touched; a folder's tree is free while nothing inside it is.
  std::vector<std::string> touched;
  auto free = [&](const std::string& p) {
    return std::none_of(touched.begin(), touched.end(), [&](const std::string& t) { return t == p || Inside(p, t); });
  };
  // Once "a/x" is touched, "a" still passes free but not freeTree; moving or deleting it would
  // take "a/x" along a second time.
  auto freeTree = [&](const std::string& f) {
    return free(f) && std::none_of(touched.begin(), touched.end(), [&](const std::string& t) { return Inside(t, f); });
  };
  auto pick = [&](const std::vector<std::string>& from) -> std::string {
    return from.empty() ? std::string() : from[rng.Below(from.size())];
  };
  auto add = [&](Op op) {
    touched.push_back(op.path);
    if (!op.to.empty()) touched.push_back(op.to);
    sim.Record(op);
    b.ops.push_back(std::move(op));
  };
  // What existed before this batch and is still free.
  auto oldFolders = [&] {
    std::vector<std::string> out;
    for (const std::string& f : sim.folders_) {
      if (folders_.contains(f) && freeTree(f)) out.push_back(f);
    }
    return out;
  };
  auto oldFiles = [&] {
    std::vector<std::string> out;
    for (const auto& [f, content] : sim.files_) {
      if (files_.contains(f) && free(f)) out.push_back(f);
    }
    return out;
  };
  auto join = [](const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  };

  // Folder edits come first, while no path is touched yet and whole trees are still free. The
  // target counts as touched too, so later steps pick nothing inside the moved tree.
  if (rng.Chance(1, 4)) {
    if (const std::string f = pick(oldFolders()); !f.empty()) {
      add({.kind = OpKind::kRenameFolder, .path = f, .to = join(ParentOf(f), base::Sprintf("moved-r%d", round))});
    }
  }
  if (folders_.size() > 2 && rng.Chance(1, 5)) {
    if (const std::string f = pick(oldFolders()); !f.empty()) add({.kind = OpKind::kDeleteFolder, .path = f});
  }
  // Taken after the folder rename and deletion, so it holds no folder they removed, and no later
  // step removes one. The empty string stands for the root.
  std::vector<std::string> homes = {""};
  for (const std::string& f : oldFolders()) homes.push_back(f);
  // Every new folder gets a file of its own: the first new files go there.
  std::vector<std::string> made;
  if (rng.Chance(1, 2)) {
    std::string folder = base::Sprintf("dir-r%d", round);
    // The parent is drawn before the one-in-three test, so both outcomes use up the same numbers.
    if (const std::string parent = pick(homes); rng.Chance(1, 3)) folder = join(parent, folder);
    add({.kind = OpKind::kNewFolder, .path = folder});
    made.push_back(folder);
    if (rng.Chance(1, 3)) {
      add({.kind = OpKind::kNewFolder, .path = folder + "/sub"});
      made.push_back(folder + "/sub");
    }
    homes.insert(homes.end(), made.begin(), made.end());
  }
  // Two to five files. made holds at most two folders, so even the minimum gives each of them its
  // file.
  const int fresh = 2 + static_cast<int>(rng.Below(4));
  for (int i = 0; i < fresh; ++i) {
    const std::string home = static_cast<size_t>(i) < made.size() ? made[static_cast<size_t>(i)] : pick(homes);
    const std::string path = join(home, base::Sprintf("new-r%d-%d.txt", round, i));
    add({.kind = OpKind::kNewFile, .path = path, .content = Content(rng, seed, round, path)});
  }
  const int changes = 1 + static_cast<int>(rng.Below(3));
  for (int i = 0; i < changes; ++i) {
    // The list is built anew on each pass, which drops the file just changed. Files new in this
    // batch are not in files_ and so are not picked.
    if (const std::string f = pick(oldFiles()); !f.empty()) {
      add({.kind = OpKind::kChangeFile, .path = f, .content = Content(rng, seed, round, f)});
    }
  }
  if (rng.Chance(1, 2)) {
    if (const std::string f = pick(oldFiles()); !f.empty()) add({.kind = OpKind::kDeleteFile, .path = f});
  }
  // The index keeps two renames in one folder apart: in round 4, "a/one.txt" may become
  // "a/renamed-r4-0.txt" and its neighbour "a/renamed-r4-1.txt".
  const int renames = 1 + static_cast<int>(rng.Below(2));
  for (int i = 0; i < renames; ++i) {
    if (const std::string f = pick(oldFiles()); !f.empty()) {
      add({.kind = OpKind::kRenameFile,
           .path = f,
           .to = join(ParentOf(f), base::Sprintf("renamed-r%d-%d.txt", round, i))});
    }
  }
  return b;
}

// Stops at the first failure; the ops before it remain done, both on disk and in the model.
base::Status Model::Apply(const Batch& batch, const fs::path& root) {
  for (const Op& op : batch.ops) {
    std::error_code ec;
    const fs::path at = root / op.path;
    switch (op.kind) {
      case OpKind::kNewFile:
      case OpKind::kChangeFile: {
        fs::create_directories(at.parent_path(), ec);
        if (ec) return base::Fail(base::Errorf("create %s: %s", at.parent_path().string(), ec.message()));
        // In place: a changed file keeps its identity, as an editor that
        // saves over the file leaves it.
        std::ofstream out(at, std::ios::binary | std::ios::trunc);
        out.write(op.content.data(), static_cast<std::streamsize>(op.content.size()));
        // Closing flushes the buffer, so the test below also sees late write errors. A failed open
        // ends up there too.
        out.close();
        if (!out) return base::Fail(base::Errorf("write %s", at.string()));
        break;
      }
      case OpKind::kDeleteFile:
        // remove returns false without an error code when nothing was there. That counts as a
        // failure, because the disk then no longer matches the model.
        if (!fs::remove(at, ec) || ec) return base::Fail(base::Errorf("delete %s: %s", at.string(), ec.message()));
        break;
      case OpKind::kDeleteFolder:
        fs::remove_all(at, ec);
        if (ec) return base::Fail(base::Errorf("delete %s: %s", at.string(), ec.message()));
        break;
      case OpKind::kRenameFile:
      case OpKind::kRenameFolder:
        fs::rename(at, root / op.to, ec);
        if (ec) return base::Fail(base::Errorf("rename %s: %s", at.string(), ec.message()));
        break;
      case OpKind::kNewFolder:
        fs::create_directories(at, ec);
        if (ec) return base::Fail(base::Errorf("create %s: %s", at.string(), ec.message()));
        break;
    }
    Record(op);
  }
  return base::Ok();
}

}  // namespace tavrel::syncharness
