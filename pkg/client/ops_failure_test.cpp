// The operations' checks of helper answers and their failure roads, driven
// by the scriptable fake helper (and, for the projection conversation, a
// shell helper that reads its operation token from its arguments).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/ops_test_support.hpp"
#include "pkg/client/pull_pause.hpp"
#include "pkg/client/test_helpers.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using base::ErrorText;

// Opens a successful helper receipt up to and including the comma after "ok", so the text that
// follows must bring at least one more member and the closing brace. Answers with "ok":false are
// spelled out in full where a test needs them.
constexpr std::string_view kHead = R"({"schema":"tavrel.native-svn/v1","ok":true,)";

// Joins the common head and the caller's members into one JSON document. The caller closes the
// object: Ok(R"("bytes":0})") gives the schema, "ok":true and "bytes":0 inside one pair of braces.
// Nothing is checked here, which lets tests build receipts that are well-formed JSON but carry
// wrong values.
std::string Ok(std::string_view rest) { return std::string(kHead) + std::string(rest); }

// Gives the helper tests their own suite name. The scripts, recorded calls, working copy and
// client factory come from the shared fixture. Calls() leaves out the client's version query,
// while fake_.Calls() includes it, so counts taken from the two differ for the same operation.
class OpsFailureTest : public testing::FakeHelperTest {};

// A published copy's updates ask the helper to leave what went missing
// missing; one whose updates the projection takes in hand does not.
TEST_F(OpsFailureTest, KeepMissingGoesWithEveryUpdateButAProjectedOne) {
  // The script answers info as well as update, because the client inspects the working copy before
  // it updates.
  Script(InfoCase() + "case update\noutln " + Ok(R"("revision":2,"changes":[],"conflicts":[]})") + "\n");
  // Picks the update calls out of the recording, so the info calls made before them do not disturb
  // the comparison. The empty check comes first because c[0] needs at least one argument.
  auto updates = [&] {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Calls())
      if (!c.empty() && c[0] == "update") out.push_back(c);
    return out;
  };
  Options keep;
  keep.KeepMissing = true;
  auto c = MakeClient(keep);
  ASSERT_TRUE(c->Update(ctx_, wc_));
  ASSERT_TRUE(c->UpdateDepthEmpty(ctx_, wc_, {wc_ + "/a.txt"}));
  // The option must stand before "--", since what follows that mark is read as a path. The
  // absolute path under the working copy reaches the helper as the relative "a.txt".
  EXPECT_EQ(updates(), (std::vector<std::vector<std::string>>{
                           {"update", "--wc", wc_, "--keep-missing"},
                           {"update", "--wc", wc_, "--depth", "empty", "--keep-missing", "--", "a.txt"}}));

  // A new script also starts a new call record. The two updates above are gone from it, which is
  // why exactly one update is expected below.
  Script(InfoCase() + "case update\noutln " + Ok(R"("revision":2,"changes":[],"conflicts":[]})") + "\n");
  // KeepMissing stays true in this copy of the options. The test therefore shows that the
  // projection callback overrules the option, not that the option was left unset.
  Options projected = keep;
  projected.ProjectionRemove = [](const base::Context&, const ProjectionRemoval&) { return base::Ok(); };
  auto p = MakeClient(projected);
  ASSERT_TRUE(p->Update(ctx_, wc_));
  auto seen = updates();
  // A fatal assertion, because the checks below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::count(seen[0].begin(), seen[0].end(), "--keep-missing"), 0) << seen[0].size();
  EXPECT_EQ(std::count(seen[0].begin(), seen[0].end(), "--projection-replay"), 1);
}

// Covers answers that must not pass as an update result: text that is no JSON, oversized output, a
// reported failure, and receipts with one bad member. A null change list is refused although an
// empty one is fine, a revision must be a whole number, and a conflict path must not climb out of
// the working copy.
TEST_F(OpsFailureTest, UpdateAnswersThatAreNotReceipts) {
  const std::pair<std::string, std::string> cases[] = {
      {"outln not json", "native SVN \"update\" returned invalid JSON: "},
      {"out-fill 9437184 {}", "output truncated"},
      {R"(outln {"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":155004,"message":"busy"}]})",
       "E155004: busy"},
      {"outln " + Ok(R"("revision":2,"changes":null,"conflicts":[]})"),
       "native SVN: missing or invalid incoming changes"},
      {"outln " + Ok(R"("revision":3.5,"changes":[],"conflicts":[]})"), "native SVN: invalid revision receipt"},
      {"outln " + Ok(R"("revision":2,"changes":[],"conflicts":["../x"]})"), "native SVN: invalid conflict path"},
  };
  // The action is placed under the update case only, so the preceding info succeeds and the error
  // must come from reading the update's answer.
  for (const auto& [action, want] : cases) {
    Script(InfoCase() + "case update\n" + action + "\n");
    auto r = MakeClient()->Update(ctx_, wc_);
    ASSERT_FALSE(r) << action;
    EXPECT_THAT(r.error().Message(), HasSubstr(want)) << action;
  }
  // An error document on exit 0 is a helper failure with its codes.
  Script(InfoCase() + R"(case update
outln {"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":155004,"message":"busy"}]}
exit 0
)");
  auto r = MakeClient()->Update(ctx_, wc_);
  ASSERT_FALSE(r);
  // The failure must stay reachable as a typed payload, so that callers can decide by code 155004
  // instead of searching the message text.
  const NativeFailure* f = base::As<NativeFailure>(r.error());
  ASSERT_NE(f, nullptr) << r.error().Message();
  EXPECT_EQ(f->Codes(), std::vector<int64_t>{155004});
  // After the failure there is no second update. With default options the command also carries
  // neither --keep-missing nor --projection-replay.
  EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{{"info", "--inspect-wc", wc_}, {"update", "--wc", wc_}}));
}

