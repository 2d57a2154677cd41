/*
 * Checks the local phases of a file deletion and a tree move, first against scripted helpers and
 * then against the real one. The scripted tests start from a receipt that matches the request and
 * change one thing per refused case, which pins down what the client checks before it starts a
 * process and what it demands of the answer. The real tests share a fresh repository and its
 * working copy, where progress is kept between calls. There the order matters: the server mutation
 * gives the revision that stage, ack and verify are then bound to.
 */
#include "pkg/client/local_tree_ops.hpp"

#include <gtest/gtest.h>

#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/ops_fixture_test.hpp"

namespace tavrel::client {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::OpsTest;
using testing::RealHelperPath;
using tavrel::testing::ReadFile;

using testing::kUUID;
// Used as the operation id of both requests, and also as the foreign uuid in the "another
// repository" case, so it has to differ from kUUID.
constexpr std::string_view kOp = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// Base revision 3 is what the case tables count from: 4 is the first revision a deletion on this
// base can get, 3 is "at the base" and 2 is below it.
RemoteFileDelete Del() { return {"file:///r", std::string(kUUID), 3, std::string(kOp), "d/a.txt", "drop a"}; }
// "e/d" lies outside "d", so this move passes the overlap check. The "tree overlap" case turns the
// destination into "d/e", which is inside the source.
RemoteTreeMove Move() { return {"file:///r", std::string(kUUID), 3, std::string(kOp), "d", "e/d", "move d"}; }

// The receipt a helper gives for r at revision in state, with one edit.
template <typename R>
Value PhaseReceipt(const R& r, std::string_view state, int64_t revision, std::function<void(Value&)> edit = {}) {
  Value a = {{"schema", "tavrel.native-svn/v1"}, {"ok", true}};
  // The shape is chosen at compile time by whether the request type has a Destination member. A
  // deletion gets "mutation", a move gets "destination", and no receipt built here has both unless
  // edit adds the second.
  if constexpr (!requires { r.Destination; }) a["mutation"] = "delete-file";
  a["state"] = state;
  a["base_revision"] = r.BaseRevision;
  a["revision"] = revision;
  a["root_url"] = r.RootURL;
  a["uuid"] = r.UUID;
  a["source"] = r.Source;
  if constexpr (requires { r.Destination; }) a["destination"] = r.Destination;
  // Runs last so that it can overwrite or erase a field set above. The default is an empty
  // function, which tests false and leaves the receipt matching.
  if (edit) edit(a);
  return a;
}

// Fixture for the scripted helpers. The working copy is just an empty directory, because the
// scripts answer without looking into it.
class LocalTreeOpsTest : public OpsTest {
 protected:
  void SetUp() override {
    wc_ = (dir_.path() / "w").string();
    fs::create_directories(wc_);
  }
  // A script helper that answers every command with receipt.
  std::unique_ptr<ExecClient> Answering(const Value& receipt) {
    // The JSON stands between single quotes in the shell script, so no test value may contain a
    // single quote. A line feed in a value is fine: JSON encodes it as an escape, and printf
    // prints a %s argument without interpreting it.
    return Script("printf '%s\\n' '" + base::json::Encode(receipt) + "'",
                  R"("local_file_delete_preflight_v1","local_file_delete_metadata_bound_v1",)"
                  R"("local_tree_metadata_bound_v1")");
  }
  std::string wc_;
};

// The helper here would answer any command, so a refusal has to come from the client's own checks.
// Phases before the server mutation (inspect, prepare) take revision 0, the later ones a revision
// above the base and at most 2147483647.
TEST_F(LocalTreeOpsTest, RequestsAreRefusedBeforeAnyProcess) {
  auto c = Answering(PhaseReceipt(Del(), "present", 0));
  const std::string bad_delete = "local delete: invalid WC, phase or receipted revision";
  const std::string bad_tree = "local tree: invalid WC, phase or receipted revision";
  struct Case {
    std::string name, wc, phase;
    int64_t revision;
    bool tree;
    std::function<void(RemoteTreeMove&)> edit;
    std::string want;
  } cases[] = {
      {"inspect with a revision", wc_, "inspect", 5, false, nullptr, bad_delete},
      {"ack at the base", wc_, "ack", 3, false, nullptr, bad_delete},
      {"stage below the base", wc_, "stage", 2, false, nullptr, bad_delete},
      {"preflight is no metadata phase", wc_, "preflight", 0, false, nullptr, bad_delete},
      {"unknown phase", wc_, "undo", 4, false, nullptr, bad_delete},
      {"relative WC", "w", "stage", 4, false, nullptr, bad_delete},
      {"revision above 2^31-1", wc_, "verify", 2147483648, false, nullptr, bad_delete},
      {"tree prepare with a revision", wc_, "prepare", 4, true, nullptr, bad_tree},
      {"tree verify at the base", wc_, "verify", 3, true, nullptr, bad_tree},
      {"tree at base 0", wc_, "stage", 4, true, [](RemoteTreeMove& r) { r.BaseRevision = 0; }, bad_tree},
      {"tree overlap", wc_, "stage", 4, true, [](RemoteTreeMove& r) { r.Destination = "d/e"; },
       "remote tree: source and destination overlap"},
  };
  for (const Case& k : cases) {
    base::Result<std::string> got;
    if (k.tree) {
      RemoteTreeMove r = Move();
      // Rows with nullptr hold an empty function, and calling one would throw
      // std::bad_function_call.
      if (k.edit) k.edit(r);
      got = c->LocalTreeMetadata(ctx_, k.wc, k.phase, r, k.revision);
    } else {
      // Deletion rows use Del() as it is, so just the working copy, phase and revision vary; an
      // edit in such a row would have no effect.
      got = c->LocalFileDeleteMetadata(ctx_, k.wc, k.phase, Del(), k.revision);
    }
    ASSERT_FALSE(got) << k.name;
    // The whole text is compared, which tells the overlap refusal apart from the general one and
    // shows that the expected check fired.
    EXPECT_EQ(got.error().Message(), k.want) << k.name;
  }
  auto pre = c->LocalFileDeletePreflight(ctx_, "w", Del());
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().Message(), "local delete preflight requires absolute WC");
  // All cases share one client and one call log, so a single count at the end covers every refusal
  // above, the preflight included.
  EXPECT_EQ(Runs(), 0);
}

