/*
 * Checks that batches repeat for the same seed and that applying them keeps disk and model equal.
 * Both tests start from the same small tree. The first works in memory through Plan and Record;
 * the second also writes the tree to disk, applies batch after batch and reads the folder back
 * each round to compare it with the model.
 */
#include "internal/syncharness/model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "internal/testing/temp_dir.hpp"

namespace tavrel::syncharness {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// The paths imply three folders, "a", "a/b" and "c". Plan deletes a folder only when there are
// more than two, so this can happen from the first round on.
std::map<std::string, std::string> First() {
  return {{"a/one.txt", "one\n"}, {"a/b/two.txt", "two\n"}, {"c/three.txt", "three\n"}, {"top.txt", "top\n"}};
}

// The folder on disk, outside nothing: files with their bytes, and folders.
void ReadTree(const fs::path& root, std::map<std::string, std::string>& files, std::set<std::string>& folders) {
  // Results are added to what the maps already hold, so the caller passes empty ones. The generic
  // form has "/" separators, as the model's keys do.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      folders.insert(rel);
    } else {
      files[rel] = ReadFile(e.path());
    }
  }
}

// The same seed makes the same batches; another seed others.
TEST(SyncModel, BatchesFollowTheSeedAlone) {
  Model a, b, c;
  a.Seed(First());
  b.Seed(First());
  c.Seed(First());
  for (int round = 1; round <= 20; ++round) {
    const Batch x = a.Plan(7, round);
    EXPECT_EQ(x.Describe(), b.Plan(7, round).Describe()) << round;
    for (const Op& op : x.ops) {
      // Both models take the ops of x, so they enter the next round in the same state.
      a.Record(op);
      b.Record(op);
    }
  }
  EXPECT_EQ(a.files(), b.files());
  std::string seven, eight;
  for (int round = 1; round <= 5; ++round) {
    // Both seeds plan from the unchanged first state, so a difference can come from the seed
    // alone.
    seven += Model(c).Plan(7, round).Describe();
    eight += Model(c).Plan(8, round).Describe();
  }
  EXPECT_NE(seven, eight);
}

// Many rounds applied on disk: the folder is the model after each, every
// kind of edit occurs, no batch touches a path twice, and gone paths are
// never reused.
TEST(SyncModel, AppliedBatchesLeaveTheFolderAsTheModelSays) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  for (const auto& [rel, text] : First()) WriteFile(root / rel, text);
  Model m;
  m.Seed(First());
  std::set<OpKind> kinds;
  for (int round = 1; round <= 40; ++round) {
    // The seed is fixed, so the check of kinds at the end depends on what these forty rounds draw;
    // a change to the draws in Plan can alter it.
    const Batch batch = m.Plan(57, round);
    std::set<std::string> paths;
    for (const Op& op : batch.ops) {
      kinds.insert(op.kind);
      EXPECT_TRUE(paths.insert(op.path).second) << "round " << round << " touches " << op.path << " twice";
      if (!op.to.empty()) {
        EXPECT_TRUE(paths.insert(op.to).second) << op.to;
        // Runs before Apply, so gone still holds the paths of earlier rounds alone.
        EXPECT_FALSE(m.gone().contains(op.to)) << op.to;
      }
      if (op.kind == OpKind::kNewFile || op.kind == OpKind::kNewFolder) {
        EXPECT_FALSE(m.gone().contains(op.path)) << op.path;
      }
    }
    ASSERT_TRUE(m.Apply(batch, root)) << batch.Describe();
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    ReadTree(root, files, folders);
    ASSERT_EQ(files, m.files()) << "round " << round << "\n" << batch.Describe();
    ASSERT_EQ(folders, m.folders()) << "round " << round << "\n" << batch.Describe();
    for (const std::string& g : m.gone()) {
      EXPECT_FALSE(m.files().contains(g) || m.folders().contains(g)) << g;
    }
  }
  // Seven is the number of OpKind values; a new kind must be counted here.
  EXPECT_EQ(kinds.size(), 7u) << "some kind of edit never occurred";
}

}  // namespace
}  // namespace tavrel::syncharness
