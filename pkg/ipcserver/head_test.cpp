// The HEAD browsing commands over the daemon's dispatcher, with a head
// service, lifecycle service, anchor hook and availability probe that
// record their calls; local presence is read from real folders, with
// placeholders marked by extended attributes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/svntest/xattr_dir.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/head.hpp"
#include "pkg/ipcserver/hook_port_test_support.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace testsupport;
using ::testing::ElementsAre;
using HeadCalls = std::vector<std::string>;

// Commands are sent as JSON payloads straight into the server's dispatcher, and the answers are
// compared with exact error bodies, result JSON and the text lines the recording fakes kept.
// HeadCommands wires the fakes and activates one server; a test then registers the repository
// through Offered (no working copy) or Attached (working copy plus depth function) and sends the
// command through Ask. LocalPresence adds a real folder tree, so that the marks of a listing come
// from the file system. Tests steer a fake by setting its answer before Ask and read its calls
// afterwards. Server, record and recorded calls carry over from step to step within one test, so
// the order of its steps matters.
constexpr char kHeadServer[] = "s1";
constexpr char kHeadRepo[] = "r1";
constexpr char kHeadURL[] = "svn+ssh://h/r1/";

// Folds success and refusal into one string, such as "ok" or "HEAD-2001", so that a table can hold
// either outcome in a single column.
std::string AnswerCode(const cv1::Response& r) { return r.error ? r.error->code : r.status; }

// A result that does not decode adds a non-fatal failure showing the raw text and yields a default
// R, so the caller's comparison still runs instead of reading an empty value.
template <class R>
R HeadResultOf(const cv1::Response& r) {
  auto v = cv1::Unmarshal<R>(r.result);
  EXPECT_TRUE(v.has_value()) << r.result;
  return v ? *v : R{};
}

std::string HeadPayload(const base::json::Value& v) { return base::json::Encode(v); }

// Both calls record and answer under mu. Tests replace listing and preview directly between
// requests. The path stands in brackets in the recorded line so that the root shows up as [].
struct RecordingHead : HeadService {
  std::mutex mu;
  HeadCalls calls;
  base::Result<std::vector<cv1::RepoHeadEntry>> listing = std::vector<cv1::RepoHeadEntry>{};
  base::Result<std::string> preview = std::string("/previews/tavrel-head-x/f.txt");

  // Returns a copy taken under the lock, so a later request cannot change what a matcher is
  // looking at.
  HeadCalls Seen() {
    std::lock_guard l(mu);
    return calls;
  }
  base::Result<std::string> HeadCat(const Ctx&, const std::string& server, const std::string& url,
                                    const std::string& path) override {
    std::lock_guard l(mu);
    calls.push_back(base::Sprintf("HeadCat %s %s [%s]", server, url, path));
    return preview;
  }
  base::Result<std::vector<cv1::RepoHeadEntry>> HeadList(const Ctx&, const std::string& server, const std::string& url,
                                                         const std::string& path) override {
    std::lock_guard l(mu);
    calls.push_back(base::Sprintf("HeadList %s %s [%s]", server, url, path));
    return listing;
  }
};

// A lifecycle service offering sparse attachments and the full-depth mark,
// each call one line of text.
struct SparseLifecycle : fakes::RepoLifecycle, SparseAttacher, FullDepthRecorder {
  std::mutex mu;
  HeadCalls calls;
  // Each one, when set, becomes the answer of its method, but only after the call was recorded. A
  // refused call therefore still counts in Seen(): a refused approval leaves two lines, the begin
  // and the approval.
  std::optional<base::Error> begin_fails, approve_fails, mark_fails;

  HeadCalls Seen() {
    std::lock_guard l(mu);
    return calls;
  }
  // Hands back the caller's folder untouched with the fixed operation "op-begun". Seeing that same
  // identifier in the ApproveAttach line proves that the handler carried it from the first step to
  // the second.
  R BeginSparseAttach(S server, S repo, S local_path, S path, bool required) override {
    std::lock_guard l(mu);
    calls.push_back(
        base::Sprintf("BeginSparseAttach %s %s %s [%s] required=%t", server, repo, local_path, path, required));
    if (begin_fails) return base::Fail(*begin_fails);
    return cv1::RepoLifecycleResult{.OperationID = "op-begun", .LocalPath = local_path, .State = "unattached"};
  }
  // Answers a folder other than the one requested, so a test can tell that the final answer takes
  // its folder from the approval and not from the request or from BeginSparseAttach.
  R ApproveAttach(S op, S server, S repo, S url, S access) override {
    std::lock_guard l(mu);
    calls.push_back(base::Sprintf("ApproveAttach %s %s %s %s %s", op, server, repo, url, access));
    if (approve_fails) return base::Fail(*approve_fails);
    return cv1::RepoLifecycleResult{.OperationID = op, .LocalPath = "/canonical/copy", .State = "attaching"};
  }
  base::Status MarkFullDepth(S server, S repo) override {
    std::lock_guard l(mu);
    calls.push_back(base::Sprintf("MarkFullDepth %s %s", server, repo));
    if (mark_fails) return base::Fail(*mark_fails);
    return base::Ok();
  }
};