// Drives a path list too long for one command. 1100 paths are split into 512, 512 and 76, and the
// three receipts must come back as a single receipt that UpdateChanges can read.
TEST_F(OpsFailureTest, UpdateDepthEmptyMergesBatchesAndNamesTheFailedOne) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1100; ++i) paths.push_back(base::Sprintf("f%d", i));
  // Builds the answer for the n-th update call, naming one path both as changed and as conflicted.
  // This makes it visible in the merged receipt which batches contributed.
  auto batch = [](int n, int rev, std::string path) {
    return base::Sprintf("case update %d\noutln %s\n", n,
                         Ok(base::Sprintf(R"("revision":%d,"changes":[{"path":"%s","action":"U"}],"conflicts":["%s"]})",
                                          rev, path, path)));
  };
  // The paths are chosen to fall into different batches: f0 in the first, f600 in the second
  // (indexes 512 to 1023) and f1099 in the last. The highest revision is put in the middle, so
  // neither the first nor the last receipt's revision would pass for the merged one.
  Script(InfoCase() + batch(1, 41, "f0") + batch(2, 43, "f600") + batch(3, 42, "f1099"));
  auto r = MakeClient()->UpdateDepthEmpty(ctx_, wc_, paths);
  ASSERT_TRUE(r) << r.error().Message();
  auto [changes, ok] = UpdateChanges(*r);
  ASSERT_TRUE(ok);
  EXPECT_EQ(changes.size(), 3u);
  // Conflicts are joined in batch order, and the merged revision is the highest of 41, 43 and 42.
  EXPECT_THAT(*r, HasSubstr(R"("conflicts":["f0","f600","f1099"])"));
  EXPECT_THAT(*r, HasSubstr(R"("revision":43)"));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 6u);  // one info before each update
  // Six arguments come before the paths: update, --wc, the root, --depth, empty and "--". A full
  // batch thus has 518 arguments and the last one 82. Adding an option to this command changes
  // both numbers.
  EXPECT_EQ(calls[1].size(), 6u + 512u);
  EXPECT_EQ(calls[5].size(), 6u + 76u);

  // The second batch fails after the first has succeeded. The whole call must then fail and name
  // its position as 2/3, without handing back the first batch's receipt as a result.
  Script(InfoCase() + batch(1, 41, "f0") +
         "case update 2\noutln {\"schema\":\"tavrel.native-svn/v1\",\"ok\":false,\"errors\":[{\"code\":1,\"message\":"
         "\"no\"}]}\nexit 1\n");
  r = MakeClient()->UpdateDepthEmpty(ctx_, wc_, paths);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("native update batch 2/3: "));
  // Two pairs of info and update: the third batch is not started once the second has failed.
  EXPECT_EQ(Calls().size(), 4u);
}

// An update learns the repository URL from the working copy, so one info call has to run before
// the transport can be refused. A checkout is given its URL and needs no helper call for that
// decision.
TEST_F(OpsFailureTest, SvnSSHWorkingCopyWithoutPinnedCommandStopsAfterInfo) {
  // The scheme counts in any letter case, as Subversion reads it.
  for (std::string_view scheme : {"svn+ssh", "SVN+SSH", "Svn+Ssh"}) {
    const std::string url = std::string(scheme) + "://host/r";
    // The update case would succeed if it were reached, so the error can only come from the check
    // of the URL that info reported.
    Script(InfoCase(url) + "case update\noutln " + Ok(R"("revision":1,"changes":[],"conflicts":[]})") + "\n");
    auto r = MakeClient()->Update(ctx_, wc_);
    EXPECT_EQ(ErrorText(r), "svn+ssh transport requires an installation identity and pinned known_hosts") << url;
    EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{{"info", "--inspect-wc", wc_}})) << url;
    // A URL argument is refused before anything runs.
    auto co = MakeClient()->Checkout(ctx_, std::string(scheme) + "://u@h/r", (dir_.path() / "fresh").string());
    EXPECT_EQ(ErrorText(co), "svn+ssh transport requires an installation identity and pinned known_hosts") << url;
    // Still the single info call of the update above; the refused checkout added none.
    EXPECT_EQ(Calls().size(), 1u) << url;
  }
}