// The client accepts a state that is further on than the phase asked for, since a phase may be
// repeated: stage may answer "complete". It refuses one that lags behind, such as ack answering
// "scheduled". Every identifying field has to equal the request, in type too: revision "4" as text
// does not count as 4.
TEST_F(LocalTreeOpsTest, OnlyReceiptsThatEchoTheRequestProveAPhase) {
  const std::string unrelated_delete = "local delete: unrelated metadata result; preserve recovery evidence";
  const std::string unrelated_tree = "local tree: unrelated metadata result; preserve recovery evidence";
  struct Case {
    std::string name, phase;
    int64_t revision;
    bool tree;
    Value receipt;
    std::string want;  // the state, or the error
    bool ok;
  } cases[] = {
      {"stage already complete", "stage", 4, false, PhaseReceipt(Del(), "complete", 4), "complete", true},
      {"inspect virtual", "inspect", 0, false, PhaseReceipt(Del(), "virtual", 0), "virtual", true},
      {"ack still scheduled", "ack", 4, false, PhaseReceipt(Del(), "scheduled", 4), unrelated_delete, false},
      {"another source", "stage", 4, false,
       PhaseReceipt(Del(), "scheduled", 4, [](Value& a) { a["source"] = "d/b.txt"; }), unrelated_delete, false},
      {"another revision", "stage", 4, false, PhaseReceipt(Del(), "scheduled", 5), unrelated_delete, false},
      {"another base", "stage", 4, false, PhaseReceipt(Del(), "scheduled", 4, [](Value& a) { a["base_revision"] = 2; }),
       unrelated_delete, false},
      {"another repository", "verify", 4, false,
       PhaseReceipt(Del(), "complete", 4, [](Value& a) { a["uuid"] = std::string(kOp); }), unrelated_delete, false},
      {"delete with a destination", "ack", 4, false,
       PhaseReceipt(Del(), "complete", 4, [](Value& a) { a["destination"] = "x"; }), unrelated_delete, false},
      {"delete without mutation", "ack", 4, false,
       PhaseReceipt(Del(), "complete", 4, [](Value& a) { a.erase("mutation"); }), unrelated_delete, false},
      {"revision as text", "ack", 4, false, PhaseReceipt(Del(), "complete", 4, [](Value& a) { a["revision"] = "4"; }),
       unrelated_delete, false},
      {"tree stage repeated", "stage", 4, true, PhaseReceipt(Move(), "scheduled", 4), "scheduled", true},
      {"tree ack complete", "ack", 4, true, PhaseReceipt(Move(), "complete", 4), "complete", true},
      {"tree verify answers stage", "verify", 4, true, PhaseReceipt(Move(), "stage", 4), unrelated_tree, false},
      {"tree another destination", "stage", 4, true,
       PhaseReceipt(Move(), "stage", 4, [](Value& a) { a["destination"] = "e/x"; }), unrelated_tree, false},
      {"tree without destination", "ack", 4, true,
       PhaseReceipt(Move(), "ack", 4, [](Value& a) { a.erase("destination"); }), unrelated_tree, false},
      {"tree another root", "prepare", 0, true,
       PhaseReceipt(Move(), "prepare", 0, [](Value& a) { a["root_url"] = "file:///r2"; }), unrelated_tree, false},
  };
  for (const Case& k : cases) {
    // The receipt is written into the script itself, so each case needs its own client.
    auto c = Answering(k.receipt);
    auto got = k.tree ? c->LocalTreeMetadata(ctx_, wc_, k.phase, Move(), k.revision)
                      : c->LocalFileDeleteMetadata(ctx_, wc_, k.phase, Del(), k.revision);
    if (k.ok) {
      // The streamed text is evaluated when the assertion fails and not otherwise, so error() is
      // not called on a success.
      ASSERT_TRUE(got) << k.name << ": " << got.error().Message();
      EXPECT_EQ(*got, k.want) << k.name;
    } else {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().Message(), k.want) << k.name;
    }
  }
  // The binding goes out in its fixed order, paths last without "--".
  EXPECT_NE(ReadFile(calls()).find("local-tree\n--wc\n" + wc_ + "\n--phase\nprepare\n--url\nfile:///r\n--uuid\n" +
                                   std::string(kUUID) + "\n--base\n3\n--revision\n0\nd\ne/d\n--end\n"),
            std::string::npos);
}

