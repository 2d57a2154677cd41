// wc_verbs_test.cpp: status, info, property and plain working-copy verbs of
// the built helper against real repositories and working copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/receipt_spool.hpp"
#include "native/tavrel-svn/testing/wc_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

using testing::HelperOptions;
using testing::HelperResult;
namespace fs = std::filesystem;

using testing::kAt;
using testing::kPolish;

// Runs the built helper's verbs against a small real repository and working copy and compares the
// receipts it prints. SetUp gives each test a fresh checkout of the same five files, held by the
// base fixture as repo_ and wc_. A test then brings the tree into some state with Write,
// std::filesystem or the svn client through Svn, calls the helper through ExpectOk, ExpectUsage or
// Helper, and checks receipt, exit code and disk content. Entry and Status build the expected JSON
// text, so field order, entry order and spacing count wherever a whole receipt is compared.
class WcVerbs : public testing::WcFixture {
 protected:
  // The checkout is at revision 1, which the revision numbers expected in the tests count from:
  // the first later commit is 2, the next 3. Changing this file list also changes the whole-tree
  // listings in the status tests.
  void SetUp() override {
    WcFixture::SetUp();
    // A failed ASSERT inside a called function returns from that function alone. The wrapper
    // passes the failure on and leaves SetUp, and googletest then skips the test body instead of
    // running it on a half-made checkout.
    ASSERT_NO_FATAL_FAILURE(
        CheckoutWith({{"a.txt", "a\n"}, {"p.txt", "p\n"}, {"d/f.txt", "f\n"}, {kPolish, "pl\n"}, {kAt, "at\n"}}));
  }

  // A text conflict on a.txt: a newer revision changes it while the working
  // copy holds another local change, and the update postpones the conflict.
  void MakeTextConflict(const std::string& theirs = "theirs\n") {
    // The commit goes through repo_, so the working copy stays one revision behind until the
    // update. A second call in one test needs a different text: if a.txt already has that text as
    // its base, the update brings no change and no conflict arises.
    auto rev = repo_->Commit({{"a.txt", theirs}}, "theirs");
    ASSERT_TRUE(rev.has_value()) << rev.error().Message();
    Write("a.txt", "mine\n");
    // Postponing leaves the conflict recorded in the working copy without a prompt, which is the
    // state the callers want to inspect and resolve.
    Svn({"update", "-q", "--accept", "postpone"});
  }

  // Builds one status entry by plain concatenation. Nothing is escaped, so path must not hold
  // quotes, backslashes or control characters. The text in more goes in before the closing brace
  // and must start with its own comma: passing ,"conflicted":true for a.txt ends the entry with
  // "props":"none","conflicted":true}.
  std::string Entry(const std::string& path, const std::string& item, const std::string& props,
                    const std::string& more = "") {
    return R"({"path":")" + path + R"(","item":")" + item + R"(","props":")" + props + "\"" + more + "}";
  }
  // Wraps entries that are already joined with commas into the body of a status receipt. The tail
  // follows the closing bracket of the array, so it adds fields to the receipt and not to an
  // entry, and like more in Entry it brings its own leading comma.
  std::string Status(bool remote, const std::string& entries, const std::string& tail = "") {
    return Receipt(std::string(R"(,"remote":)") + (remote ? "true" : "false") + R"(,"entries":[)" + entries + "]" +
                   tail);
  }
};

// A working copy can hold more entries than the helper should keep in
// memory: the receipt of a large status leaves memory as the library reports
// the entries, into an unnamed file in the administrative folder, and is
// still sent whole, byte for byte, once the verb has succeeded.
TEST_F(WcVerbs, LargeStatusReceiptIsKeptOnDiskUntilItIsSent) {
  // Each name is 170 characters long: "f", five digits, 160 times "n" and ".txt". With "big/" in
  // front and the JSON around it, an entry and its comma take 216 bytes, so 1600 files give about
  // 345,600 bytes of receipt.
  std::vector<std::string> names;
  for (int i = 0; i < 1600; ++i) {
    char number[16];
    // Zero padding makes the sorted order of the names equal to the counting order, so the
    // expected entries can be joined in the order they were made. Without it "f10" would sort
    // before "f2".
    std::snprintf(number, sizeof number, "%05d", i);
    names.push_back(std::string("f") + number + std::string(160, 'n') + ".txt");
  }
  for (const std::string& n : names) Write("big/" + n, "x\n");
  Svn({"add", "-q", "big"});
  std::string entries = Entry("big", "added", "none");
  for (const std::string& n : names) entries += "," + Entry("big/" + n, "added", "none");
  const std::string want = Status(false, entries);
  // Guards the premise of the test: should the spool's memory limit grow past this receipt, the
  // test stops here with a clear reason instead of failing later for want of a spilled file.
  ASSERT_GT(want.size(), ReceiptSpool::kDefaultMemoryBytes);

  testing::HeldReceipt held = testing::RunHelperHeld({"status", "--wc", wc(), "--depth", "infinity", "big"});
  EXPECT_EQ(held.result.exit_code, 0);
  EXPECT_EQ(held.result.out, want);
  // An unnamed file has no directory entry to look for, so the evidence is the list of files the
  // helper had open. The trailing slash keeps a sibling whose name merely begins with "tmp" from
  // matching.
  const std::string spill_dir = (wc_ / ".svn" / "tmp").string() + "/";
  bool spilled = false;
  for (const std::string& f : held.open_files) spilled = spilled || f.starts_with(spill_dir);
  EXPECT_TRUE(spilled) << "no open file under " << spill_dir;
  // The unnamed file leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(wc_ / ".svn" / "tmp"));
}