// Pauses a pull while its helper is running. The update must end with ErrPullPaused, so that a
// caller can tell a requested pause from a helper that broke.
TEST_F(OpsFailureTest, PullPausedMidUpdate) {
  // The long sleep keeps the update running until the pause arrives; a quick answer would let it
  // succeed first.
  Script(InfoCase() + "case update\nsleep 20000\n");
  runtime::SyncPause pause;
  auto adm = pause.EnterPull(ctx_, "wc1");
  ASSERT_TRUE(adm);
  // Waits until the third call, the update itself, is recorded before pausing. Pausing earlier
  // would test a pull stopped before its update began. The wait is bounded at 2000 rounds of 5 ms,
  // about 10 seconds, after which it pauses anyway, so the thread ends even if the call never
  // shows up.
  std::thread t([&] {
    for (int i = 0; i < 2000; ++i) {
      auto calls = fake_.Calls();
      if (calls && calls->size() >= 3) break;  // version, info, update
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pause.SetManual(true);
  });
  // The context from EnterPull has to be passed here, not ctx_: it ties the running call to the
  // pause.
  auto r = MakeClient()->Update(adm->ctx, wc_);
  // The join stands before the assertions because a fatal one returns from the test, and
  // destroying a thread that is still joinable ends the process. It also keeps pause and fake_
  // alive while the thread uses them.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPullPaused())) << r.error().Message();
}

// Checks one durable commit from end to end: its arguments, the target list on stdin, the progress
// lines on stderr, and a receipt whose revision is null.
TEST_F(OpsFailureTest, CommitArgumentsPayloadProgressAndNullRevision) {
  // The byte counts run 100, 50, 100 and are followed by a line without the progress prefix, to
  // show what the progress reader passes on and what it drops.
  Script(InfoCase() +
         "case commit\nread-stdin\nerrln tavrel-progress\tfile\nerrln tavrel-progress\tbytes\t100\n"
         "errln tavrel-progress\tbytes\t50\nerrln tavrel-progress\tbytes\t100\nerrln plain line\noutln " +
         Ok(R"("revision":null})") + "\n");
  std::vector<CommitProgress> seen;
  auto pctx = WithCommitProgress(ctx_, [&](const CommitProgress& p) { seen.push_back(p); });
  const std::string id = base::Uuid::NewRandom().String();
  auto o = MakeClient()->Commit(pctx, {.Root = wc_,
                                       .Paths = {"zażółć.txt", wc_ + "/d@1/e"},
                                       .Message = "msg",
                                       .KeepLocks = true,
                                       .Durable = true,
                                       .URL = "file:///r",
                                       .CommitID = id,
                                       .FirstRevision = 5});
  ASSERT_TRUE(o.Err) << o.Err.error().Message();
  // A null revision means that nothing was committed. It is a success with revision 0, not a
  // malformed receipt.
  EXPECT_EQ(o.Revision, 0);
  // The file line reports {1, 0} and the first byte line {1, 100}. The fall to 50 is dropped, the
  // repeated 100 is reported again, and the plain line reports nothing.
  EXPECT_EQ(seen, (std::vector<CommitProgress>{{1, 0}, {1, 100}, {1, 100}}));
  auto calls = fake_.Calls();
  ASSERT_TRUE(calls);
  // The commit is the last call, so the null revision did not lead to a search of the log, even
  // though the request is durable and names a URL.
  const svntest::FakeCall& commit = calls->back();
  // argv[0] is the program itself and is skipped. The commit identifier travels as a revision
  // property, while the URL and first revision do not appear in this command.
  EXPECT_EQ(std::vector<std::string>(commit.argv.begin() + 1, commit.argv.end()),
            (std::vector<std::string>{"commit", "--wc", wc_, "-m", "msg", "--keep-locks", "--revprop",
                                      "tavrel:commit-id=" + id, "--progress", "--targets-stdin"}));
  // Each target ends with a NUL, including the last. The literal's final \0 is that terminator and
  // the array holds one more NUL that the compiler adds, hence the minus one. The length must be
  // given explicitly, because a string built from the pointer alone would stop after the first
  // path. The "@" in d@1/e goes through unchanged.
  static const char kPayload[] = "zażółć.txt\0d@1/e\0";
  EXPECT_EQ(commit.stdin_data, std::string(kPayload, sizeof kPayload - 1));
}

// Looks for a commit by its identifier in the log from HEAD down to revision 5. One exact match at
// or above that revision is a find. Two matches, or one below the range such as revision 4, are
// ambiguous, and no match is reported as absent.
TEST_F(OpsFailureTest, FindCommitOverHelperLog) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Wraps entries in a log receipt; an empty argument gives an empty list, which is a valid answer
  // without a match.
  auto log = [&](std::string entries) { return "case log\noutln " + Ok("\"entries\":[" + entries + "]}") + "\n"; };
  auto entry = [&](int rev, std::string value) {
    return base::Sprintf(
        R"({"revision":%d,"author":"a","date":"d","message":"m","revprops":{"tavrel:commit-id":"%s"},"paths":[]})", rev,
        value);
  };
  struct Case {
    std::string script;
    std::string want;  // "" for success
    int64_t rev;
  };
  // The identifier is compared exactly, so one leading space already makes the marker absent. An
  // object in place of the entry list and a negative revision are refused as bad receipts rather
  // than read as absent. Code 160006 counts as absent, whereas 160013 stays a helper failure,
  // since a missing path says nothing about the commit.
  const Case cases[] = {
      {log(entry(7, id) + "," + entry(6, "other")), "", 7},
      {log(entry(7, id) + "," + entry(6, id)), "ambiguous commit receipt marker", 0},
      {log(entry(4, id)), "ambiguous commit receipt marker", 0},
      {log(entry(7, " " + id)), "commit receipt marker is absent from repository log", 0},
      {log(""), "commit receipt marker is absent from repository log", 0},
      {"case log\noutln " + Ok(R"("entries":{}})") + "\n", "native log missing entries", 0},
      {log(entry(-1, id)), "native log invalid revision", 0},
      // The first possible revision lies above the head: nothing committed yet.
      {"case log\noutln {\"schema\":\"tavrel.native-svn/v1\",\"ok\":false,\"errors\":[{\"code\":160006,"
       "\"message\":\"No such revision 5\"}]}\nexit 1\n",
       "commit receipt marker is absent from repository log", 0},
      {"case log\noutln {\"schema\":\"tavrel.native-svn/v1\",\"ok\":false,\"errors\":[{\"code\":160013,"
       "\"message\":\"path not found\"}]}\nexit 1\n",
       "native SVN \"log\": E160013: path not found; process: exit status 1", 0},
  };
  for (const Case& k : cases) {
    Script(k.script);
    auto r = MakeClient()->FindCommit(ctx_, "file:///r", id, 5);
    EXPECT_EQ(ErrorText(r), k.want) << k.script;
    // The revision is compared for the successful case alone; on failure there is no value to
    // read.
    if (k.want.empty() && r) {
      EXPECT_EQ(*r, k.rev);
    }
  }
  Script(log(entry(7, id)));
  ASSERT_TRUE(MakeClient()->FindCommit(ctx_, "file:///r", id, 5));
  // The range is written newest first, and the marker property has to be requested by name for the
  // entries to carry it.
  EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{
                         {"log", "--revision", "HEAD:5", "--url", "file:///r", "--revprop", "tavrel:commit-id"}}));
}