// A proof for a present file needs a checksum of 40 lower-case hex digits and a token that is
// either null or non-empty text without a line feed. A virtual file has a null checksum. The local
// base must lie from 1 up to the request's base, here 3, and the receipt's revision must be 0.
TEST_F(LocalTreeOpsTest, PreflightProof) {
  // Exactly 40 digits, so substr(1) below gives 39 and tests the length alone.
  const std::string sum = "0123456789abcdef0123456789abcdef01234567";
  auto pre = [&](std::string_view state, Value checksum, Value token, std::function<void(Value&)> edit = {}) {
    // Capturing by reference is sound because PhaseReceipt calls the function before it returns.
    // The caller's edit runs after the three proof keys are set, so it can erase or replace them
    // too.
    return PhaseReceipt(Del(), state, 0, [&](Value& a) {
      // Deliberately below the request's base of 3, so that an accepted proof shows the working
      // copy's own revision and not an echo of the request.
      a["local_base_revision"] = 2;
      a["checksum_sha1"] = checksum;
      a["local_lock_token"] = token;
      if (edit) edit(a);
    });
  };
  const std::string incomplete = "local delete preflight: unrelated or incomplete proof";
  struct Case {
    std::string name;
    Value receipt;
    // No value means the receipt must be refused, and all refusals share one message.
    std::optional<LocalFileDeleteProof> want;
  } cases[] = {
      {"present", pre("present", sum, nullptr), LocalFileDeleteProof{2, sum, ""}},
      {"present and locked", pre("present", sum, "opaquelocktoken:1"),
       LocalFileDeleteProof{2, sum, "opaquelocktoken:1"}},
      {"virtual", pre("virtual", nullptr, nullptr), LocalFileDeleteProof{2, "", ""}},
      {"upper-case checksum", pre("present", "0123456789ABCDEF0123456789ABCDEF01234567", nullptr), std::nullopt},
      {"short checksum", pre("present", sum.substr(1), nullptr), std::nullopt},
      {"virtual with a checksum", pre("virtual", sum, nullptr), std::nullopt},
      {"empty token", pre("present", sum, ""), std::nullopt},
      {"token with LF", pre("present", sum, "a\nb"), std::nullopt},
      {"no token key", pre("present", sum, nullptr, [](Value& a) { a.erase("local_lock_token"); }), std::nullopt},
      {"destination key", pre("present", sum, nullptr, [](Value& a) { a["destination"] = nullptr; }), std::nullopt},
      {"local base above base", pre("present", sum, nullptr, [](Value& a) { a["local_base_revision"] = 4; }),
       std::nullopt},
      {"local base 0", pre("present", sum, nullptr, [](Value& a) { a["local_base_revision"] = 0; }), std::nullopt},
      {"revision not 0", pre("present", sum, nullptr, [](Value& a) { a["revision"] = 4; }), std::nullopt},
      {"another source", pre("present", sum, nullptr, [](Value& a) { a["source"] = "a.txt"; }), std::nullopt},
      {"state scheduled", pre("scheduled", sum, nullptr), std::nullopt},
  };
  for (const Case& k : cases) {
    auto c = Answering(k.receipt);
    auto got = c->LocalFileDeletePreflight(ctx_, wc_, Del());
    if (k.want) {
      ASSERT_TRUE(got) << k.name << ": " << got.error().Message();
      // A null checksum or token in the receipt arrives in the proof as an empty string.
      EXPECT_EQ(*got, *k.want) << k.name;
    } else {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().Message(), incomplete) << k.name;
    }
  }
}