TEST_F(WcVerbs, StatusOfTheWholeWorkingCopy) {
  // The steps below put one path each into a different state. This text also differs in length
  // from the committed "a\n", so noticing the change does not depend on the file's timestamp.
  Write("a.txt", "changed\n");
  Svn({"propset", "-q", "x:y", "1", "p.txt"});
  Write("new.txt", "n\n");
  Svn({"add", "-q", "new.txt"});
  Write("loose.txt", "l\n");
  // Removed behind Subversion's back, so the node is still expected on disk and shows as
  // "missing"; the delete through svn on the next line gives "deleted" instead.
  fs::remove(at("d/f.txt"));
  // The svn client reads the last @ of a target as the start of a peg revision. The extra @
  // supplies an empty one, so an earlier @ stays part of the name. The helper is given kAt as it
  // stands.
  Svn({"delete", "-q", kAt + "@"});
  // With no target the receipt lists unchanged nodes too, each folder ahead of its contents and
  // the names sorted. The two .tavrel entries are the markers of the working copy, which show up
  // as ordinary unversioned items.
  const std::string entries =
      Entry(".", "normal", "none") + "," + Entry(".tavrel", "unversioned", "none") + "," +
      Entry(".tavrel-native-probe", "unversioned", "none") + "," + Entry("a.txt", "modified", "none") + "," +
      Entry(kAt, "deleted", "none") + "," + Entry("d", "normal", "none") + "," + Entry("d/f.txt", "missing", "none") +
      "," + Entry("loose.txt", "unversioned", "none") + "," + Entry("new.txt", "added", "none") + "," +
      // Only the properties changed: the item stays "normal".
      Entry("p.txt", "normal", "modified") + "," + Entry(kPolish, "normal", "none");
  ExpectOk({"status", "--wc", wc()}, Status(false, entries));
  // The disposable marker opens it just as well; the generic parser takes
  // options after the working copy too.
  ExpectOk({"status", "--disposable-wc", wc(), "--recursive"}, Status(false, entries));
}

TEST_F(WcVerbs, StatusDepthOfTargets) {
  // One target: depth empty unless --depth infinity is given.
  ExpectOk({"status", "--wc", wc(), "d"}, Status(false, Entry("d", "normal", "none")));
  // The same target now brings its child along, and the "--" before the path changes nothing for
  // status, which takes paths with or without it.
  ExpectOk({"status", "--wc", wc(), "--depth", "infinity", "--", "d"},
           Status(false, Entry("d", "normal", "none") + "," + Entry("d/f.txt", "normal", "none")));
  // An explicit depth also overrides the whole-tree walk that a status without targets does
  // otherwise, leaving the root alone.
  ExpectOk({"status", "--wc", wc(), "--depth", "empty"}, Status(false, Entry(".", "normal", "none")));
  // Entries for several targets follow the order of the arguments: kPolish comes first here,
  // although the sorted listing of the whole tree puts kAt before it.
  ExpectOk({"status", "--wc", wc(), "--", kPolish, kAt},
           Status(false, Entry(kPolish, "normal", "none") + "," + Entry(kAt, "normal", "none")));
}