// The target is an existing folder, so not even a receipt of 0 bytes can agree with a written
// file. With 2.5 bytes the same target gives a different error, which shows that the receipt's
// number is checked before the sizes are compared.
TEST_F(OpsFailureTest, CatReceiptMustMatchTheFile) {
  std::string folder = (dir_.path() / "out").string();
  std::filesystem::create_directories(folder);
  Script("case cat\noutln " + Ok(R"("bytes":0})") + "\n");
  EXPECT_EQ(ErrorText(MakeClient()->CatTo(ctx_, "file:///r/a", folder)), "native cat size does not match receipt");
  Script("case cat\noutln " + Ok(R"("bytes":2.5})") + "\n");
  EXPECT_EQ(ErrorText(MakeClient()->CatTo(ctx_, "file:///r/a", folder)), "native SVN: invalid bytes receipt");
}

// Checks the info receipt's shape, the text made from it, and the arguments used for targets at
// different depths of a working copy.
TEST_F(OpsFailureTest, InfoAnswersAreChecked) {
  const std::string good =
      R"({"path":"x","url":"file:///r/x","repos_root_url":"file:///r","repos_uuid":"u","kind":"file","revision":3,"last_changed_rev":2})";
  auto info = [&](std::string entries) { return "case info\noutln " + Ok("\"entries\":[" + entries + "]}") + "\n"; };
  // The second case puts an array inside the entry list, so there is one entry but it is no
  // object. A revision written as the string "3" is not converted. An empty URL and a kind other
  // than file or dir both count as incomplete.
  const std::pair<std::string, std::string> cases[] = {
      {info(good + "," + good), "native info requires exactly one entry"},
      {info("[]"), "native info invalid entry"},
      {info(R"({"url":"u","repos_root_url":"r","repos_uuid":"u","kind":"file","revision":"3","last_changed_rev":2})"),
       "native SVN: invalid revision receipt"},
      {info(R"({"url":"u","repos_root_url":"r","repos_uuid":"u","kind":"symlink","revision":3,"last_changed_rev":2})"),
       "native info incomplete entry"},
      {info(R"({"url":"","repos_root_url":"r","repos_uuid":"u","kind":"dir","revision":3,"last_changed_rev":2})"),
       "native info incomplete entry"},
  };
  for (const auto& [script, want] : cases) {
    Script(script);
    EXPECT_EQ(ErrorText(MakeClient()->GetInfo(ctx_, "file:///r/x")), want) << script;
  }
  Script(info(good));
  auto r = MakeClient()->GetInfo(ctx_, "file:///r/x");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "URL: file:///r/x\nRepository Root: file:///r\nRepository UUID: u\nRevision: 3\nLast Changed Rev: 2\n");
  // The root of an interrupted checkout does not know its last change yet;
  // it must still answer, or the checkout could never be resumed.
  Script(info(
      R"({"path":".","url":"file:///r","repos_root_url":"file:///r","repos_uuid":"u","kind":"dir","revision":1,"last_changed_rev":null})"));
  r = MakeClient()->GetInfo(ctx_, "file:///r");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "URL: file:///r\nRepository Root: file:///r\nRepository UUID: u\nRevision: 1\nLast Changed Rev: 0\n");
  // A folder two levels below the root: the relative part is a/b; a file
  // named ".svn" is no working copy.
  std::filesystem::create_directories(wc_ + "/a/b");
  ASSERT_TRUE(MakeClient()->GetInfo(ctx_, wc_ + "/a/b"));
  // The client finds the root by going up from the given folder, then passes the rest of the path
  // after "--". For the root itself there is no rest, so both the mark and the path are left out.
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"info", "--inspect-wc", wc_, "--", "a/b"}));
  tavrel::testing::WriteFile(wc_ + "/a/.svn", "");
  ASSERT_TRUE(MakeClient()->GetInfo(ctx_, wc_ + "/a"));
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"info", "--inspect-wc", wc_, "--", "a"}));
  ASSERT_TRUE(MakeClient()->GetInfo(ctx_, wc_));
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"info", "--inspect-wc", wc_}));
}