// An anchor batch service whose availability probe answers what it is
// told.
struct ProbingBatch : fakes::AnchorBatch, HeadAvailabilityService {
  // The map holds a mark by entry name; the bool tells whether the repository is an anchor at all.
  // With false the map is disregarded, and that is the default here.
  base::Result<std::pair<std::map<std::string, RepoHeadAvailability>, bool>> answer =
      std::pair<std::map<std::string, RepoHeadAvailability>, bool>{{}, false};
  base::Result<std::pair<std::map<std::string, RepoHeadAvailability>, bool>> HeadAvailability(
      const Ctx&, const std::string&, const std::string&, const std::string&,
      const std::vector<cv1::RepoHeadEntry>&) override {
    return answer;
  }
};

// The fakes are held by shared pointer here and in the server, so a test can change their answers
// or read their calls after the wiring is done.
struct HeadCommands : ::testing::Test {
  tavrel::testing::TempDir tmp;
  // Built from tmp, which therefore has to be declared first. Members are destroyed in reverse
  // order, so the server also goes before the folder that its socket path lies in.
  Server server{tmp / "d.sock"};
  std::shared_ptr<RecordingHead> head = std::make_shared<RecordingHead>();
  std::shared_ptr<SparseLifecycle> lifecycle = std::make_shared<SparseLifecycle>();
  // Depth calls of the attached record, as "path depth".
  HeadCalls depth_calls;

  // Registers the activation, without which the access rule refuses every repository of this
  // server, but no repository: until a test calls Offered or Attached, the registry does not hold
  // r1.
  void SetUp() override {
    server.SetHeadService(head);
    server.SetRepositoryLifecycleService(lifecycle);
    server.RegisterActivation(cv1::ActivationStatus{.ServerID = kHeadServer});
  }

  // Runs in the calling thread without a socket. The fixed identifier "q1" is what the access test
  // expects to find again in a refusal.
  cv1::Response Ask(const std::string& command, const std::string& payload) {
    return server.dispatchAdmitted(RequestOf(command, "q1", payload));
  }

  // May be called again for the same identifier to change the offer within a test, as the refusal
  // table does to go from "active" to "initializing". The returned record lets a test adjust what
  // the registration does not take, such as the purpose.
  std::shared_ptr<RepoState> Offered(const std::string& access = "rw", const std::string& state = "active",
                                     const std::string& policy = "optional", const std::string& url = kHeadURL) {
    return server.RegisterProjectedRepoPolicy(kHeadRepo, "Repo", url, kHeadServer, access, state, "", policy, false);
  }
  // Attached with its working copy at local (made when it does not exist);
  // its depth function records the calls and answers fail when set.
  std::shared_ptr<RepoState> Attached(const fs::path& local, std::optional<base::Error> fail = std::nullopt) {
    fs::create_directories(local);
    auto rec = server.RegisterRepoAccess(kHeadRepo, kHeadURL, local.string(), kHeadServer, "rw");
    // Without a depth function the copy counts as not running and the writing commands answer
    // HEAD-2008. The lambda holds its own copy of fail and records the call before failing, so
    // failed attempts show in depth_calls too.
    testsupport::SetDepthFunc(*rec,
                              [this, fail](const base::Context&, const std::string& path, const std::string& depth) {
                                depth_calls.push_back(path + " " + depth);
                                if (fail) return base::Status(base::Fail(*fail));
                                return base::Status(base::Ok());
                              });
    return rec;
  }
};

TEST(CleanHeadPath, AcceptsTheRootAndNormalisesSeparatorsButRefusesUnsafeSegments) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Blanks go before slashes: " / " first becomes "/" and then "". Only separators at the ends are
  // forgiven, so "a\b/" becomes "a/b" while "a//b" keeps an empty segment and is refused. The NUL
  // case passes its length of 3 explicitly, since a plain literal would end at the NUL and test
  // the valid path "a".
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"\\", ""},
      {" / ", ""},
      {"a\\b/", "a/b"},
      {"  docs/report.pdf  ", "docs/report.pdf"},
      {"/a b/c#d/", "a b/c#d"},
      {"a//b", std::nullopt},
      {"./a", std::nullopt},
      {"a/..", std::nullopt},
      {"a/./b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::cleanHeadPath(c.in), c.want) << base::Sprintf("%q", c.in);
  }
}

