/*
 * Tests how a published file is taken out of a working copy while a retained copy of its bytes
 * stays untouched. The record tests feed the request rule and the receipt reader directly, the
 * scripted tests supply chosen helper answers, and the real tests run the built helper on a fresh
 * repository. In the real tests a file is first copied aside and bound to its volume, index, URL
 * and revision, then excluded, then inspected. The binding has to be taken while the file is still
 * on disk. A snapshot of the copy, taken before the first attempt, is compared after the steps
 * that could disturb it.
 */
#include "pkg/client/retained.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/svntest/command.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/ops_fixture_test.hpp"

namespace tavrel::client {
namespace {

namespace fs = std::filesystem;
using testing::OpsTest;
using testing::RealHelperPath;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

using testing::kUUID;

// Well formed but tied to no real file, which is enough for the rule and the scripted helper. The
// numbers 7 and 42 come back as "7:42" in the recorded helper call.
RetainedPathBinding GoodBinding() { return {7, 42, std::string(kUUID), "file:///r/a.txt", 2}; }

// What a retained copy looks like to a test that must prove it untouched.
struct Snapshot {
  std::string bytes;
  // A changed inode number shows that the copy was replaced by another file, even one with the
  // same bytes.
  ino_t ino = 0;
  // The change time also moves when only metadata is touched, and setting the modification time
  // back does not restore it. Equal values for both therefore mean more than equal content.
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Snapshot&) const = default;
};
Snapshot Take(const fs::path& p) {
  // lstat does not follow a symbolic link, so a link put in place of the copy would show up as a
  // different inode.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Seconds are scaled with a long long factor, so the sum in nanoseconds is formed in 64 bits.
  return {ReadFile(p), st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Each row breaks one part of a good request. The revision rows sit on both edges of the range: 0
// fails, 2147483647 passes and 2147483648 fails.
TEST(RetainedRecords, BindingValidation) {
  struct Case {
    std::string name;
    // The edit receives working copy, relative path, retained path and binding, in that order, and
    // leaves alone what it does not name.
    std::function<void(std::string&, std::string&, std::string&, RetainedPathBinding&)> edit;
    bool ok;
  } cases[] = {
      {"good", [](auto&, auto&, auto&, auto&) {}, true},
      {"revision 0", [](auto&, auto&, auto&, auto& b) { b.Revision = 0; }, false},
      {"revision 2^31-1", [](auto&, auto&, auto&, auto& b) { b.Revision = 2147483647; }, true},
      {"revision 2^31", [](auto&, auto&, auto&, auto& b) { b.Revision = 2147483648; }, false},
      {"source index 0", [](auto&, auto&, auto&, auto& b) { b.SourceIndex = 0; }, false},
      {"upper-case UUID",
       [](auto&, auto&, auto&, auto& b) { b.RepositoryUUID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301"; }, false},
      {"braced UUID", [](auto&, auto&, auto&, auto& b) { b.RepositoryUUID = "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"; },
       false},
      {"URL query", [](auto&, auto&, auto&, auto& b) { b.URL = "file:///r/a.txt?x=1"; }, false},
      {"URL fragment", [](auto&, auto&, auto&, auto& b) { b.URL = "file:///r/a.txt#f"; }, false},
      {"opaque URL", [](auto&, auto&, auto&, auto& b) { b.URL = "mailto:a@b"; }, false},
      {"no scheme", [](auto&, auto&, auto&, auto& b) { b.URL = "/r/a.txt"; }, false},
      {"relative WC", [](auto& wc, auto&, auto&, auto&) { wc = "wc"; }, false},
      {"unclean WC", [](auto& wc, auto&, auto&, auto&) { wc = "/w/./c"; }, false},
      {"path climbs", [](auto&, auto& rel, auto&, auto&) { rel = "../a.txt"; }, false},
      {"path with backslash", [](auto&, auto& rel, auto&, auto&) { rel = "a\\b.txt"; }, false},
      {"private path", [](auto&, auto& rel, auto&, auto&) { rel = "d/.SVN/x"; }, false},
      {"relative retained copy", [](auto&, auto&, auto& keep, auto&) { keep = "keep/a"; }, false},
      {"unclean retained copy", [](auto&, auto&, auto& keep, auto&) { keep = "/keep//a"; }, false},
  };
  for (const Case& k : cases) {
    // Rebuilt for every row, so one edit cannot leak into the next.
    std::string wc = "/w/c", rel = "d/a.txt", keep = "/keep/a";
    RetainedPathBinding b = GoodBinding();
    k.edit(wc, rel, keep, b);
    base::Status st = ValidateRetainedExclusion(wc, rel, keep, b);
    EXPECT_EQ(st.has_value(), k.ok) << k.name;
    // The text is compared only when a refusal was both wanted and given; a wrong outcome is
    // already reported by the line above.
    if (!k.ok && !st) {
      EXPECT_EQ(st.error().Message(), "invalid retained exclusion binding") << k.name;
    }
  }
  // The largest 32-bit and 64-bit values must print as unsigned decimals. A signed conversion on
  // the way would show -1 instead.
  EXPECT_EQ(SourceIDText({4294967295u, 18446744073709551615ull, "", "", 1}), "4294967295:18446744073709551615");
}

// An inspection receipt of d/a.txt in /w/c with one member changed.
base::json::Value Inspection(std::function<void(base::json::Value&)> edit = {}) {
  // A receipt the reader accepts for d/a.txt in /w/c, at revision 3. The edit runs last, so it can
  // replace or erase any member.
  base::json::Value r = {{"schema", "tavrel.native-svn/v1"},
                         {"ok", true},
                         {"state", "excluded"},
                         {"path", "d/a.txt"},
                         {"wc", "/w/c"},
                         {"url", "file:///r/d/a.txt"},
                         {"repos_root_url", "file:///r"},
                         {"repos_uuid", kUUID},
                         {"revision", 3},
                         {"wc_idle", true}};
  // An empty function means no change; calling one would throw, and the "good" row passes nullptr.
  if (edit) edit(r);
  return r;
}

TEST(RetainedRecords, ExclusionReader) {
  struct Case {
    std::string name;
    std::function<void(base::json::Value&)> edit;
    std::string want;  // "" for success
  } cases[] = {
      {"good", nullptr, ""},
      {"other schema", [](auto& r) { r["schema"] = "tavrel.native-svn/v2"; }, "invalid exclusion inspection envelope"},
      {"ok not true", [](auto& r) { r["ok"] = 1; }, "invalid exclusion inspection envelope"},
      {"not idle", [](auto& r) { r["wc_idle"] = false; }, "exclusion inspection lacks an idle SVN observation"},
      {"idle missing", [](auto& r) { r.erase("wc_idle"); }, "exclusion inspection lacks an idle SVN observation"},
      {"state", [](auto& r) { r["state"] = "hidden"; }, "unknown exclusion inspection state"},
      {"empty url", [](auto& r) { r["url"] = ""; }, "invalid exclusion inspection url"},
      {"uuid with LF", [](auto& r) { r["repos_uuid"] = "a\nb"; }, "invalid exclusion inspection repos_uuid"},
      {"path first",
       [](auto& r) {
         // Two members are broken at once. The expected text names path, which shows that path is
         // examined before wc.
         r["path"] = 5;
         r["wc"] = "";
       },
       "invalid exclusion inspection path"},
      {"another path", [](auto& r) { r["path"] = "d/b.txt"; }, "exclusion inspection names another WC or path"},
      {"another WC", [](auto& r) { r["wc"] = "/w/c2"; }, "exclusion inspection names another WC or path"},
      {"backslash WC", [](auto& r) { r["wc"] = "\\w\\c"; }, "exclusion inspection names another WC or path"},
      {"url query", [](auto& r) { r["url"] = "file:///r/d/a.txt?x"; }, "invalid exclusion inspection repository URL"},
      {"root no scheme", [](auto& r) { r["repos_root_url"] = "/r"; }, "invalid exclusion inspection repository URL"},
      {"outside", [](auto& r) { r["url"] = "file:///rx/d/a.txt"; },
       "exclusion inspection URL is outside its repository"},
      {"root with slash", [](auto& r) { r["repos_root_url"] = "file:///r/"; }, ""},
      {"revision 0", [](auto& r) { r["revision"] = 0; }, "exclusion inspection lacks a committed revision"},
      {"revision text", [](auto& r) { r["revision"] = "3"; }, "exclusion inspection lacks a committed revision"},
      {"revision fraction", [](auto& r) { r["revision"] = 2.5; }, "exclusion inspection lacks a committed revision"},
  };
  for (const Case& k : cases) {
    // The root is passed with a trailing slash although the receipt says "/w/c", so success
    // depends on the reader cleaning the request.
    auto got = ParsePathExclusion(Inspection(k.edit), "/w/c/", "d/a.txt");
    if (k.want.empty()) {
      ASSERT_TRUE(got) << k.name << ": " << got.error().Message();
      EXPECT_TRUE(got->Excluded && got->Idle) << k.name;
      EXPECT_EQ(got->Revision, 3);
      EXPECT_EQ(got->WC, "/w/c");
    } else {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().Message(), k.want) << k.name;
    }
  }
  // A path that is still present is a valid answer, not an error; only the Excluded flag differs.
  auto present = ParsePathExclusion(Inspection([](auto& r) { r["state"] = "not_excluded"; }), "/w/c", "d/a.txt");
  ASSERT_TRUE(present);
  EXPECT_FALSE(present->Excluded);
}

class RetainedTest : public OpsTest {};

// The command-line road offers none of these steps. Every call that gets as far as the road must
// carry ErrUnsupported, so callers can test for one error.
TEST_F(RetainedTest, WithoutHelperEverythingIsUnsupportedAndNothingRuns) {
  auto c = Cli();
  const RetainedPathBinding b = GoodBinding();
  // The relative root is refused by the shared entry point before the road is asked, hence the
  // different message here.
  auto rel = c->InspectPathExclusion(ctx_, "wc", "a.txt");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "exclusion inspection requires an absolute WC and canonical data path");
  // Errors are collected first and judged in one loop, as the texts may differ while the kind must
  // not.
  std::vector<base::Error> errs;
  errs.push_back(c->InspectRetainedRemote(ctx_, "file:///r/a.txt").error());
  errs.push_back(c->InspectPathExclusion(ctx_, "/w", "a.txt").error());
  errs.push_back(c->ExcludeRetainedPath(ctx_, "/w", "a.txt", "/k/a", b).error());
  // Unsupported comes before the request check without a helper.
  errs.push_back(c->ResumeRetainedPath(ctx_, "w", "a.txt", "/k/a", b).error());
  errs.push_back(c->RequireRetainedPathSupport(ctx_).error());
  errs.push_back(c->RequireRetainedResumeSupport(ctx_).error());
  errs.push_back(c->RequireRetainedRetrySupport(ctx_).error());
  for (const base::Error& e : errs) EXPECT_TRUE(base::Is(e, ErrUnsupported())) << e.Message();
}

// A helper that answers info of the working copy and whatever verb body says.
std::string WcInfoAnd(std::string_view body) {
  // The body is inserted as a further branch of the shell case statement and must bring its own
  // pattern and ";;". An empty body leaves a helper that answers only info. Since it is an
  // argument and not the format, percent signs inside it stay as they are.
  return base::Sprintf(
      "case \"$1\" in info) echo '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"entries\":[{\"path\":\".\","
      "\"url\":\"file:///r\",\"repos_root_url\":\"file:///r\",\"repos_uuid\":\"%s\",\"kind\":\"dir\",\"revision\":2,"
      "\"last_changed_rev\":2}]}' ;;\n %s\n esac",
      kUUID, body);
}

// The first block has the needed features but gives bad requests; the second gives good requests
// to a helper that lacks features. In both the helper must never be started for the operation
// itself.
TEST_F(RetainedTest, RefusalsBeforeAnyProcessAndMissingFeatures) {
  {
    auto c = Script(WcInfoAnd(""), R"("sparse_exclude_bound_v1","sparse_resume_bound_v1")");
    RetainedPathBinding b = GoodBinding();
    // Revision 0 fails validation, which comes ahead of the feature checks and the helper call.
    b.Revision = 0;
    auto st = c->ExcludeRetainedPath(ctx_, "/w", "a.txt", "/k/a", b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid retained exclusion binding");
    // The fragment makes the URL unacceptable. The answer is the plain unsupported error, without
    // the name of a feature.
    EXPECT_EQ(c->InspectRetainedRemote(ctx_, "file:///r/a.txt#x").error().Message(), ErrUnsupported().Message());
    EXPECT_EQ(Runs(), 0);
    EXPECT_TRUE(c->RequireRetainedResumeSupport(ctx_));
  }
  // A helper that can exclude but not resume.
  auto c = Script(WcInfoAnd(""), R"("sparse_exclude_bound_v1","info_inspect_remote_v1")");
  // The request is valid and exclusion is offered, so only the missing resume feature can be the
  // cause.
  auto st = c->ResumeRetainedPath(ctx_, "/w", "a.txt", "/k/a", GoodBinding());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnsupported()));
  // Searched for rather than compared whole, because the message joins the unsupported error with
  // the one naming the feature.
  EXPECT_NE(st.error().Message().find("native SVN helper lacks sparse_resume_bound_v1; upgrade helper before mutation"),
            std::string::npos)
      << st.error().Message();
  auto retry = c->RequireRetainedRetrySupport(ctx_);
  ASSERT_FALSE(retry);
  EXPECT_TRUE(base::Is(retry.error(), ErrUnsupported()));
  // The failed checks before this must not spoil the answer for a feature the helper does have.
  EXPECT_TRUE(c->RequireRetainedPathSupport(ctx_));
  // Inspection has a feature of its own, so a helper able to exclude may still be unable to
  // inspect.
  auto inspect = c->InspectPathExclusion(ctx_, "/w", "a.txt");
  ASSERT_FALSE(inspect);
  EXPECT_TRUE(base::Is(inspect.error(), ErrUnsupported()));
  EXPECT_EQ(Runs(), 0);
}

// The helper reports success in each row, yet the answer is accepted only if it matches the
// request exactly. The first three rows use the short exclusion receipt, the others the full
// inspection receipt that resumption requires.
TEST_F(RetainedTest, ReceiptsThatDoNotProveTheEffectPreserveTheRetainedCopy) {
  const RetainedPathBinding b = GoodBinding();  // revision 2
  const std::string wc = (dir_.path() / "w").string();
  // The folder has to exist, because the client uses it as the process folder of the helper.
  fs::create_directories(wc);
  struct Case {
    std::string name, receipt, want;
    // Chooses the operation to call and with it the way the receipt is read.
    bool resume;
  } cases[] = {
      {"a revision too far",
       R"({"schema":"tavrel.native-svn/v1","ok":true,"state":"excluded","revision":3,"path":"a.txt"})",
       "bound exclusion effect lacks an exact receipt; preserve retained copy", false},
      {"another path", R"({"schema":"tavrel.native-svn/v1","ok":true,"state":"excluded","revision":2,"path":"b.txt"})",
       "bound exclusion effect lacks an exact receipt; preserve retained copy", false},
      {"exact", R"({"schema":"tavrel.native-svn/v1","ok":true,"state":"excluded","revision":2,"path":"a.txt"})", "",
       false},
      {"resume not excluded",
       base::Sprintf(
           R"({"schema":"tavrel.native-svn/v1","ok":true,"state":"not_excluded","path":"a.txt","wc":"%s",)"
           R"("url":"file:///r/a.txt","repos_root_url":"file:///r","repos_uuid":"%s","revision":2,"wc_idle":true})",
           wc, kUUID),
       "bound recovery lacks an exact idle receipt; preserve retained copy", true},
      {"resume another URL",
       base::Sprintf(
           R"({"schema":"tavrel.native-svn/v1","ok":true,"state":"excluded","path":"a.txt","wc":"%s",)"
           R"("url":"file:///r/b/a.txt","repos_root_url":"file:///r","repos_uuid":"%s","revision":2,"wc_idle":true})",
           wc, kUUID),
       "bound recovery lacks an exact idle receipt; preserve retained copy", true},
      {"resume not idle",
       base::Sprintf(R"({"schema":"tavrel.native-svn/v1","ok":true,"state":"excluded","path":"a.txt","wc":"%s",)"
                     R"("url":"file:///r/a.txt","repos_root_url":"file:///r","repos_uuid":"%s","revision":2})",
                     wc, kUUID),
       "exclusion inspection lacks an idle SVN observation\nbound recovery lacks an exact idle receipt; preserve "
       "retained copy",
       true},
      {"resume exact",
       base::Sprintf(
           R"({"schema":"tavrel.native-svn/v1","ok":true,"state":"excluded","path":"a.txt","wc":"%s",)"
           R"("url":"file:///r/a.txt","repos_root_url":"file:///r","repos_uuid":"%s","revision":2,"wc_idle":true})",
           wc, kUUID),
       "", true},
  };
  for (const Case& k : cases) {
    // The shell pattern "*-bound" matches both exclude-bound and resume-bound, so one script
    // serves every row.
    auto c = Script(WcInfoAnd("*-bound) echo '" + k.receipt + "' ;;"),
                    R"("sparse_exclude_bound_v1","sparse_resume_bound_v1")");
    auto st = k.resume ? c->ResumeRetainedPath(ctx_, wc, "a.txt", "/k/a", b)
                       : c->ExcludeRetainedPath(ctx_, wc, "a.txt", "/k/a", b);
    if (k.want.empty()) {
      EXPECT_TRUE(st) << k.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << k.name;
      // For "resume not idle" the wanted text has two lines: the reader's own cause and then the
      // general advice, joined in that order.
      EXPECT_EQ(st.error().Message(), k.want) << k.name;
    }
  }
  // The bound verb got the evidence in its fixed order.
  std::string calls = ReadFile(this->calls());
  // Matches the whole argument list as one piece, so a swapped or added argument fails. The
  // "--end" line is not among the arguments the client passes; here it must follow directly after
  // the path.
  EXPECT_NE(calls.find("resume-bound\n--wc\n" + wc + "\n--retained\n/k/a\n--source-id\n7:42\n--revision\n2\n--uuid\n" +
                       std::string(kUUID) + "\n--url\nfile:///r/a.txt\n--\na.txt\n--end\n"),
            std::string::npos)
      << calls;
}

// A managed working copy of a fresh repository holding a.txt and d/b.txt.
class RetainedRealTest : public OpsTest {
 protected:
  // Steps depend on each other: files are committed before the checkout so that they appear in the
  // working copy, and the client exists before it is asked for the UUID that Bind uses.
  void SetUp() override {
    // A missing helper fails the test here instead of skipping it.
    ASSERT_FALSE(RealHelperPath().empty()) << "tavrel-svn of this tree not built";
    auto repo = svntest::Repo::Create();
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    // Both files arrive in one commit, revision 1, which is the default revision of Bind.
    ASSERT_TRUE(repo_->Commit({{"a.txt", "alpha\n"}, {"d/b.txt", "beta\n"}}));
    wc_ = (repo_->dir() / "wc").string();
    ASSERT_TRUE(repo_->Checkout(wc_));
    fs::create_directories(fs::path(wc_) / ".tavrel");
    // Lies beside the working copy and not inside it, so operations on the working copy do not
    // cover the retained files.
    keep_ = repo_->dir() / "keep";
    fs::create_directories(keep_);
    client_ = Real();
    auto uuid = client_->HistoryRepositoryUUID(ctx_, repo_->url());
    ASSERT_TRUE(uuid) << uuid.error().Message();
    uuid_ = *uuid;
  }
  // The binding of rel as the release subsystem would record it.
  RetainedPathBinding Bind(const std::string& rel, int64_t revision = 1) {
    // Must run while the file is still in the working copy, because its inode and volume are read
    // from disk. Once the file is excluded there is nothing left to bind to.
    fs::path p = fs::path(wc_) / rel;
    auto st = winlayer::StatNoFollow(p);
    auto serial = winlayer::VolumeSerial(p);
    EXPECT_TRUE(st && serial);
    // The zeros only avoid reading an empty result; the test has been marked as failed by then.
    return {serial ? *serial : 0, st ? st->inode : 0, uuid_, repo_->UrlOf(rel), revision};
  }
  // Copies by file name alone, so "d/b.txt" becomes "b.txt" in the keep folder. A second file of
  // the same name would make copy_file throw, as it does not overwrite by default.
  std::string Retain(const std::string& rel) {
    fs::path to = keep_ / fs::path(rel).filename();
    fs::copy_file(fs::path(wc_) / rel, to);
    return to.string();
  }

  // Members are destroyed in reverse order, so the client goes away before the repository it was
  // used with.
  std::unique_ptr<svntest::Repo> repo_;
  std::unique_ptr<ExecClient> client_;
  std::string wc_, uuid_;
  fs::path keep_;
};

// Follows one file through the whole sequence: remote identity, inspection, a refused attempt, the
// real exclusion, and inspection again.
TEST_F(RetainedRealTest, IdentityInspectionAndBoundExclusion) {
  auto id = client_->InspectRetainedRemote(ctx_, repo_->UrlOf("d/b.txt"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, (RetainedRemoteIdentity{repo_->UrlOf("d/b.txt"), uuid_, "file", 1}));
  // The folder exists on the server, but its kind is not "file", so no identity is given for it.
  auto dir = client_->InspectRetainedRemote(ctx_, repo_->UrlOf("d"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "remote retained identity is not confirmed");

  auto before = client_->InspectPathExclusion(ctx_, wc_, "d/b.txt");
  ASSERT_TRUE(before) << before.error().Message();
  // Compares all fields at once. The path is not excluded yet, and the idle flag is set because no
  // operation is under way.
  EXPECT_EQ(*before, (PathExclusion{false, true, "d/b.txt", wc_, repo_->UrlOf("d/b.txt"), repo_->url(), uuid_, 1}));

  const std::string keep = Retain("d/b.txt");
  // Taken before the refused attempt, so the later comparison covers both calls.
  const Snapshot retained = Take(keep);
  // Evidence of another file is refused by the helper and changes nothing.
  auto wrong = client_->ExcludeRetainedPath(ctx_, wc_, "d/b.txt", keep, Bind("a.txt"));
  // The binding of a.txt is well formed and passes the client's own rule. The mismatch comes to
  // light only when the helper compares it with d/b.txt.
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("release source differs from the retained transaction"), std::string::npos)
      << wrong.error().Message();
  EXPECT_EQ(ReadFile(fs::path(wc_) / "d/b.txt"), "beta\n");

  // Bind is evaluated before the call starts, so it still finds the file on disk.
  auto st = client_->ExcludeRetainedPath(ctx_, wc_, "d/b.txt", keep, Bind("d/b.txt"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(fs::path(wc_) / "d/b.txt"));
  EXPECT_TRUE(Take(keep) == retained);
  // An excluded path keeps its URL and revision in the working copy, so inspection can still
  // report revision 1.
  auto after = client_->InspectPathExclusion(ctx_, wc_, "d/b.txt");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->Excluded);
  EXPECT_EQ(after->Revision, 1);
}

#ifdef TAVREL_WCEXT_TESTHOOKS
// Plays through a crash halfway: metadata says excluded while the file is still on disk. The
// evidence gathered beforehand must be enough to finish, and the retained copy must stay unchanged
// throughout.
TEST_F(RetainedRealTest, CrashInsideTheExclusionIsResumedFromTheEvidence) {
  const std::string keep = Retain("d/b.txt");
  const Snapshot retained = Take(keep);
  // Recorded before the crash and reused for every later attempt, as a caller would after a
  // restart.
  const RetainedPathBinding b = Bind("d/b.txt");
  const std::string target = (fs::path(wc_) / "d/b.txt").string();
  // The daemon's helper dies inside the working-copy library, after the node
  // was excluded in the metadata and before the file left the disk.
  svntest::CommandOptions crash;
  // The preloaded test library ends the process when it is about to remove exactly this path. The
  // variables are set for this one command, so later calls through the client run undisturbed.
  crash.env = {std::string("LD_PRELOAD=") + TAVREL_WCEXT_TESTHOOKS, "TAVREL_WCEXT_TEST_KILL=remove:" + target};
  // The helper is started directly, with the same arguments in the same order as RunBoundExclusion
  // gives it.
  auto killed =
      svntest::RunCommand({RealHelperPath(), "exclude-bound", "--wc", wc_, "--retained", keep, "--source-id",
                           SourceIDText(b), "--revision", "1", "--uuid", uuid_, "--url", b.URL, "--", "d/b.txt"},
                          crash);
  ASSERT_TRUE(killed) << killed.error().Message();
  // A process that exits by itself reports 0 to 255, so -1 shows that it was cut off. Without this
  // check the rest could pass on an exclusion that had simply completed.
  ASSERT_EQ(killed->exit_code, -1) << killed->out << killed->err;
  EXPECT_TRUE(Take(keep) == retained);

  // The interrupted operation keeps an idle inspection from answering.
  auto busy = client_->InspectPathExclusion(ctx_, wc_, "d/b.txt");
  // Refusing is the right answer here, since a half-done operation cannot be described as either
  // excluded or present.
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Message().find("exclusion inspection refuses an active or unfinished SVN operation"),
            std::string::npos)
      << busy.error().Message();
  // Evidence that names another revision does not count as the recovery.
  RetainedPathBinding later = b;
  // The file is at revision 1, so evidence for revision 2 cannot belong to the interrupted
  // exclusion. The refusal must also leave things in a state from which the next, correct attempt
  // can finish.
  later.Revision = 2;
  EXPECT_FALSE(client_->ResumeRetainedPath(ctx_, wc_, "d/b.txt", keep, later));
  EXPECT_TRUE(Take(keep) == retained);

  auto resumed = client_->ResumeRetainedPath(ctx_, wc_, "d/b.txt", keep, b);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  // The resumption completes the part that was missing by removing the file left on disk.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(Take(keep) == retained);
  // Resuming again finds the work done; the inspection agrees.
  auto again = client_->ResumeRetainedPath(ctx_, wc_, "d/b.txt", keep, b);
  // Repeating a finished resumption succeeds, so a caller that is unsure of the outcome may ask
  // again with the same evidence.
  EXPECT_TRUE(again) << again.error().Message();
  auto seen = client_->InspectPathExclusion(ctx_, wc_, "d/b.txt");
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_TRUE(seen->Excluded);
  EXPECT_TRUE(Take(keep) == retained);
}
#endif

}  // namespace
}  // namespace tavrel::client