// Reads status and property receipts whose entries include the root and some odd values, then
// checks which commands the scheduling and status calls send.
TEST_F(OpsFailureTest, StatusAndPropertyReceipts) {
  Script(
      "case status\noutln " +
      Ok(R"("remote":false,"entries":[{"path":".","item":"normal","props":"none"},{"path":"a/b","item":"modified","props":"none"},{"path":"c","item":"conflicted","props":"none","conflicted":true},{"path":"d","item":"normal","props":"none","conflicted":"yes"}]})") +
      "\ncase propget\noutln " +
      Ok(R"("targets":[{"path":".","value":"v"},{"path":"a/b","value":"v"},{"path":"","value":"v"}]})") + "\n");
  auto c = MakeClient();
  auto st = c->Status(ctx_, wc_, {});
  ASSERT_TRUE(st) << st.error().Message();
  // The "." entry is left out. Item d carries "conflicted":"yes", which reads as false because the
  // flag counts only as a JSON boolean, and the receipt is still accepted.
  EXPECT_EQ(
      *st, (std::vector<StatusEntry>{
               {"a/b", "modified", "none", false}, {"c", "conflicted", "none", true}, {"d", "normal", "none", false}}));
  auto pl = c->PropList(ctx_, wc_, "p:q");
  ASSERT_TRUE(pl);
  // Targets "." and "" both stand for the root and are dropped, leaving a/b.
  EXPECT_EQ(*pl, (PropertyMap{{"a/b", true}}));
  // Only the root: no command for the scheduling verbs; the whole tree for
  // status.
  ASSERT_TRUE(c->Add(ctx_, wc_, {wc_}));
  ASSERT_TRUE(c->Status(ctx_, wc_, {wc_}));
  // Three calls for four operations: adding just the root sends nothing, and a status of the root
  // is sent like one without paths.
  EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{{"status", "--inspect-wc", wc_, "--depth", "infinity"},
                                                            {"propget", "--wc", wc_, "p:q", "--recursive"},
                                                            {"status", "--inspect-wc", wc_, "--depth", "infinity"}}));
  EXPECT_EQ(ErrorText(c->Delete(ctx_, wc_, {"../x"})), "native SVN: invalid relative path \"../x\"");
}