TEST_F(HeadCommands, AccessRuleRefusesWhatThisActivationMayNotBrowse) {
  struct Case {
    std::string name;
    std::string access;
    std::string url;
    bool upload_shelf;
    bool activated;
    std::string want;
  };
  // Access is compared exactly and by letter case: "R" is refused although "r" passes, and "w"
  // alone does not allow browsing. Each refusal carries the same code and message, so the answer
  // does not tell which condition failed.
  const Case cases[] = {
      {"read-write", "rw", kHeadURL, false, true, "ok"},
      {"read-only", "r", kHeadURL, false, true, "ok"},
      {"write-only", "w", kHeadURL, false, true, "HEAD-2001"},
      {"upper case", "R", kHeadURL, false, true, "HEAD-2001"},
      {"no access", "", kHeadURL, false, true, "HEAD-2001"},
      {"no URL", "rw", "", false, true, "HEAD-2001"},
      {"upload shelf", "rw", kHeadURL, true, true, "HEAD-2001"},
      {"server not activated", "rw", kHeadURL, false, false, "HEAD-2001"},
  };
  for (const auto& c : cases) {
    // Drops the activation made by SetUp or by the previous case, so that the case without
    // activation really starts without one.
    server.RemoveServer(kHeadServer);
    if (c.activated) server.RegisterActivation(cv1::ActivationStatus{.ServerID = kHeadServer});
    auto rec = Offered(c.access, "active", "optional", c.url);
    if (c.upload_shelf) rec->SetPurpose("upload_shelf");
    auto r = Ask("repo.head_list", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}}));
    EXPECT_EQ(AnswerCode(r), c.want) << c.name;
    // The first two cases expect "ok" and have no error body; for the others the whole body is
    // compared, not just its code.
    if (r.error) {
      EXPECT_EQ(*r.error, ErrBody(c.want, "head.forbidden", "ERROR", "NONE")) << c.name;
      EXPECT_EQ(r.request_id, "q1");
    }
  }
  // Another server's repository of that identifier is unknown to this one.
  Offered();
  // Server s2 was never activated either, yet the answer is PROTO-0005 and not HEAD-2001: the
  // look-up by server and repository is decided before the access rule.
  auto r = Ask("repo.head_list", HeadPayload({{"server_id", "s2"}, {"repo_id", kHeadRepo}}));
  EXPECT_EQ(*r.error, ErrBody("PROTO-0005", "proto.repo_not_found", "ERROR", "NONE"));
}

TEST_F(HeadCommands, MalformedPayloadsAndMissingServiceComeBeforeTheRepository) {
  const std::string commands[] = {"repo.head_list", "repo.head_cat", "repo.head_materialize", "repo.head_fill"};
  for (const auto& command : commands) {
    // Covers no payload at all, null, each identifier missing in turn, a value that is no object,
    // and a valid object followed by more text, which a decoder stopping after the first value
    // would accept.
    for (const std::string payload : {"", "null", R"({"server_id":"s1"})", R"({"repo_id":"r1"})", "[1]",
                                      R"({"server_id":"s1","repo_id":"r1"} x)"}) {
      auto r = Ask(command, payload);
      EXPECT_EQ(AnswerCode(r), "PROTO-0001") << command << " " << payload;
    }
  }
  server.SetHeadService(nullptr);
  // The repository is deliberately one that is not registered. HEAD-0001 for the reading commands
  // then shows that the service is checked before the registry, while the writing commands get as
  // far as the registry and answer PROTO-0005.
  const std::string ids = HeadPayload({{"server_id", kHeadServer}, {"repo_id", "unknown"}});
  EXPECT_EQ(*Ask("repo.head_list", ids).error, ErrBody("HEAD-0001", "head.unavailable", "ERROR", "RETRY"));
  EXPECT_EQ(*Ask("repo.head_cat", ids).error, ErrBody("HEAD-0001", "head.unavailable", "ERROR", "RETRY"));
  // The writing commands need no head service.
  EXPECT_EQ(AnswerCode(Ask("repo.head_materialize", ids)), "PROTO-0005");
  EXPECT_EQ(AnswerCode(Ask("repo.head_fill", ids)), "PROTO-0005");
}

