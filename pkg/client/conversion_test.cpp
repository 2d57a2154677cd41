/*
 * Checks the conversion records and operations in three stages, from plain data to a real
 * repository. The record tests build entries with the small helpers below and feed them to the
 * clean check and the receipt decoder without starting a process. The next stage uses a
 * command-line client and a scripted helper to pin down which refusals come before the helper
 * runs. The last one lets the real helper inspect a working copy, sees an edit turn it unclean,
 * and makes an empty checkout at an older revision. Refusals are compared by their full message,
 * so changing a text means changing it here too.
 */
#include "pkg/client/conversion.hpp"

#include <gtest/gtest.h>

#include "pkg/client/ops_fixture_test.hpp"

namespace tavrel::client {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::OpsTest;
using testing::RealHelperPath;

// The values follow the member order of ConversionInventoryEntry. The six flags are all bool, so
// reordering them in the struct would still compile and silently change what these builders mean.
ConversionInventoryEntry Dir(std::string path) {
  return {std::move(path), "normal", "none", "dir", "infinity", 1, true, false, false, false, false, false};
}
// Props is "normal" here and "none" in Dir, so the clean case covers both accepted values. The
// depth "unknown" shows that files are not held to "infinity".
ConversionInventoryEntry File(std::string path) {
  return {std::move(path), "normal", "normal", "file", "unknown", 1, true, false, false, false, false, false};
}
// An object without a revision and not versioned. The caller picks the item, of which the clean
// check accepts only "ignored" and "unversioned".
ConversionInventoryEntry Loose(std::string path, std::string item) {
  return {std::move(path), std::move(item), "none", "unknown", "unknown", std::nullopt,
          false,           false,           false,  false,     false,     false};
}

// An empty want means the inventory must pass. Where a message ends in a path, that path also
// proves which entry stopped the check.
TEST(ConversionRecords, CheckFullClean) {
  struct Case {
    std::string name;
    std::vector<ConversionInventoryEntry> entries;
    std::string want;
  } cases[] = {
      {"clean", {Dir("."), Dir("d"), File("d/a.txt"), Loose("d/tmp", "unversioned"), Loose("x.o", "ignored")}, ""},
      {"only an unversioned root",
       {Loose(".", "unversioned")},
       "conversion inventory has an unsupported local object: ."},
      {"shallow folder",
       {Dir("."),
        [] {
          // The lambda is called on the spot, which allows one member of a ready entry to be
          // altered inside the initializer list.
          auto e = Dir("d");
          e.Depth = "files";
          return e;
        }()},
       "working copy is not ready for conversion: d"},
      {"modified file",
       {Dir("."),
        [] {
          auto e = File("a");
          e.Item = "modified";
          return e;
        }()},
       "working copy is not ready for conversion: a"},
      {"changed properties",
       {Dir("."),
        [] {
          auto e = File("a");
          // Item stays "normal", so only the property test can refuse this entry.
          e.Props = "modified";
          return e;
        }()},
       "working copy is not ready for conversion: a"},
      {"versioned without revision",
       {Dir("."),
        [] {
          auto e = File("a");
          // Versioned stays true, so the check meets a versioned entry whose optional revision is
          // empty and must not dereference it.
          e.Revision.reset();
          return e;
        }()},
       "working copy is not ready for conversion: a"},
      {"symlink kind",
       {Dir("."),
        [] {
          auto e = File("a");
          e.Kind = "symlink";
          return e;
        }()},
       "working copy is not ready for conversion: a"},
      {"conflicted",
       {Dir("."),
        [] {
          auto e = File("a");
          // The entry is otherwise ready, so the flag alone causes the refusal.
          e.Conflicted = true;
          return e;
        }()},
       "working copy has unsupported conversion state: a"},
      {"switched",
       {Dir("."),
        [] {
          auto e = Dir("d");
          e.Switched = true;
          return e;
        }()},
       "working copy has unsupported conversion state: d"},
      {"write-locked",
       {[] {
         auto e = Dir(".");
         // The root is the only entry. The flag is refused inside the loop, before the
         // missing-root message could apply.
         e.WCLocked = true;
         return e;
       }()},
       "working copy has unsupported conversion state: ."},
      {"missing file",
       {Dir("."), Loose("gone", "missing")},
       "conversion inventory has an unsupported local object: gone"},
      {"duplicate path", {Dir("."), File("a"), File("a")}, "conversion inventory has an invalid path"},
      {"climbing path", {Dir("."), File("../a")}, "conversion inventory has an invalid path"},
      {"root a file",
       {[] {
         // A ready versioned file passes each test in the loop; only its kind keeps it from
         // counting as the root.
         auto e = File(".");
         return e;
       }()},
       "conversion inventory is missing its versioned directory root"},
      {"no root", {Dir("d")}, "conversion inventory is missing its versioned directory root"},
  };
  for (const Case& k : cases) {
    base::Status st = ConversionInventory{k.entries}.CheckFullClean();
    if (k.want.empty()) {
      EXPECT_TRUE(st) << k.name << ": " << st.error().Message();
    } else {
      // Fatal on purpose: the next line reads the error, which exists only when the check failed.
      ASSERT_FALSE(st) << k.name;
      EXPECT_EQ(st.error().Message(), k.want) << k.name;
    }
  }
}

TEST(ConversionRecords, InventoryDecoder) {
  // Builds a fresh valid receipt per call, so the edit of one case cannot leak into the next.
  auto receipt = [](std::function<void(Value&)> edit) {
    Value r = {{"schema", "tavrel.native-svn/v1"}, {"ok", true}, {"inventory_version", 1}, {"remote", false}};
    // The entries go through to_json, so the good case also shows that writer and decoder agree on
    // the keys. The edits below address them by index: 0 is the root, 1 the file, 2 the
    // unversioned object.
    r["entries"] = Value::array({Value(Dir(".")), Value(File("a.txt")), Value(Loose("tmp", "unversioned"))});
    // Leaves the optional flag out of the file entry, which must still decode as equal to
    // File("a.txt"), with Conflicted false.
    r["entries"][1].erase("conflicted");
    // The good case passes nullptr, which makes an empty function; calling it would throw.
    if (edit) edit(r);
    return r;
  };
  auto good = ParseConversionInventory(receipt(nullptr));
  ASSERT_TRUE(good) << good.error().Message();
  // Comparing whole vectors also fixes the order, which must be that of the receipt.
  EXPECT_EQ(good->Entries,
            (std::vector<ConversionInventoryEntry>{Dir("."), File("a.txt"), Loose("tmp", "unversioned")}));
  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
  } bad[] = {
      {"version 2", [](Value& r) { r["inventory_version"] = 2; }},
      {"remote", [](Value& r) { r["remote"] = true; }},
      {"no entries", [](Value& r) { r["entries"] = Value::array(); }},
      {"fractional revision", [](Value& r) { r["entries"][1]["revision"] = 1.5; }},
      {"negative revision", [](Value& r) { r["entries"][1]["revision"] = -1; }},
      {"revision missing", [](Value& r) { r["entries"][1].erase("revision"); }},
      {"duplicate path", [](Value& r) { r["entries"][2]["path"] = "a.txt"; }},
      {"no root", [](Value& r) { r["entries"][0]["path"] = "b"; }},
      {"empty kind", [](Value& r) { r["entries"][1]["kind"] = ""; }},
      {"copied not a truth value", [](Value& r) { r["entries"][1]["copied"] = 0; }},
      {"conflicted not a truth value", [](Value& r) { r["entries"][1]["conflicted"] = "no"; }},
      {"backslash path", [](Value& r) { r["entries"][2]["path"] = "a\\b"; }},
      {"entry not an object", [](Value& r) { r["entries"][2] = "tmp"; }},
  };
  // The number 0 for copied must fail because it is not a boolean, and renaming the root to "b"
  // leaves valid entries but no ".".
  for (const Case& k : bad) {
    auto got = ParseConversionInventory(receipt(k.edit));
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().Message(), "native SVN returned an incomplete conversion inventory") << k.name;
  }
}