// An artifact path is accepted when it is absolute and names a different file in the conflicted
// file's own folder. It is then handed out relative to the root. Otherwise a receipt could direct
// a later file operation to an unrelated place.
TEST_F(OpsFailureTest, ConflictDetailsAreChecked) {
  auto info = [&](std::string entries) { return "case info\noutln " + Ok("\"entries\":[" + entries + "]}") + "\n"; };
  // The conflicts argument is raw JSON starting with a comma, or "" to leave the member out
  // entirely; a missing member and an empty list are different answers.
  auto entry = [&](std::string path, std::string conflicts) {
    return R"({"path":")" + path +
           R"(","url":"u","repos_root_url":"r","repos_uuid":"u","kind":"file","revision":1,"last_changed_rev":1)" +
           conflicts + "}";
  };
  // The three values are inserted as raw JSON: q() makes a quoted string, and a bare null stands
  // for an artifact that does not exist.
  auto text = [&](std::string base, std::string mine, std::string theirs) {
    return R"(,"conflicts":[{"type":"text","base":)" + base + R"(,"mine":)" + mine + R"(,"theirs":)" + theirs + "}]";
  };
  const std::string w = wc_;
  auto q = [](std::string s) { return "\"" + s + "\""; };
  // For target a/b.txt the artifact a/b.txt.r1 passes, while b.txt.r1 in the parent folder and the
  // target a/b.txt itself do not. Tree and property conflicts need no artifacts. The good text
  // conflict must stay first, because cases[0] is used again after the loop.
  const std::pair<std::string, std::string> cases[] = {
      {info(entry("a/b.txt", text(q(w + "/a/b.txt.r1"), q(w + "/a/b.txt.mine"), "null"))), ""},
      {info(entry("a/b.txt", text(q(w + "/b.txt.r1"), "null", "null"))),
       "SVN conflict artifact outside target directory"},
      {info(entry("a/b.txt", text(q(w + "/a/b.txt"), "null", "null"))),
       "SVN conflict artifact outside target directory"},
      {info(entry("a/b.txt", text(q("a/b.txt.r1"), "null", "null"))), "SVN conflict artifact is not absolute"},
      {info(entry("a/b.txt", text(q("/elsewhere/a/b.txt.r1"), "null", "null"))),
       "SVN conflict artifact outside target directory"},
      {info(entry("a/b.txt", R"(,"conflicts":[{"type":"tree"},{"type":"property"}])")), ""},
      {info(entry("a/b.txt", R"(,"conflicts":[{"type":"moved"}])")), "unknown SVN conflict type"},
      {info(entry("a/c.txt", R"(,"conflicts":[])")), "conflict inspection returned a different target"},
      {info(entry("a/b.txt", "") + "," + entry("a/b.txt", "")), "conflict inspection requires exactly one info entry"},
      {info(entry("a/b.txt", "")), "native helper omitted conflict metadata"},
  };
  for (const auto& [script, want] : cases) {
    Script(script);
    auto r = MakeClient()->ConflictDetails(ctx_, wc_, "a/b.txt");
    EXPECT_EQ(ErrorText(r), want) << script;
  }
  Script(cases[0].first);
  // The absolute spelling of the target gives the same request as the relative one, and the null
  // artifact comes back as an empty path.
  auto r = MakeClient()->ConflictDetails(ctx_, wc_, wc_ + "/a/b.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ConflictDetail>{{"text", "a/b.txt.r1", "a/b.txt.mine", ""}}));
}