TEST_F(WcVerbs, StatusOfPathsTheWorkingCopyDoesNotKnow) {
  fs::create_directories(at("loose/deeper"));
  Write("loose/deeper/f.txt", "x");
  // This also changes the root's own properties, which is why the inventory below expects
  // "props":"modified" for ".".
  Svn({"propset", "-q", "svn:ignore", "ign", "."});
  fs::create_directories(at("ign/sub"));
  Write("ign/sub/g.txt", "x");
  // A path below an unversioned or ignored folder gets an entry under its own name with the state
  // of that folder: ign/sub/g.txt matches no pattern itself but is "ignored" because ign is. A
  // path with nothing on disk and nothing versioned gets "none" and is no error, whether its
  // parent is versioned, as d is, or absent too. The inventory after it lists loose and ign as
  // single entries without their contents.
  ExpectOk({"status", "--wc", wc(), "--", "loose/deeper/f.txt", "loose/deeper", "ign/sub/g.txt", "gone/nothing.txt",
            "d/nothing.txt"},
           Status(false, Entry("loose/deeper/f.txt", "unversioned", "none") + "," +
                             Entry("loose/deeper", "unversioned", "none") + "," +
                             Entry("ign/sub/g.txt", "ignored", "none") + "," +
                             Entry("gone/nothing.txt", "none", "none") + "," + Entry("d/nothing.txt", "none", "none")));
  // The inventory form gives such placeholders every field, all unknown.
  ExpectOk({"status", "--inspect-wc", wc(), "--conversion-inventory"},
           Receipt(R"(,"remote":false,"entries":[)"
                   R"({"path":".","item":"normal","props":"modified","kind":"dir","depth":"infinity","revision":1,)"
                   R"("versioned":true,"copied":false,"switched":false,"file_external":false,"wc_locked":false},)"
                   R"({"path":".tavrel","item":"unversioned","props":"none","kind":"unknown","depth":"unknown",)"
                   R"("revision":null,"versioned":false,"copied":false,"switched":false,"file_external":false,)"
                   R"("wc_locked":false},)"
                   R"({"path":".tavrel-native-probe","item":"unversioned","props":"none","kind":"unknown",)"
                   R"("depth":"unknown","revision":null,"versioned":false,"copied":false,"switched":false,)"
                   R"("file_external":false,"wc_locked":false},)"
                   R"({"path":"a.txt","item":"normal","props":"none","kind":"file","depth":"unknown","revision":1,)"
                   R"("versioned":true,"copied":false,"switched":false,"file_external":false,"wc_locked":false},)"
                   R"({"path":")" +
                   kAt +
                   R"(","item":"normal","props":"none","kind":"file","depth":"unknown",)"
                   R"("revision":1,"versioned":true,"copied":false,"switched":false,"file_external":false,)"
                   R"("wc_locked":false},)"
                   R"({"path":"d","item":"normal","props":"none","kind":"dir","depth":"infinity","revision":1,)"
                   R"("versioned":true,"copied":false,"switched":false,"file_external":false,"wc_locked":false},)"
                   R"({"path":"d/f.txt","item":"normal","props":"none","kind":"file","depth":"unknown","revision":1,)"
                   R"("versioned":true,"copied":false,"switched":false,"file_external":false,"wc_locked":false},)"
                   R"({"path":"ign","item":"ignored","props":"none","kind":"unknown","depth":"unknown",)"
                   R"("revision":null,"versioned":false,"copied":false,"switched":false,"file_external":false,)"
                   R"("wc_locked":false},)"
                   R"({"path":"loose","item":"unversioned","props":"none","kind":"unknown","depth":"unknown",)"
                   R"("revision":null,"versioned":false,"copied":false,"switched":false,"file_external":false,)"
                   R"("wc_locked":false},)"
                   R"({"path":"p.txt","item":"normal","props":"none","kind":"file","depth":"unknown","revision":1,)"
                   R"("versioned":true,"copied":false,"switched":false,"file_external":false,"wc_locked":false},)"
                   R"({"path":")" +
                   kPolish +
                   R"(","item":"normal","props":"none","kind":"file","depth":"unknown",)"
                   R"("revision":1,"versioned":true,"copied":false,"switched":false,"file_external":false,)"
                   R"("wc_locked":false}],"inventory_version":1)"));
}

TEST_F(WcVerbs, StatusArgumentCombinations) {
  // One message serves four refusals, each breaking one condition of the inventory: the wrong
  // working-copy option, a named target, an explicit depth, and a remote status. The case with
  // --show-updates also breaks the offline rule of --inspect-wc, so it pins which of the two
  // messages wins.
  const std::string inventory = "conversion inventory requires offline whole-WC inspection";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"status", "--wc", wc(), "--conversion-inventory"}, inventory},
      {{"status", "--conversion-inventory", "--inspect-wc", wc(), "a.txt"}, inventory},
      {{"status", "--conversion-inventory", "--inspect-wc", wc(), "--depth", "empty"}, inventory},
      {{"status", "--conversion-inventory", "--show-updates", "--inspect-wc", wc()}, inventory},
      {{"status", "--show-updates", "--wc", wc(), "a.txt", "p.txt"}, "remote status requires at most one target"},
      {{"status", "--show-updates", "--inspect-wc", wc()}, "inspection status is offline only"},
      {{"status", "--wc", wc(), "../outside"}, "expected canonical relative data paths"},
      {{"status", "--wc", (at("d")).string()}, "working copy argument must name the exact WC root"},
  };
  // Usage errors are compared by their exact message, so rewording one in the helper means
  // changing it here as well.
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
  // --inspect-wc needs no marker, --wc does.
  fs::remove_all(at(".tavrel"));
  fs::remove(at(".tavrel-native-probe"));
  ExpectOk({"status", "--inspect-wc", wc(), "--", "a.txt"}, Status(false, Entry("a.txt", "normal", "none")));
  // The inspection just before succeeded on the same tree, so the missing markers alone make the
  // difference. The message is matched only in part, and the receipt is printed if it does not
  // fit.
  HelperResult r = Helper({"status", "--wc", wc()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("cannot inspect fixture path"), std::string::npos) << r.out;
}