class ConversionTest : public OpsTest {};

TEST_F(ConversionTest, RefusalsBeforeAnyProcess) {
  // A client on the command-line road refuses all three operations by itself, so the made-up URL
  // and folder are never used.
  auto cli = Cli();
  EXPECT_EQ(cli->InspectConversionRoot(ctx_, "file:///r").error().Message(),
            "conversion root inspection requires native SVN");
  EXPECT_EQ(cli->ConversionInventory(ctx_, "/w").error().Message(),
            "conversion inventory requires the native SVN helper");
  EXPECT_EQ(cli->CheckoutDepthEmptyAt(ctx_, "file:///r", "/w", 1).error().Message(),
            "bound sparse checkout requires native SVN and an explicit revision");

  // Both features are announced, since the folder checks come after the feature checks and would
  // otherwise not be reached.
  auto c = Script("exit 9", R"("conversion_inventory_v1","sparse_checkout_v1")");
  const fs::path prepared = dir_.path() / "prepared";
  // An empty ".svn" folder is enough, because only the existence of the name is tested.
  fs::create_directories(prepared / ".svn");
  fs::create_directories(dir_.path() / "target");
  // The link leads to a folder that would be accepted by its own path, so the refusal can only
  // come from the link.
  fs::create_symlink(dir_.path() / "target", dir_.path() / "link");
  struct Case {
    std::string name, folder;
    int64_t revision;
    std::string want;
  } cases[] = {
      {"revision -1", (dir_.path() / "target").string(), -1,
       "bound sparse checkout requires native SVN and an explicit revision"},
      {"relative folder", "target", 1, "bound sparse checkout requires native SVN and an explicit revision"},
      {"missing folder", (dir_.path() / "missing").string(), 1,
       "bound checkout requires the caller's existing ordinary directory"},
      {"symbolic link", (dir_.path() / "link").string(), 1,
       "bound checkout requires the caller's existing ordinary directory"},
      {"already a working copy", prepared.string(), 1, "bound checkout refuses an existing or unreadable working copy"},
  };
  for (const Case& k : cases) {
    auto got = c->CheckoutDepthEmptyAt(ctx_, "file:///r", k.folder, k.revision);
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().Message(), k.want) << k.name;
  }
  // None of the cases may get as far as the helper.
  EXPECT_EQ(Runs(), 0);
  auto lacking = Script("exit 9", R"("conversion_inventory_v1")");
  // Folder and revision are both acceptable here, which leaves the unannounced feature as the only
  // reason to refuse.
  auto st = lacking->CheckoutDepthEmptyAt(ctx_, "file:///r", (dir_.path() / "target").string(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "native SVN helper lacks sparse_checkout_v1; upgrade helper before mutation");
}