TEST_F(HeadCommands, ListOfAnUnattachedRepositoryMarksEveryEntryRemote) {
  Offered();
  // The second entry arrives from the service already claiming to be local. With no working copy
  // that claim has to be discarded, or the client would show a file as present that is not there.
  head->listing = std::vector<cv1::RepoHeadEntry>{
      {.Name = "docs", .Kind = "dir", .Revision = 4},
      {.Name = "a.txt", .Kind = "file", .Size = 12, .Revision = 3, .Local = true, .Availability = "local"}};
  // The path reads \a\b/ with a trailing blank. Trimming the blank, turning backslashes into
  // slashes and trimming the outer slashes leaves "a/b", which is what both the service and the
  // answer must show.
  auto r =
      Ask("repo.head_list", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", "\\a\\b/ "}}));
  ASSERT_EQ(AnswerCode(r), "ok");
  EXPECT_THAT(head->Seen(), ElementsAre(base::Sprintf("HeadList s1 %s [a/b]", kHeadURL)));
  // Comparing the raw text also fixes which fields are left out: the folder has no "size", and a
  // false local mark does not appear at all.
  EXPECT_EQ(r.result, R"({"path":"a/b","entries":[{"name":"docs","kind":"dir","revision":4,"availability":"remote"},)"
                      R"({"name":"a.txt","kind":"file","size":12,"revision":3,"availability":"remote"}]})");
}

TEST_F(HeadCommands, ListAnswersAnEmptyListNeverNullAndRefusesBadPathsBeforeTheService) {
  Offered();
  auto r = Ask("repo.head_list", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", " / "}}));
  ASSERT_EQ(AnswerCode(r), "ok");
  // The client can iterate over the entries without a null check because an empty folder gives []
  // and not null. The path " / " comes back as "", the root.
  EXPECT_EQ(r.result, R"({"path":"","entries":[]})");
  for (const std::string path : {"a//b", "./a", "a/..", "a\nb"}) {
    auto bad = Ask("repo.head_list", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", path}}));
    EXPECT_EQ(*bad.error, ErrBody("HEAD-2002", "head.bad_path", "ERROR", "NONE")) << path;
  }
  // The one call is the valid request for the root; the four bad paths were refused before the
  // service was asked.
  EXPECT_EQ(head->Seen().size(), 1u);
}

TEST_F(HeadCommands, AFailedListCarriesTheServiceTextAsDetail) {
  Offered();
  head->listing = base::Fail("head: invalid server id");
  auto r = Ask("repo.head_list", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}}));
  EXPECT_EQ(*r.error,
            ErrBody("HEAD-2003", "head.list_failed", "ERROR", "RETRY", {{"detail", "head: invalid server id"}}));
}