// The budget counts objects within the selection: 4097 pass and 4098 fail. The row for the root
// "." is printed as well but is not part of "s", so the helper's answer holds one row more than
// the result.
TEST_F(LocalTreeOpsTest, SubtreeStatusIsBounded) {
  // A helper whose status lists the root and then $N objects.
  auto c = Script(
      "printf '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"entries\":[{\"path\":\".\",\"item\":\"normal\","
      "\"props\":\"none\"}'; n=$(cat '" +
      (dir_.path() / "n").string() +
      "'); i=0; while [ $i -lt $n ]; do printf ',{\"path\":\"s/f%d\",\"item\":\"normal\",\"props\":\"none\"}' $i; i=$((i+1)); done; echo ']}'");
  // The script reads this file on each run, so rewriting it changes the next answer without a new
  // client.
  tavrel::testing::WriteFile(dir_.path() / "n", "4097");
  auto fits = c->LocalSubtreeStatus(ctx_, wc_, "s");
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->size(), 4097u);
  EXPECT_EQ(fits->front(), (StatusEntry{"s/f0", "normal", "none", false}));
  tavrel::testing::WriteFile(dir_.path() / "n", "4098");
  // The same selection as before, given as an absolute path below the working copy, which is
  // accepted too.
  auto over = c->LocalSubtreeStatus(ctx_, wc_, wc_ + "/s");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "local subtree observation exceeds bounded object budget");
  // The whole working copy is read without a path; a path goes after "--".
  tavrel::testing::WriteFile(dir_.path() / "n", "1");
  auto whole = c->LocalSubtreeStatus(ctx_, wc_, ".");
  ASSERT_TRUE(whole) << whole.error().Message();
  // With one object the helper prints two rows, and the root row is dropped here as well.
  EXPECT_EQ(whole->size(), 1u);
  std::string log = ReadFile(calls());
  EXPECT_NE(log.find("status\n--inspect-wc\n" + wc_ + "\n--depth\ninfinity\n--\ns\n--end\n"), std::string::npos);
  EXPECT_NE(log.find("status\n--inspect-wc\n" + wc_ + "\n--depth\ninfinity\n--end\n"), std::string::npos);
  // Taken after the calls that did run, so an equal count below shows that no refused path started
  // a process.
  const int runs = Runs();
  // The working copy's own absolute path is refused, although "." selects the whole of it. The
  // others climb out of it, lie elsewhere or name the administrative directory.
  for (std::string bad : {std::string("../x"), wc_, std::string("/elsewhere/x"), std::string("a/.svn")}) {
    auto got = c->LocalSubtreeStatus(ctx_, wc_, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid local subtree selection") << bad;
  }
  EXPECT_EQ(Runs(), runs);
  // A client without the helper reports the reading as unsupported instead of returning an empty
  // list, which would look like an empty working copy.
  auto none = Cli()->LocalSubtreeStatus(ctx_, wc_, ".");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrUnsupported()));
}