TEST_F(WcVerbs, StatusShowUpdatesReportsBothLocks) {
  // This lock is made directly in the repository, so the working copy holds no token for it. The
  // one on a.txt is taken through the working copy, which therefore knows it too.
  ASSERT_TRUE(repo_->Lock("p.txt", "other", "theirs").has_value());
  Svn({"lock", "-q", "-m", "mine", "a.txt"});
  const std::string mine = RepoLockJson("a.txt");
  const std::string theirs = RepoLockJson("p.txt");
  // Without these two checks a lock that was never made would turn the expected text into null,
  // and the p.txt comparison could pass while proving nothing.
  ASSERT_NE(mine, "null");
  ASSERT_NE(theirs, "null");
  // For a.txt the same lock object is expected on both sides. In the two calls after it, a side
  // without a lock is written as null and the field is never left out. Locking creates no
  // revision, so against_revision stays 1.
  ExpectOk({"status", "--wc", wc(), "--show-updates", "a.txt"},
           Status(true, Entry("a.txt", "normal", "none", R"(,"local_lock":)" + mine + R"(,"repos_lock":)" + mine),
                  R"(,"against_revision":1)"));
  ExpectOk({"status", "--show-updates", "--wc", wc(), "--", "p.txt"},
           Status(true, Entry("p.txt", "normal", "none", R"(,"local_lock":null,"repos_lock":)" + theirs),
                  R"(,"against_revision":1)"));
  ExpectOk({"status", "--show-updates", "--wc", wc(), "--", kAt},
           Status(true, Entry(kAt, "normal", "none", R"(,"local_lock":null,"repos_lock":null)"),
                  R"(,"against_revision":1)"));
}

TEST_F(WcVerbs, ConflictInStatusAndInfoThenResolve) {
  ASSERT_NO_FATAL_FAILURE(MakeTextConflict());
  ExpectOk({"status", "--wc", wc(), "a.txt"},
           Status(false, Entry("a.txt", "conflicted", "none", R"(,"conflicted":true)")));
  // The receipt names the conflict files by absolute path with symbolic links resolved, so the
  // expected root must be made canonical as well. A temporary directory reached through a link
  // would otherwise not match.
  const std::string root = fs::canonical(wc_).string();
  // The update moved a.txt to revision 2 in spite of the conflict. The suffixes .r1 and .r2 are
  // the revisions before and after that update, and .mine is the local text. A UUID is 36
  // characters long, so substr drops the line end that svn prints after it.
  ExpectOk({"info", "--wc", wc(), "--", "a.txt"},
           Receipt(R"(,"entries":[{"path":"a.txt","url":")" + repo_->UrlOf("a.txt") + R"(","repos_root_url":")" +
                   repo_->url() + R"(","repos_uuid":")" + Svn({"info", "--show-item", "repos-uuid"}).substr(0, 36) +
                   R"(","kind":"file","revision":2,"last_changed_rev":2,"conflicts":[{"type":"text","base":")" + root +
                   R"(/a.txt.r1","mine":")" + root + R"(/a.txt.mine","theirs":")" + root + R"(/a.txt.r2"}]}])"));
  // These refusals must leave the conflict in place, since the resolve that follows works on the
  // same one.
  ExpectUsage({"resolve", "--wc", wc(), "a.txt"}, "resolve requires --accept");
  ExpectUsage({"resolve", "--wc", wc(), "--accept", "working", "a.txt"}, "--accept must be theirs-full or mine-full");
  ExpectUsage({"resolve", "--wc", wc(), "--accept", "mine-full"}, "expected one or more relative paths");
  ExpectOk({"resolve", "--wc", wc(), "--accept", "mine-full", "a.txt"}, Plain());
  EXPECT_EQ(::tavrel::testing::ReadFile(at("a.txt")), "mine\n");
  // The conflict is gone, yet the file is "modified": its base is now the text of revision 2,
  // "theirs\n", while the disk keeps "mine\n".
  ExpectOk({"status", "--wc", wc(), "a.txt"}, Status(false, Entry("a.txt", "modified", "none")));
}