// The working copy: a local file, a placeholder whose content is not here,
// a file missing here, a folder, a link, a file where the server lists a
// folder, and names from the server that would leave the folder.
struct LocalPresence : HeadCommands {
  // Stays empty when SetUp skips before choosing a folder; TearDown relies on that.
  fs::path wc;
  std::vector<cv1::RepoHeadEntry> Listing() {
    return {{.Name = "local.txt", .Kind = "file", .Size = 1},
            {.Name = "held.txt", .Kind = "file", .Size = 1},
            {.Name = "missing.txt", .Kind = "file", .Size = 1},
            {.Name = "sub", .Kind = "dir"},
            {.Name = "link.txt", .Kind = "file"},
            {.Name = "file-as-dir", .Kind = "dir"},
            {.Name = "..", .Kind = "dir"},
            {.Name = "x/../../secret", .Kind = "file"}};
  }
  void SetUp() override {
    HeadCommands::SetUp();
    // Placeholders are marked by extended attributes, which not every file system stores. When no
    // suitable parent folder is found, the tests of this fixture are skipped rather than failed.
    auto parent = svntest::XattrTempParent();
    if (!parent) GTEST_SKIP() << parent.error().Message();
    // The process number keeps test processes running side by side out of each other's folder; the
    // removal below clears what an earlier run with the same number may have left.
    wc = fs::path(*parent) / ("tavrel-head-test-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(wc, ec);
    fs::create_directories(wc / "docs" / "sub");
    std::ofstream(wc / "docs" / "local.txt") << "x";
    std::ofstream(wc / "docs" / "held.txt") << "";
    std::ofstream(wc / "docs" / "file-as-dir") << "x";
    fs::create_symlink(wc / "docs" / "local.txt", wc / "docs" / "link.txt");
    const std::string empty(winlayer::kPlaceholderEmpty);
    // Turns the empty held.txt into a placeholder. The result is asserted because without the
    // attribute it would be an ordinary empty file and count as local, and the tests would fail
    // for a misleading reason.
    ASSERT_EQ(::setxattr((wc / "docs" / "held.txt").c_str(), std::string(winlayer::kPlaceholderAttr).c_str(),
                         empty.data(), empty.size(), 0),
              0);
    Attached(wc);
    head->listing = Listing();
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skipped SetUp, when there is no folder to remove. The error code
    // overload keeps a failed removal from throwing.
    if (!wc.empty()) fs::remove_all(wc, ec);
  }

  // Reduces a listing to name, local mark and availability, dropping the order of entries. Absent
  // entries are read as an empty list.
  std::map<std::string, std::pair<bool, std::string>> Marks(const cv1::Response& r) {
    std::map<std::string, std::pair<bool, std::string>> out;
    auto res = HeadResultOf<cv1::RepoHeadListResult>(r);
    for (const auto& e : res.Entries.value_or(std::vector<cv1::RepoHeadEntry>{})) {
      out[e.Name] = {e.Local, e.Availability};
    }
    return out;
  }
  cv1::Response ListDocs() {
    return Ask("repo.head_list", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", "docs"}}));
  }
};

TEST_F(LocalPresence, EachEntryIsMarkedByWhatLiesInTheWorkingCopy) {
  using M = std::pair<bool, std::string>;
  auto r = ListDocs();
  ASSERT_EQ(AnswerCode(r), "ok") << r.result;
  // "remote" means the content is known not to be here, as for a missing file or a placeholder; an
  // empty availability with local false means nothing could be told, as for a link or a name that
  // could leave the folder. Something found for a listed folder sets only the local mark, even
  // when it is a plain file, because the kind comes from the server.
  EXPECT_EQ(Marks(r), (std::map<std::string, M>{{"local.txt", {true, "local"}},
                                                {"held.txt", {false, "remote"}},
                                                {"missing.txt", {false, "remote"}},
                                                {"sub", {true, ""}},
                                                {"link.txt", {false, ""}},
                                                {"file-as-dir", {true, ""}},
                                                {"..", {false, ""}},
                                                {"x/../../secret", {false, ""}}}));
}

TEST_F(LocalPresence, AFolderReachedThroughALinkTellsNothingAndAMissingOneHoldsNothing) {
  using M = std::pair<bool, std::string>;
  // The same files are still reachable under docs, but now through a link. Since links are not
  // followed, even local.txt loses its mark.
  fs::rename(wc / "docs", wc / "real-docs");
  fs::create_symlink(wc / "real-docs", wc / "docs");
  for (const auto& [_, mark] : Marks(ListDocs())) EXPECT_EQ(mark, M(false, ""));
  // Removes the link itself and not the folder it points to. With docs absent, nothing in it can
  // be here, so every entry turns "remote", including the names that otherwise get no mark.
  fs::remove(wc / "docs");
  for (const auto& [_, mark] : Marks(ListDocs())) EXPECT_EQ(mark, M(false, "remote"));
}

TEST_F(LocalPresence, AnAnchorProbeDecidesTheFoldersOnly) {
  using M = std::pair<bool, std::string>;
  auto batch = std::make_shared<ProbingBatch>();
  server.SetAnchorBatch(batch);
  head->listing = std::vector<cv1::RepoHeadEntry>{{.Name = "sub", .Kind = "dir"},
                                                  {.Name = "other", .Kind = "dir"},
                                                  {.Name = "odd", .Kind = "dir"},
                                                  {.Name = "local.txt", .Kind = "file"}};
  using Marks3 = std::map<std::string, RepoHeadAvailability>;
  // Not an anchor: what the working copy says stays.
  batch->answer = std::pair{Marks3{{"sub", "hybrid"}}, false};
  EXPECT_EQ(Marks(ListDocs())["sub"], M(true, ""));
  EXPECT_EQ(Marks(ListDocs())["other"], M(false, "remote"));

  // Once the repository is an anchor, the probe replaces the availability of folders: "sub" takes
  // "hybrid", "other" is not in the answer and loses its "remote", and the unknown value "partly"
  // is not passed on. The file local.txt keeps "local" although the probe says "remote", since
  // files go by the working copy.
  batch->answer = std::pair{Marks3{{"sub", "hybrid"}, {"odd", "partly"}, {"local.txt", "remote"}}, true};
  auto marks = Marks(ListDocs());
  EXPECT_EQ(marks["sub"], M(true, "hybrid"));
  EXPECT_EQ(marks["other"], M(false, ""));
  EXPECT_EQ(marks["odd"], M(false, ""));
  EXPECT_EQ(marks["local.txt"], M(true, "local"));

  // A failed probe does not fail the listing. Folders end up with no availability, because the
  // working copy alone cannot speak for a possible anchor, while the marks of files stay.
  batch->answer = base::Fail("anchor tree cannot be read");
  auto failed = ListDocs();
  ASSERT_EQ(AnswerCode(failed), "ok");
  marks = Marks(failed);
  EXPECT_EQ(marks["sub"], M(true, ""));
  EXPECT_EQ(marks["other"], M(false, ""));
  EXPECT_EQ(marks["local.txt"], M(true, "local"));
}

TEST_F(HeadCommands, CatAnswersThePreviewOfANonRootPath) {
  Offered("r");
  // Each of these cleans to the root, which listing accepts but which has no content to preview.
  for (const std::string path : {"", "/", " \\ "}) {
    auto r = Ask("repo.head_cat", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", path}}));
    EXPECT_EQ(*r.error, ErrBody("HEAD-2002", "head.bad_path", "ERROR", "NONE")) << path;
  }
  auto r =
      Ask("repo.head_cat", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", "/docs\\f.txt"}}));
  ASSERT_EQ(AnswerCode(r), "ok");
  EXPECT_EQ(r.result, R"({"path":"docs/f.txt","file":"/previews/tavrel-head-x/f.txt"})");
  // A single call also shows that the three root paths above never reached the service. It
  // receives the cleaned path, not the text of the request.
  EXPECT_THAT(head->Seen(), ElementsAre(base::Sprintf("HeadCat s1 %s [docs/f.txt]", kHeadURL)));

  head->preview = base::Fail("svn cat refuses to overwrite /x");
  r = Ask("repo.head_cat", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", "f.txt"}}));
  EXPECT_EQ(*r.error,
            ErrBody("HEAD-2004", "head.cat_failed", "ERROR", "RETRY", {{"detail", "svn cat refuses to overwrite /x"}}));
}

TEST_F(HeadCommands, MaterializeDeepensTheRunningWorkingCopyAndIgnoresTheGivenFolder) {
  Attached(tmp / "wc");
  // The request names another folder on purpose. For an attached repository the copy's own folder
  // counts, and both the answer and the depth call must refer to it.
  auto r = Ask("repo.head_materialize", HeadPayload({{"server_id", kHeadServer},
                                                     {"repo_id", kHeadRepo},
                                                     {"path", "docs\\sub/"},
                                                     {"local_path", (tmp / "elsewhere").string()}}));
  ASSERT_EQ(AnswerCode(r), "ok");
  EXPECT_EQ(HeadResultOf<cv1::RepoHeadWriteResult>(r),
            (cv1::RepoHeadWriteResult{.LocalPath = (tmp / "wc").string(), .Path = "docs/sub", .State = "attached"}));
  EXPECT_THAT(depth_calls, ElementsAre("docs/sub infinity"));
  EXPECT_TRUE(lifecycle->Seen().empty());
  // The root is refused here even with a running copy; the whole copy is brought in through
  // repo.head_fill instead.
  for (const std::string path : {"", "/"}) {
    auto bad =
        Ask("repo.head_materialize", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", path}}));
    EXPECT_EQ(AnswerCode(bad), "HEAD-2002") << path;
  }
}

TEST_F(HeadCommands, MaterializeAndFillFailuresOfTheWorkingCopy) {
  struct Case {
    std::string name;
    bool depth_hook;
    std::optional<base::Error> depth_error;
    std::string command;
    cv1::ErrorBody want;
  };
  const base::Error busy = base::Error::New("working copy writer is busy");
  // The wrapped case checks that the not-running error is recognised through added context: it
  // must give HEAD-2008 and not the general HEAD-2006 with a detail text.
  const Case cases[] = {
      {"materialize, not running", false, std::nullopt, "repo.head_materialize",
       ErrBody("HEAD-2008", "head.copy_not_running", "ERROR", "RETRY")},
      {"materialize, wrapped not running", true, base::Wrap(ErrDepthUnavailable(), "deepen"), "repo.head_materialize",
       ErrBody("HEAD-2008", "head.copy_not_running", "ERROR", "RETRY")},
      {"materialize, failed", true, busy, "repo.head_materialize",
       ErrBody("HEAD-2006", "head.materialize_failed", "ERROR", "RETRY", {{"detail", "working copy writer is busy"}})},
      {"fill, not running", false, std::nullopt, "repo.head_fill",
       ErrBody("HEAD-2008", "head.copy_not_running", "ERROR", "RETRY")},
      {"fill, failed", true, busy, "repo.head_fill",
       ErrBody("HEAD-2007", "head.fill_failed", "ERROR", "RETRY", {{"detail", "working copy writer is busy"}})},
  };
  for (const auto& c : cases) {
    auto rec = Attached(tmp / "wc", c.depth_error);
    // Attached always installs a depth function, so the not-running cases have to take it away
    // again.
    if (!c.depth_hook) testsupport::SetDepthFunc(*rec, nullptr);
    // Fill of a copy that is not sparse answers at once without touching the depth function, so
    // the fill failures could not occur without this mark. It must also survive the failure, so
    // that a later fill tries again.
    rec->SetSparse(true);
    auto r = Ask(c.command, HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", "a"}}));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(*r.error, c.want) << c.name;
    EXPECT_TRUE(rec->Snapshot().Sparse) << c.name;
  }
  EXPECT_TRUE(lifecycle->Seen().empty());
}

TEST_F(HeadCommands, TheAnchorHookTakesOverFromTheWorkingCopy) {
  auto rec = Attached(tmp / "wc");
  // Makes the copy sparse so that fill has something to do; depth_calls staying empty then shows
  // that the hook, and not a full copy, ended the command.
  rec->SetSparse(true);
  HeadCalls hook_calls;
  // Captured by reference in the hook, so each later assignment changes what the next request
  // gets.
  base::Result<bool> answer = true;
  server.SetAnchorDownload([&](const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                               const std::string& path) -> base::Result<bool> {
    // The hook may take long, so the handler has to pass it a context with a time limit.
    EXPECT_TRUE(ctx.Deadline().has_value());
    hook_calls.push_back(server_id + " " + repo_id + " " + path);
    return answer;
  });
  const std::string materialize = HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", "a/b"}});
  const std::string fill = HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}});
  EXPECT_EQ(AnswerCode(Ask("repo.head_materialize", materialize)), "ok");
  EXPECT_EQ(AnswerCode(Ask("repo.head_fill", fill)), "ok");
  // Fill names no path and asks the hook for ".", the whole copy; materialize passes its cleaned
  // path on.
  EXPECT_THAT(hook_calls, ElementsAre("s1 r1 a/b", "s1 r1 ."));
  EXPECT_TRUE(depth_calls.empty());
  // The anchor keeps its own account: the sparse mark stays.
  EXPECT_TRUE(rec->Snapshot().Sparse);
  EXPECT_TRUE(lifecycle->Seen().empty());

  // An error of the hook is final: it is reported with the code of the command that was asked, and
  // the working copy is not tried in its place.
  answer = base::Fail("choose one file in the Explorer point; bulk download is not available yet");
  EXPECT_EQ(*Ask("repo.head_fill", fill).error,
            ErrBody("HEAD-2007", "head.fill_failed", "ERROR", "RETRY",
                    {{"detail", "choose one file in the Explorer point; bulk download is not available yet"}}));
  answer = base::Fail(base::Wrap(ErrDepthUnavailable(), "anchor"));
  EXPECT_EQ(AnswerCode(Ask("repo.head_materialize", materialize)), "HEAD-2008");

  // No anchor: the working copy serves.
  answer = false;
  EXPECT_EQ(AnswerCode(Ask("repo.head_materialize", materialize)), "ok");
  // This is the only depth call of the whole test, so neither the successes nor the failures of
  // the hook above fell through to the working copy.
  EXPECT_THAT(depth_calls, ElementsAre("a/b infinity"));
}

TEST_F(HeadCommands, FillOfAFullCopyAnswersAtOnceAndOfASparseOneRecordsFullDepth) {
  auto rec = Attached(tmp / "wc");
  const std::string fill = HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}});
  const cv1::RepoHeadWriteResult want{.LocalPath = (tmp / "wc").string(), .Path = ".", .State = "attached"};
  auto r = Ask("repo.head_fill", fill);
  ASSERT_EQ(AnswerCode(r), "ok");
  EXPECT_EQ(HeadResultOf<cv1::RepoHeadWriteResult>(r), want);
  // The copy is not marked sparse and so is already whole; the answer is the same as after a real
  // fill, but no depth call is made.
  EXPECT_TRUE(depth_calls.empty());

  rec->SetSparse(true);
  r = Ask("repo.head_fill", fill);
  ASSERT_EQ(AnswerCode(r), "ok");
  EXPECT_EQ(HeadResultOf<cv1::RepoHeadWriteResult>(r), want);
  EXPECT_THAT(depth_calls, ElementsAre(". infinity"));
  // Full depth is recorded with the lifecycle service as well as in the running record, whose
  // sparse mark is cleared. A further fill would now answer at once, which is why the mark is set
  // again below.
  EXPECT_THAT(lifecycle->Seen(), ElementsAre("MarkFullDepth s1 r1"));
  EXPECT_FALSE(rec->Snapshot().Sparse);

  // A record that could not be marked is only logged: the copy is whole.
  rec->SetSparse(true);
  lifecycle->mark_fails = base::Error::New("no attached working copy for this repository");
  EXPECT_EQ(AnswerCode(Ask("repo.head_fill", fill)), "ok");
  EXPECT_FALSE(rec->Snapshot().Sparse);
}

TEST_F(HeadCommands, FillNeedsAnAttachedWorkingCopy) {
  Offered();
  // Unlike materialize, fill does not begin an attachment of its own.
  EXPECT_EQ(*Ask("repo.head_fill", HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}})).error,
            ErrBody("HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION"));
}