// A managed working copy of a fresh repository, driven through the real
// helper end to end: the server mutation and every local phase.
class LocalTreeRealTest : public OpsTest {
 protected:
  // A failed ASSERT ends SetUp, and gtest then skips the test body, so the tests can use client_
  // and uuid_ without checking them again.
  void SetUp() override {
    ASSERT_FALSE(RealHelperPath().empty()) << "tavrel-svn of this tree not built";
    auto repo = svntest::Repo::Create();
    ASSERT_TRUE(repo) << repo.error().Message();
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    // This commit makes revision 1, the base of the requests below, so a bound mutation has to
    // come out as revision 2.
    ASSERT_TRUE(
        repo_->Commit({{"a.txt", "alpha\n"}, {"d/x.txt", "x\n"}, {"d/sub/y.txt", "y\n"}, {"e/keep.txt", "k\n"}}));
    wc_ = (repo_->dir() / "wc").string();
    ASSERT_TRUE(repo_->Checkout(wc_));
    fs::create_directories(fs::path(wc_) / ".tavrel");
    client_ = Real();
    auto uuid = client_->HistoryRepositoryUUID(ctx_, repo_->url());
    ASSERT_TRUE(uuid) << uuid.error().Message();
    uuid_ = *uuid;
  }
  std::string Phase(const std::string& phase, const RemoteTreeMove& r, int64_t rev) {
    auto got = client_->LocalTreeMetadata(ctx_, wc_, phase, r, rev);
    // ASSERT macros need a function returning void, so this is an EXPECT. On failure the empty
    // string is returned, which equals none of the expected states, and the test goes on.
    EXPECT_TRUE(got) << phase << ": " << got.error().Message();
    return got.value_or("");
  }
  std::string Phase(const std::string& phase, const RemoteFileDelete& r, int64_t rev) {
    auto got = client_->LocalFileDeleteMetadata(ctx_, wc_, phase, r, rev);
    EXPECT_TRUE(got) << phase << ": " << got.error().Message();
    return got.value_or("");
  }

  std::unique_ptr<svntest::Repo> repo_;
  std::unique_ptr<ExecClient> client_;
  std::string wc_, uuid_;
};

TEST_F(LocalTreeRealTest, TreeMoveEndToEnd) {
  // One request serves all phases, the server mutation and the later search of the log. A new
  // operation id in between would make them different operations.
  const RemoteTreeMove mv{repo_->url(), uuid_, 1, base::Uuid::NewRandom().String(), "d", "e/d", "move d"};
  EXPECT_EQ(Phase("prepare", mv, 0), "prepare");
  EXPECT_EQ(Phase("inspect", mv, 0), "inspect");
  // Before the move reaches the working copy, verify proves nothing.
  auto early = client_->LocalTreeMetadata(ctx_, wc_, "verify", mv, 2);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().Message().find("tree metadata: local completion has not been established"), std::string::npos)
      << early.error().Message();

  // A plain rename moves the files but leaves the metadata still describing "d". Bringing that in
  // line is the work of stage and ack.
  fs::rename(fs::path(wc_) / "d", fs::path(wc_) / "e/d");
  auto sent = client_->RemoteTreeMove(ctx_, mv);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(sent->Revision, 2);
  ASSERT_EQ(sent->Request, mv);
  // A phase bound to a revision the server never gave is refused by the
  // helper and changes nothing.
  EXPECT_FALSE(client_->LocalTreeMetadata(ctx_, wc_, "ack", mv, 3));

  // Each step names itself when it does its work and names the state reached when it is repeated:
  // stage gives "stage" then "scheduled", ack gives "ack" then "complete".
  EXPECT_EQ(Phase("stage", mv, sent->Revision), "stage");
  EXPECT_EQ(Phase("stage", mv, sent->Revision), "scheduled");
  EXPECT_EQ(Phase("ack", mv, sent->Revision), "ack");
  EXPECT_EQ(Phase("ack", mv, sent->Revision), "complete");
  EXPECT_EQ(Phase("verify", mv, sent->Revision), "complete");
  // Asking for an earlier phase after completion does not step back.
  EXPECT_EQ(Phase("stage", mv, sent->Revision), "complete");

  auto status = client_->LocalSubtreeStatus(ctx_, wc_, "e/d");
  ASSERT_TRUE(status) << status.error().Message();
  std::vector<std::string> paths;
  for (const StatusEntry& s : *status) {
    paths.push_back(s.Path);
    EXPECT_EQ(s.Item, "normal") << s.Path;
    EXPECT_FALSE(s.Conflicted) << s.Path;
  }
  // The order of status rows is not part of what is tested.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"e/d", "e/d/sub", "e/d/sub/y.txt", "e/d/x.txt"}));
  EXPECT_EQ(ReadFile(fs::path(wc_) / "e/d/sub/y.txt"), "y\n");
  auto info = client_->NativeInfo(ctx_, wc_, "e/d");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Revision, 2);
  EXPECT_EQ(info->URL, repo_->UrlOf("e/d"));
  // The log proves the same revision for the same request.
  auto proved = client_->InspectRemoteTreeMove(ctx_, mv);
  // There are two layers: an error if the log could not be read, and an empty value if it holds no
  // such move.
  ASSERT_TRUE(proved && proved->has_value());
  EXPECT_EQ((*proved)->Revision, 2);
}