TEST_F(WcVerbs, ResolveTheirsAndRevertAConflict) {
  ASSERT_NO_FATAL_FAILURE(MakeTextConflict());
  Write("p.txt", "local\n");
  ExpectOk({"resolve", "--wc", wc(), "--accept", "theirs-full", "a.txt"}, Plain());
  EXPECT_EQ(::tavrel::testing::ReadFile(at("a.txt")), "theirs\n");
  ExpectOk({"revert", "--wc", wc(), "p.txt"}, Plain());
  EXPECT_EQ(::tavrel::testing::ReadFile(at("p.txt")), "p\n");
  // Both files end up "normal" by different ways: a.txt took the text that is already its base at
  // revision 2, and p.txt got its base text back.
  ExpectOk({"status", "--wc", wc(), "a.txt", "p.txt"},
           Status(false, Entry("a.txt", "normal", "none") + "," + Entry("p.txt", "normal", "none")));
  // A conflict is reverted too, and the conflict files go with it.
  ASSERT_NO_FATAL_FAILURE(MakeTextConflict("theirs again\n"));
  ExpectOk({"revert", "--wc", wc(), "a.txt"}, Plain());
  // Revert goes back to the base the update brought in, not to the text from before the conflict.
  // The info below agrees with revision 3, because reverting does not move the node to another
  // revision.
  EXPECT_EQ(::tavrel::testing::ReadFile(at("a.txt")), "theirs again\n");
  EXPECT_FALSE(fs::exists(at("a.txt.mine")));
  ExpectOk({"info", "--inspect-wc", wc(), "--", "a.txt"},
           Receipt(R"(,"entries":[{"path":"a.txt","url":")" + repo_->UrlOf("a.txt") + R"(","repos_root_url":")" +
                   repo_->url() + R"(","repos_uuid":")" + Svn({"info", "--show-item", "repos-uuid"}).substr(0, 36) +
                   R"(","kind":"file","revision":3,"last_changed_rev":3,"conflicts":[]}])"));
}

TEST_F(WcVerbs, TreeConflictCarriesOnlyItsType) {
  // The repository deletes p.txt while the working copy edits it.
  svntest::SvnOptions opts;
  // The delete is committed by URL, so the working copy learns of it only at the update, when it
  // meets the local edit and becomes a tree conflict.
  ASSERT_TRUE(repo_->SvnOk({"delete", "-q", "-m", "gone", repo_->UrlOf("p.txt")}, opts).has_value());
  Write("p.txt", "edited\n");
  Svn({"update", "-q", "--accept", "postpone"});
  HelperResult r = Helper({"info", "--wc", wc(), "--", "p.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The brace directly after the type is the point of the match: a base, mine or theirs field
  // would stand between them and make it fail.
  EXPECT_NE(r.out.find(R"("conflicts":[{"type":"tree"}])"), std::string::npos) << r.out;
  r = Helper({"status", "--wc", wc(), "p.txt"});
  EXPECT_NE(r.out.find(R"(,"conflicted":true})"), std::string::npos) << r.out;
}

TEST_F(WcVerbs, InfoOfUrlRootAndRefusals) {
  const std::string uuid = Svn({"info", "--show-item", "repos-uuid"}).substr(0, 36);
  // For a URL the entry path is the one the library reports: the node's name.
  const std::string url = repo_->UrlOf(kAt);
  // The expected URL is joined by hand here to show that kAt appears in it unchanged and that no
  // part of the name is taken for a peg revision.
  ExpectOk({"info", "--url", url},
           Receipt(R"(,"entries":[{"path":")" + kAt + R"(","url":")" + repo_->url() + "/" + kAt +
                   R"(","repos_root_url":")" + repo_->url() + R"(","repos_uuid":")" + uuid +
                   R"(","kind":"file","revision":1,"last_changed_rev":1,"conflicts":[]}])"));
  // Without a path, info describes the root as ".", whose URL equals the repository root because
  // the whole repository was checked out.
  ExpectOk(
      {"info", "--disposable-wc", wc()},
      Receipt(R"(,"entries":[{"path":".","url":")" + repo_->url() + R"(","repos_root_url":")" + repo_->url() +
              R"(","repos_uuid":")" + uuid + R"(","kind":"dir","revision":1,"last_changed_rev":1,"conflicts":[]}])"));
  Write("loose.txt", "l");
  // Unlike status, info accepts paths only after "--"; the same call without it is among the
  // refusals below. The entries follow the argument order.
  ExpectOk({"info", "--wc", wc(), "--", kPolish, "d"},
           Receipt(R"(,"entries":[{"path":")" + kPolish + R"(","url":")" + repo_->UrlOf(kPolish) +
                   R"(","repos_root_url":")" + repo_->url() + R"(","repos_uuid":")" + uuid +
                   R"(","kind":"file","revision":1,"last_changed_rev":1,"conflicts":[]},)"
                   R"({"path":"d","url":")" +
                   repo_->UrlOf("d") + R"(","repos_root_url":")" + repo_->url() + R"(","repos_uuid":")" + uuid +
                   R"(","kind":"dir","revision":1,"last_changed_rev":1,"conflicts":[]}])"));
  const std::string one = "info requires one --url, --inspect-wc, --wc or --disposable-wc target";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"info"}, "repository URLs are not accepted"},
      {{"info", "--", "a.txt"}, "repository URLs are not accepted"},
      {{"info", "--url", url, "--wc", wc()}, one},
      {{"info", "--wc", wc(), "--url", url}, one},
      {{"info", "--url"}, one},
      {{"info", "--inspect-wc"}, one},
      {{"info", "--wc"}, "missing working copy path"},
      {{"info", "--wc", wc(), "a.txt"}, one},
      {{"info", "--url", url, "--", "a.txt"}, "info URL cannot have WC options"},
      {{"info", "--url", "not a url"}, "expected a repository URL"},
      {{"info", "--wc", wc(), "--", "/abs"}, "expected canonical relative data paths"},
  };
  // The cases pin which check speaks first. A missing value after --wc has its own message, while
  // --url and --inspect-wc without one fall under the general rule, and --url together with --wc
  // is refused in either order.
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
}