TEST_F(HeadCommands, MaterializeOfAnUnattachedRepositoryBeginsASparseAttachment) {
  // The policy "required" and the access "r" are chosen to differ from the defaults of Offered, so
  // that their arrival in the two lifecycle calls below proves they were taken from the record.
  Offered("r", "active", "required");
  auto r = Ask("repo.head_materialize", HeadPayload({{"server_id", kHeadServer},
                                                     {"repo_id", kHeadRepo},
                                                     {"path", "docs/a.txt"},
                                                     {"local_path", "  /home/u/copy "}}));
  ASSERT_EQ(AnswerCode(r), "ok") << r.result;
  // Folder and state come from the approval, "/canonical/copy" and "attaching", and not from the
  // begun attachment, which reported the requested folder as "unattached".
  EXPECT_EQ(
      HeadResultOf<cv1::RepoHeadWriteResult>(r),
      (cv1::RepoHeadWriteResult{
          .LocalPath = "/canonical/copy", .Path = "docs/a.txt", .State = "attaching", .OperationID = "op-begun"}));
  // Order matters: the approval needs the operation that the begin returned. The folder arrives
  // with its surrounding blanks trimmed.
  EXPECT_THAT(lifecycle->Seen(), ElementsAre("BeginSparseAttach s1 r1 /home/u/copy [docs/a.txt] required=true",
                                             base::Sprintf("ApproveAttach op-begun s1 r1 %s r", kHeadURL)));
}