// Every attempt and poll asks whether the writer record is idle. While an
// empty record keeps the stamp it had when a helper found it idle, the
// answer comes without a helper; a record that names a commit, one that is
// gone and any answer that is not idle send the next question to the
// helper.
TEST_F(OpsFailureTest, AnIdleWriterRecordThatDidNotChangeIsAnsweredWithoutAHelper) {
  const std::filesystem::path record = std::filesystem::path(wc_) / kWriterRecordPath;
  const std::string id = base::Uuid::NewRandom().String();
  const std::string answer = (dir_.path() / "answer").string();
  // The helper answers the identifier of the file `answer`.
  Script("case writer-inspect\nout-file " + answer + "\n");
  auto says = [&](const std::string& commit_id) {
    WriteFile(answer, Ok(R"("commit_id":")" + commit_id + R"("})") + "\n");
  };
  // Counts writer-inspect runs since the script was set; the total grows over the steps and is not
  // reset.
  auto inspects = [&] {
    int n = 0;
    for (auto& c : Calls()) n += !c.empty() && c[0] == "writer-inspect";
    return n;
  };
  // All steps share this client, since what it learned in one step decides whether the next needs
  // a helper.
  auto c = MakeClient();
  struct Step {
    std::string name;
    std::function<void()> change;  // of the record, before the question
    std::string helper_says;
    std::string want;
    int helpers;  // writer-inspect runs so far
  };
  // The order matters. The empty record is confirmed by run 2 and then answered twice without a
  // helper. A named record is asked about each time, runs 3 and 4. Truncating it gives the empty
  // file a new stamp, so run 5 has to confirm it before the next answer comes free. Removing it
  // forces run 6.
  const Step steps[] = {
      {"no record yet", [] {}, "", "", 1},
      {"the helper made it, empty", [&] { WriteFile(record, ""); }, "", "", 2},
      {"unchanged", [] {}, "", "", 2},
      {"unchanged again", [] {}, "", "", 2},
      {"named", [&] { WriteFile(record, "tavrel.native-writer/v1\n" + id + "\n"); }, id, id, 3},
      {"still named", [] {}, id, id, 4},
      {"released in place", [&] { std::filesystem::resize_file(record, 0); }, "", "", 5},
      {"idle since", [] {}, "", "", 5},
      {"removed", [&] { std::filesystem::remove(record); }, "", "", 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    says(s.helper_says);
    auto got = c->InspectCommitWriter(ctx_, wc_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, s.want);
    EXPECT_EQ(inspects(), s.helpers);
  }
}

// Covers three answers around the writer record: an identity that is null, a release the helper
// does not support, and a recovery that reports the wrong revision.
TEST_F(OpsFailureTest, WriterRecordAndRecovery) {
  const std::string id = base::Uuid::NewRandom().String();
  // A null identifier is an error, unlike the empty string, which means idle. Reading it as idle
  // would hide a receipt that failed to say who holds the record.
  Script("case writer-inspect\noutln " + Ok(R"("commit_id":null})") + "\n");
  EXPECT_EQ(ErrorText(MakeClient()->InspectCommitWriter(ctx_, wc_)), "native writer identity missing from receipt");
  // The version case lacks writer_release_v1.
  auto rel = MakeClient()->ReleaseCommitWriter(ctx_, wc_, id);
  ASSERT_FALSE(rel);
  // Both causes must survive in one error: callers test for ErrUnsupported, and the text names the
  // missing feature.
  EXPECT_TRUE(base::Is(rel.error(), ErrUnsupported()));
  EXPECT_THAT(rel.error().Message(), HasSubstr("native SVN helper lacks writer_release_v1"));
  // The helper claims revision 8 where 7 was asked for. The mismatch is refused although the
  // receipt is otherwise valid, because it would confirm a different commit.
  Script(InfoCase() + "case recover-commit\nread-stdin\noutln " + Ok(R"("revision":8})") + "\n");
  EXPECT_EQ(ErrorText(MakeClient()->ReconcileCommit(ctx_, wc_, "file:///r", {"a"}, id, 7)),
            "native recovery receipt revision mismatch");
  EXPECT_EQ(Calls().back(), (std::vector<std::string>{"recover-commit", "--wc", wc_, "--url", "file:///r",
                                                      "--commit-id", id, "--revision", "7", "--targets-stdin"}));
}

// --- the projection channel of an update ---

class ProjectionUpdateTest : public ::testing::Test {
 protected:
  // A helper whose update sends the given request lines (with the token of
  // its arguments in place of TOKEN and the working copy in place of ROOT),
  // waits for each acknowledgement, then prints the receipt.
  std::filesystem::path Helper(const std::vector<std::string>& requests) {
    // The info case prints its entry and exits; another command falls through to the request
    // lines. The token is read by position, as the third argument, so the order in which the
    // client builds the update command matters here.
    std::string body =
        "case \"$1\" in\ninfo) printf '%s\\n' '" + std::string(kHead) +
        R"("entries":[{"path":".","url":"file:///r","repos_root_url":"file:///r","repos_uuid":"u","kind":"dir","revision":1,"last_changed_rev":1}]}'; exit 0;;
esac
tok="$3"
)";
    for (const std::string& r : requests) {
      std::string line = r;
      // The lines sit inside single quotes in the shell script. The replacement for TOKEN closes
      // the quote, adds "$tok" in double quotes so that the shell expands it, and opens the quote
      // again. ROOT becomes the plain path. The search goes on after the inserted text, so a path
      // containing the searched word is not replaced again.
      for (auto [from, to] : {std::pair<std::string, std::string>{"TOKEN", "'\"$tok\"'"}, {"ROOT", wc_}}) {
        for (size_t i = line.find(from); i != std::string::npos; i = line.find(from, i + to.size())) {
          line.replace(i, from.size(), to);
        }
      }
      // The helper blocks after each request until a line arrives on stdin, and exits with 3 if
      // stdin closes instead. A refused request therefore never reaches the receipt. The
      // acknowledgements are appended to a file in the order they came.
      body += "printf '%s\\n' '" + line + "'\nread ack || exit 3\necho \"$ack\" >> " + (dir_.path() / "acks").string() +
              "\n";
    }
    body +=
        "printf '%s\\n' '" + Ok(R"("revision":4,"changes":[{"path":"gone.txt","action":"D"}],"conflicts":[]})") + "'\n";
    return testing::WriteHelper(dir_.path() / "tavrel-svn", body);
  }
  // The defaults describe a request the client accepts, so a test changes just the field it is
  // about. TOKEN and ROOT are filled in by Helper().
  static std::string Request(int seq, std::string path = "gone.txt", std::string root = "ROOT",
                             std::string file_id = "7:42") {
    return base::Sprintf(
        R"({"schema":"tavrel.svn-projection/v1","operation":"TOKEN","sequence":%d,"root":"%s","path":"%s","file_id":"%s"})",
        seq, root, path, file_id);
  }
  // The client gets pointers to the fixture's cache and budget, so it must not outlive the test.
  std::unique_ptr<ExecClient> MakeClient(ProjectionRemoveFunc remove, const std::filesystem::path& helper) {
    Options o;
    o.NativeSVNPath = helper.string();
    o.ProjectionRemove = std::move(remove);
    return std::make_unique<ExecClient>(std::move(o), &cache_, &budget_);
  }
  void SetUp() override { std::filesystem::create_directories(wc_ + "/.svn"); }

  tavrel::testing::TempDir dir_;
  // Must stay below dir_: members are initialized in the order of their declaration, and this path
  // is built from it.
  std::string wc_ = (dir_.path() / "wc").string();
  FeatureCache cache_;
  ProcessBudget budget_;
  base::Context ctx_ = base::Context::Background();
};