TEST_F(WcVerbs, PropertyVerbs) {
  ExpectOk({"propset", "--wc", wc(), "x:colour", "blue", "a.txt", "d"}, Plain());
  ExpectOk({"propset", "--wc", wc(), "x:colour", "green", "d/f.txt"}, Plain());
  ExpectOk({"propget", "--wc", wc(), "x:colour", "a.txt"}, Receipt(R"(,"targets":[{"path":"a.txt","value":"blue"}])"));
  // Without --recursive a folder reports at most itself.
  ExpectOk({"propget", "--wc", wc(), "x:colour", "d"}, Receipt(R"(,"targets":[{"path":"d","value":"blue"}])"));
  HelperResult r = Helper({"propget", "--wc", wc(), "--recursive", "x:colour", "d"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string d = R"({"path":"d","value":"blue"})";
  const std::string f = R"({"path":"d/f.txt","value":"green"})";
  // The library reports the paths below one target in no fixed order.
  EXPECT_TRUE(r.out == Receipt(R"(,"targets":[)" + d + "," + f + "]") ||
              r.out == Receipt(R"(,"targets":[)" + f + "," + d + "]"))
      << r.out;
  // A property that is not set gives an empty list and success, which keeps it distinct from one
  // set to an empty value, where the target is listed with "value":"".
  ExpectOk({"propget", "--wc", wc(), "x:unset", "a.txt"}, Receipt(R"(,"targets":[])"));
  // An empty value is a value; the root is the target when none is named.
  ExpectOk({"propset", "--wc", wc(), "x:empty", "", kAt}, Plain());
  ExpectOk({"propget", "--wc", wc(), "x:empty", "--", kAt},
           Receipt(R"(,"targets":[{"path":")" + kAt + R"(","value":""}])"));
  // The value is still set on d and d/f.txt, so the empty list shows that the default target is
  // the root alone and not the tree below it.
  ExpectOk({"propget", "--wc", wc(), "x:colour"}, Receipt(R"(,"targets":[])"));
  ExpectOk({"propdel", "--wc", wc(), "x:colour", "a.txt"}, Plain());
  // Deleting a property that was never set succeeds, so a caller may repeat a propdel.
  ExpectOk({"propdel", "--wc", wc(), "x:never-set", "a.txt"}, Plain());
  ExpectOk({"propget", "--wc", wc(), "x:colour", "a.txt"}, Receipt(R"(,"targets":[])"));
  // With its only property removed again, a.txt matches its base, so props goes back to "none"
  // instead of staying "modified".
  ExpectOk({"status", "--wc", wc(), "a.txt"}, Status(false, Entry("a.txt", "normal", "none")));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"propset", "--wc", wc(), "nocolon", "v", "a.txt"}, "property name must be a valid SVN property"},
      {{"propset", "--wc", wc(), "", "v", "a.txt"}, "property name must be a valid SVN property"},
      {{"propset", "--wc", wc(), "x:y", "v"}, "expected one or more relative paths"},
      {{"propdel", "--wc", wc()}, "property name required"},
      {{"propdel", "--wc", wc(), "x:y"}, "expected one or more relative paths"},
      {{"propget", "--wc", wc()}, "property name required"},
      {{"propget", "--wc", wc(), ""}, "property name required"},
  };
  // An empty name is refused with different words by propset and propget. Leaving out the paths is
  // an error only for the two changing verbs, since propget falls back to the root.
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
}