TEST_F(HeadCommands, MaterializeOfAnUnattachedRepositoryRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string local_path;
    cv1::ErrorBody want;
    // How far the handler got: 0 when it refused before beginning, 1 when the begin failed, 2 when
    // the approval did.
    size_t lifecycle_calls;
  };
  const std::string ok_path = "/home/u/copy";
  // The arrange steps capture by reference and run only inside the loop, so those that set a
  // failure reach the lifecycle fake made for their own case and not an earlier one.
  const Case cases[] = {
      {"partial copies are anchors", [&] { server.SetPartialAnchorMode(true); }, ok_path,
       ErrBody("HEAD-2012", "head.partial_is_anchor", "ERROR", "REQUIRE_ACTION"), 0},
      {"relative folder", [] {}, "copy", ErrBody("HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION"), 0},
      {"no folder", [] {}, "", ErrBody("HEAD-2005", "head.anchor_required", "ERROR", "REQUIRE_ACTION"), 0},
      {"no lifecycle service", [&] { server.SetRepositoryLifecycleService(nullptr); }, ok_path,
       ErrBody("REPO-0001", "repo.lifecycle_unavailable", "ERROR", "RETRY"), 0},
      {"no sparse attachments", [&] { server.SetRepositoryLifecycleService(std::make_shared<fakes::RepoLifecycle>()); },
       ok_path, ErrBody("REPO-0001", "repo.lifecycle_unavailable", "ERROR", "RETRY"), 0},
      {"not active", [&] { Offered("rw", "initializing"); }, ok_path,
       ErrBody("REPO-2004", "repo.not_attachable", "ERROR", "RETRY"), 0},
      {"begin refused", [&] { lifecycle->begin_fails = base::Error::New("attach target must be absent or empty"); },
       ok_path,
       ErrBody("REPO-2002", "repo.invalid_local_intent", "ERROR", "REQUIRE_ACTION",
               {{"detail", "attach target must be absent or empty"}}),
       1},
      {"approval refused", [&] { lifecycle->approve_fails = base::Error::New("approval refused"); }, ok_path,
       ErrBody("REPO-2005", "repo.attachment_approval_failed", "ERROR", "REQUIRE_ACTION",
               {{"detail", "approval refused"}}),
       2},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh fake with no calls, partial anchors off and an active offer,
    // undoing what the case before arranged. The case's own arrangement has to come after this
    // reset, or it would be overwritten.
    lifecycle = std::make_shared<SparseLifecycle>();
    server.SetRepositoryLifecycleService(lifecycle);
    server.SetPartialAnchorMode(false);
    Offered();
    c.arrange();
    auto r = Ask(
        "repo.head_materialize",
        HeadPayload({{"server_id", kHeadServer}, {"repo_id", kHeadRepo}, {"path", "a"}, {"local_path", c.local_path}}));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(*r.error, c.want) << c.name;
    EXPECT_EQ(lifecycle->Seen().size(), c.lifecycle_calls) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::ipcserver