TEST_F(LocalTreeRealTest, FileDeleteEndToEnd) {
  const RemoteFileDelete del{repo_->url(), uuid_, 1, base::Uuid::NewRandom().String(), "d/x.txt", "drop x"};
  auto proof = client_->LocalFileDeletePreflight(ctx_, wc_, del);
  ASSERT_TRUE(proof) << proof.error().Message();
  EXPECT_EQ(proof->BaseRevision, 1);
  EXPECT_EQ(proof->ChecksumSHA1.size(), 40u);
  EXPECT_EQ(proof->LockToken, "");
  EXPECT_EQ(Phase("inspect", del, 0), "present");

  // The user's delete of the local file, then the bound server deletion.
  fs::remove(fs::path(wc_) / "d/x.txt");
  auto sent = client_->RemoteFileDelete(ctx_, del);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(sent->Revision, 2);
  // Unlike the move, a deletion answers with the state reached on the first call as well, so both
  // stage calls give "scheduled".
  EXPECT_EQ(Phase("stage", del, sent->Revision), "scheduled");
  EXPECT_EQ(Phase("stage", del, sent->Revision), "scheduled");
  EXPECT_EQ(Phase("ack", del, sent->Revision), "complete");
  EXPECT_EQ(Phase("ack", del, sent->Revision), "complete");
  EXPECT_EQ(Phase("verify", del, sent->Revision), "complete");
  EXPECT_EQ(Phase("inspect", del, 0), "virtual");
  // A file the working copy no longer holds is only virtual: the request's
  // base, no checksum, no token.
  auto gone = client_->LocalFileDeletePreflight(ctx_, wc_, del);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, (LocalFileDeleteProof{1, "", ""}));
  auto status = client_->LocalSubtreeStatus(ctx_, wc_, "d");
  ASSERT_TRUE(status) << status.error().Message();
  // Only the absence of the deleted file is checked; "d" still holds sub/y.txt.
  for (const StatusEntry& s : *status) EXPECT_NE(s.Path, "d/x.txt");
}

TEST_F(LocalTreeRealTest, PreflightReportsTheLocalLockToken) {
  auto locked = client_->Lock(ctx_, wc_, {"a.txt"});
  // err is a status that tests true on success, in spite of its name.
  ASSERT_TRUE(locked.err) << locked.err.error().Message();
  const RemoteFileDelete del{repo_->url(), uuid_, 1, base::Uuid::NewRandom().String(), "a.txt", "drop a"};
  auto proof = client_->LocalFileDeletePreflight(ctx_, wc_, del);
  ASSERT_TRUE(proof) << proof.error().Message();
  // The rest of the token is different for every lock, so only the scheme is compared.
  EXPECT_TRUE(proof->LockToken.starts_with("opaquelocktoken:")) << proof->LockToken;
  // The locked file is not clean for the deletion's own inspection.
  EXPECT_FALSE(client_->LocalFileDeleteMetadata(ctx_, wc_, "inspect", del, 0));
}

}  // namespace
}  // namespace tavrel::client