// A file that a folder took the place of, and a folder a file took the
// place of: the plain delete refuses both and touches nothing; with
// --keep-local the versioned nodes are scheduled for removal and what the
// user put there stays on disk, ready to be added in their place.
TEST_F(WcVerbs, DeleteKeepLocalLeavesWhatTookThePlaceOfTheNode) {
  // The old node has to leave the disk first, because a folder cannot be created where a file of
  // that name still stands; the same goes for d the other way round.
  fs::remove(at("a.txt"));
  Write("a.txt/inside.txt", "inside\n");
  fs::remove_all(at("d"));
  Write("d", "now a file\n");
  ExpectOk({"status", "--wc", wc(), "--", "a.txt", "d"},
           Status(false, Entry("a.txt", "obstructed", "none") + "," + Entry("d", "obstructed", "none")));
  // Only the exit status and the library's code are checked, not the wording of the error.
  HelperResult refused = Helper({"delete", "--wc", wc(), "a.txt", "d"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find(R"("code":145001)"), std::string::npos) << refused.out;
  ExpectOk({"delete", "--wc", wc(), "--keep-local", "a.txt", "d"}, Plain());
  EXPECT_EQ(::tavrel::testing::ReadFile(at("a.txt/inside.txt")), "inside\n");
  EXPECT_EQ(::tavrel::testing::ReadFile(at("d")), "now a file\n");
  // The old nodes are still scheduled for deletion, so adding at the same paths gives "replaced"
  // and not "added". That needs the delete with --keep-local to come first.
  ExpectOk({"add", "--wc", wc(), "a.txt", "d"}, Plain());
  ExpectOk({"status", "--wc", wc(), "--", "a.txt", "d"},
           Status(false, Entry("a.txt", "replaced", "none") + "," + Entry("d", "replaced", "none")));
  // The flag belongs to delete alone; add rejects it like any option it does not know.
  ExpectUsage({"add", "--wc", wc(), "--keep-local", "a.txt"}, "unknown flag");
}

TEST_F(WcVerbs, AddDeleteRevert) {
  // The bytes c3 b3 are the UTF-8 form of "ó", and "@1" would be a peg revision to the svn client.
  // A hex escape swallows all hex digits after it, so this spelling works because "w" is not one;
  // a letter from a to f there would change the byte.
  Write("n\xc3\xb3w@1.txt", "n");
  fs::create_directories(at("deep/er"));
  Write("deep/er/x.txt", "x");
  // Missing parents are added, the named node alone (depth empty).
  ExpectOk({"add", "--wc", wc(), "n\xc3\xb3w@1.txt", "deep/er"}, Plain());
  // Delete takes unchanged files off the disk as well as scheduling them, as the check after it
  // shows for kPolish.
  ExpectOk({"delete", "--wc", wc(), "--", kPolish, "d/f.txt"}, Plain());
  EXPECT_FALSE(fs::exists(at(kPolish)));
  ExpectOk({"status", "--wc", wc(), "--", "deep", "deep/er", "deep/er/x.txt", "n\xc3\xb3w@1.txt", kPolish, "d/f.txt"},
           Status(false, Entry("deep", "added", "none") + "," + Entry("deep/er", "added", "none") + "," +
                             Entry("deep/er/x.txt", "unversioned", "none") + "," +
                             Entry("n\xc3\xb3w@1.txt", "added", "none") + "," + Entry(kPolish, "deleted", "none") +
                             "," + Entry("d/f.txt", "deleted", "none")));
  ExpectOk({"revert", "--wc", wc(), "n\xc3\xb3w@1.txt", kPolish}, Plain());
  // Added files stay on disk; deleted ones come back.
  EXPECT_TRUE(fs::exists(at("n\xc3\xb3w@1.txt")));
  // The content comes from the base text kept in the working copy, so the deleted file returns as
  // it was checked out.
  EXPECT_EQ(::tavrel::testing::ReadFile(at(kPolish)), "pl\n");
  ExpectOk({"status", "--wc", wc(), "--", "n\xc3\xb3w@1.txt", kPolish},
           Status(false, Entry("n\xc3\xb3w@1.txt", "unversioned", "none") + "," + Entry(kPolish, "normal", "none")));
  // The library's own failure comes through with its code.
  HelperResult r = Helper({"add", "--wc", wc(), "a.txt"});
  // a.txt is versioned already. This is a failure at run time, reported with a numeric code, and
  // so differs from the usage errors below.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(R"("code":150002)"), std::string::npos) << r.out;
  for (const char* verb : {"add", "delete", "revert"})
    ExpectUsage({verb, "--wc", wc()}, "expected one or more relative paths");
  // The path is refused for its form even though it would resolve to a place inside the working
  // copy. Paths into the administrative folder get the same refusal.
  ExpectUsage({"add", "--wc", wc(), "a/../b"}, "expected canonical relative data paths");
  ExpectUsage({"delete", "--wc", wc(), ".svn/wc.db"}, "expected canonical relative data paths");
}

// A new folder named with everything inside it is added in one go; what
// the ignore rules match is still added when it is named, and a folder
// holding anything that is not named is added alone, as before.
TEST_F(WcVerbs, AddOfAFolderNamedWithItsContents) {
  Write("whole/a.txt", "a");
  Write("whole/sub/b.txt", "b");
  Write("whole/sub/skip.o", "o");  // matched by the default global ignores
  Write("part/named.txt", "n");
  Write("part/unnamed.txt", "u");
  // Every item under whole is named, but part/unnamed.txt is not. Each folder stands before its
  // contents in the list, and the case at the end of the test shows that this order matters.
  ExpectOk({"add", "--wc", wc(), "--", "whole", "whole/a.txt", "whole/sub", "whole/sub/b.txt", "whole/sub/skip.o",
            "part", "part/named.txt"},
           Plain());
  // part/unnamed.txt staying "unversioned" proves that part was not added with all its contents,
  // while skip.o being "added" proves that naming a file outweighs the ignore rules.
  ExpectOk({"status", "--wc", wc(), "--", "whole", "whole/a.txt", "whole/sub", "whole/sub/b.txt", "whole/sub/skip.o",
            "part", "part/named.txt", "part/unnamed.txt"},
           Status(false, Entry("whole", "added", "none") + "," + Entry("whole/a.txt", "added", "none") + "," +
                             Entry("whole/sub", "added", "none") + "," + Entry("whole/sub/b.txt", "added", "none") +
                             "," + Entry("whole/sub/skip.o", "added", "none") + "," + Entry("part", "added", "none") +
                             "," + Entry("part/named.txt", "added", "none") + "," +
                             Entry("part/unnamed.txt", "unversioned", "none")));
  // A folder named after its contents takes the single adds, with their
  // answer: the file's add brought the folder along already.
  Write("late/c.txt", "c");
  // Adding late/c.txt first also adds its missing parent late, so the second target is versioned
  // by the time its turn comes and fails like any repeated add.
  HelperResult r = Helper({"add", "--wc", wc(), "--", "late/c.txt", "late"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(R"("code":150002)"), std::string::npos) << r.out;
}

TEST_F(WcVerbs, Cleanup) {
  // Cleanup works on the working copy as a whole and succeeds when there is nothing to tidy up.
  ExpectOk({"cleanup", "--wc", wc()}, Plain());
  ExpectUsage({"cleanup", "--wc", wc(), "a.txt"}, "cleanup takes no paths");
  // With a token and nothing to remove the channel stays silent.
  ExpectOk({"cleanup", "--wc", wc(), "--projection-replay", "0123456789abcdef-0123456789abcdef-ab"}, Plain());
}

TEST_F(WcVerbs, ChangingVerbsTakeTheWriterGuard) {
  // A record that names an unconfirmed commit blocks every change but not
  // the observing verbs.
  ::tavrel::testing::WriteFile(at(".svn/tavrel-native-writer-v1"), "tavrel.native-writer/v1\ncommit-1\n");
  const std::string blocked = "unfinished native commit requires receipt recovery before mutation";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"add", "--wc", wc(), "x.txt"}},
      {{"delete", "--wc", wc(), "a.txt"}},
      {{"revert", "--wc", wc(), "a.txt"}},
      {{"resolve", "--wc", wc(), "--accept", "mine-full", "a.txt"}},
      {{"propset", "--wc", wc(), "x:y", "v", "a.txt"}},
      {{"propdel", "--wc", wc(), "x:y", "a.txt"}},
      {{"cleanup", "--wc", wc()}},
  };
  // The file has to exist so that its add would otherwise have work to do, which leaves the guard
  // as the reason for the refusal.
  Write("x.txt", "x");
  // The guard answers before the verb looks at its target: resolve gets this message although
  // a.txt has no conflict, and cleanup is blocked like the rest.
  for (const Case& c : cases) ExpectUsage(c.args, blocked);
  // Besides showing that reading is allowed, this and the propget after it confirm that the
  // refused delete and propset left a.txt as it was.
  ExpectOk({"status", "--wc", wc(), "a.txt"}, Status(false, Entry("a.txt", "normal", "none")));
  ExpectOk({"propget", "--wc", wc(), "x:y", "a.txt"}, Receipt(R"(,"targets":[])"));
  HelperResult info = Helper({"info", "--wc", wc()});
  EXPECT_EQ(info.exit_code, 0) << info.out;
}

}  // namespace
}  // namespace tavrel::svnhelper