// Three valid requests are handled one after another. The second names the root with a trailing
// slash, which must count as the same root.
TEST_F(ProjectionUpdateTest, RequestsAreAcknowledgedInOrderAndTheReceiptIsRead) {
  auto helper = Helper({Request(1, "a/x.txt"), Request(2, "b.txt", "ROOT/"), Request(3)});
  std::vector<std::string> removed;
  auto c = MakeClient(
      [&](const base::Context&, const ProjectionRemoval& r) {
        removed.push_back(r.Path);
        return base::Ok();
      },
      helper);
  auto r = c->Update(ctx_, wc_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(removed, (std::vector<std::string>{"a/x.txt", "b.txt", "gone.txt"}));
  EXPECT_EQ(UpdateChanges(*r).first, (std::map<std::string, std::string>{{"gone.txt", "D"}}));
  std::string acks = tavrel::testing::ReadFile(dir_.path() / "acks");
  // Each acknowledgement repeats the 36-character token and the request's own sequence number.
  EXPECT_THAT(acks, ::testing::MatchesRegex("projection-ok [0-9a-f-]{36} 1\nprojection-ok [0-9a-f-]{36} 2\n"
                                            "projection-ok [0-9a-f-]{36} 3\n"));
}

// A request that breaks the conversation's rules stops the update, and so does a callback that
// fails. The callback here accepts everything, so the listed errors come from the client's own
// checks.
TEST_F(ProjectionUpdateTest, SequenceErrorsAndCallbackConflictsStopTheUpdate) {
  auto ok = [](const base::Context&, const ProjectionRemoval&) { return base::Status(base::Ok()); };
  // Numbers start at 1 and rise by one: a first request with 2 is refused, and so is a second one
  // that repeats 1. Path, root and FileID are checked on requests whose sequence is right.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{Request(2)}, "projection operation or sequence differs"},
      {{Request(1), Request(1)}, "projection operation or sequence differs"},
      {{Request(1, "../x")}, "projection path is not valid"},
      {{Request(1, "x", "/elsewhere")}, "projection root differs"},
      {{Request(1, "x", "ROOT", "1:0")}, "projection has invalid FileID \"1:0\""},
  };
  for (const auto& [requests, want] : cases) {
    auto r = MakeClient(ok, Helper(requests))->Update(ctx_, wc_);
    ASSERT_FALSE(r) << want;
    EXPECT_THAT(r.error().Message(), HasSubstr(want));
  }
  // The callback lists z.txt before gone.txt, so the sorted result below shows that the order
  // comes from NewProjectionConflict.
  auto conflict = [](const base::Context&, const ProjectionRemoval& r) -> base::Status {
    return base::Fail(NewProjectionConflict(4, {{"z.txt", "kept"}, {r.Path, "edited"}}).Err());
  };
  auto r = MakeClient(conflict, Helper({Request(1)}))->Update(ctx_, wc_);
  ASSERT_FALSE(r);
  // The typed payload must be found through the wrapping that the update adds, since the caller
  // needs the file list and not just the text.
  const ProjectionConflictError* pc = base::As<ProjectionConflictError>(r.error());
  ASSERT_NE(pc, nullptr) << r.error().Message();
  EXPECT_EQ(pc->Files, (std::vector<ProjectionConflict>{{"gone.txt", "edited"}, {"z.txt", "kept"}}));
  EXPECT_THAT(r.error().Message(), HasSubstr("physical SVN projection: local reconciliation needs a decision for 2 "
                                             "retained files; no files removed or published"));
}

// With a projection callback but no helper path the client must refuse to work, not fall back to
// the svn command line, which does not take part in the projection conversation.
TEST(ProjectingClient, RefusesTheCommandLineAndForwardsCompletion) {
  Options o;
  o.ProjectionRemove = [](const base::Context&, const ProjectionRemoval&) { return base::Status(base::Ok()); };
  std::string completed;
  // Records the working copy and then fails, to show both that the call reaches the callback and
  // that its error returns unchanged.
  o.ProjectionComplete = [&](const base::Context&, const std::string& wc) {
    completed = wc;
    return base::Status(base::Fail("busy"));
  };
  ExecClient c(o);
  auto ctx = base::Context::Background();
  EXPECT_EQ(ErrorText(c.Status(ctx, "/w", {})),
            "svn status failed: CFAPI projection requires the native SVN runtime; plain SVN fallback is disabled\n");
  EXPECT_EQ(ErrorText(c.Update(ctx, "/w")),
            "CFAPI projection requires the native SVN runtime; plain SVN fallback is disabled");
  EXPECT_EQ(ErrorText(c.CompleteWorkingCopyProjection(ctx, "/w")), "busy");
  EXPECT_EQ(completed, "/w");
  ExecClient plain(Options{});
  // Without a completion callback there is nothing to finish, and the call succeeds.
  EXPECT_TRUE(plain.CompleteWorkingCopyProjection(ctx, "/w"));
}

// The list is passed by value, so sorting leaves the caller's order alone. The message gives the
// number of files but not revision 9, which is kept as a field.
TEST(ProjectionConflictError, SortsACopy) {
  std::vector<ProjectionConflict> files = {{"b", "1"}, {"a", "2"}};
  ProjectionConflictError e = NewProjectionConflict(9, files);
  EXPECT_EQ(files[0].Path, "b");
  EXPECT_EQ(e.Files[0].Path, "a");
  EXPECT_EQ(e.Err().Message(),
            "local reconciliation needs a decision for 2 retained files; no files removed or published");
}

}  // namespace
}  // namespace tavrel::client