class ConversionRealTest : public OpsTest {
 protected:
  // A fatal assertion in SetUp also keeps the test body from running, so the body can rely on the
  // repository, the checkout and the client.
  void SetUp() override {
    ASSERT_FALSE(RealHelperPath().empty()) << "tavrel-svn of this tree not built";
    auto repo = svntest::Repo::Create();
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    // Two commits give revisions 1 and 2. The working copy is checked out after both, so a
    // checkout at 1 can be told from one at the head.
    ASSERT_TRUE(repo_->Commit({{"a.txt", "alpha\n"}, {"d/b.txt", "beta\n"}}));
    ASSERT_TRUE(repo_->Commit({{"a.txt", "alpha 2\n"}}));
    wc_ = (repo_->dir() / "wc").string();
    ASSERT_TRUE(repo_->Checkout(wc_));
    // This folder was never committed; the clean check in the test must pass with it in place.
    fs::create_directories(fs::path(wc_) / ".tavrel");
    client_ = Real();
  }
  std::unique_ptr<svntest::Repo> repo_;
  std::unique_ptr<ExecClient> client_;
  std::string wc_;
};

TEST_F(ConversionRealTest, RootInventoryAndBoundCheckout) {
  auto root = client_->InspectConversionRoot(ctx_, wc_);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->URL, repo_->url());
  EXPECT_EQ(root->Revision, 2);
  // The same inspection works on a URL without a working copy and must name the same repository.
  auto by_url = client_->InspectConversionRoot(ctx_, repo_->url());
  ASSERT_TRUE(by_url) << by_url.error().Message();
  EXPECT_EQ(by_url->UUID, root->UUID);
  // The file exists, so the lookup answers, but its kind is not "dir".
  auto file = client_->InspectConversionRoot(ctx_, repo_->UrlOf("a.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "conversion root identity is incomplete");

  auto inv = client_->ConversionInventory(ctx_, wc_);
  ASSERT_TRUE(inv) << inv.error().Message();
  std::vector<std::string> paths;
  for (const auto& e : inv->Entries) paths.push_back(e.Path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "d/b.txt"), paths.end());
  EXPECT_EQ(paths.front(), ".");
  EXPECT_TRUE(inv->CheckFullClean()) << inv->CheckFullClean().error().Message();
  // The edit changes the length from 5 to 7 bytes, so noticing it does not depend on file times.
  // The inventory still decodes; only the clean check refuses.
  tavrel::testing::WriteFile(fs::path(wc_) / "d/b.txt", "edited\n");
  auto dirty = client_->ConversionInventory(ctx_, wc_);
  ASSERT_TRUE(dirty) << dirty.error().Message();
  auto st = dirty->CheckFullClean();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "working copy is not ready for conversion: d/b.txt");

  // An empty working copy bound to revision 1 in a folder the caller made.
  const fs::path bound = repo_->dir() / "bound";
  // The folder has to exist first, since the operation refuses to create it.
  fs::create_directories(bound);
  auto out = client_->CheckoutDepthEmptyAt(ctx_, repo_->url(), bound.string(), 1);
  ASSERT_TRUE(out) << out.error().Message();
  auto receipt = base::json::Decode(*out);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["revision"], 1);
  // The file exists at revision 1, so its absence shows that depth "empty" was honoured.
  EXPECT_FALSE(fs::exists(bound / "a.txt"));
  // Asks the new working copy itself for its revision, independently of the receipt.
  auto info = client_->NativeInfo(ctx_, bound.string());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Revision, 1);
  // The first checkout left a ".svn" behind, so repeating the same call is refused.
  auto again = client_->CheckoutDepthEmptyAt(ctx_, repo_->url(), bound.string(), 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "bound checkout refuses an existing or unreadable working copy");
}

}  // namespace
}  // namespace tavrel::client
