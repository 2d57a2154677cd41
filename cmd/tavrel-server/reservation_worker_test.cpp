/*
 * Tests the reservation command by running the server executable against a real state folder and
 * real Subversion repositories. The fixture builds the state through admin commands, and its
 * helpers change repositories directly through file URLs or take locks through the server's relay.
 * A request then passes through one server session, and its answer is decoded with the client's
 * own parser before the test compares it. One pause check instead calls the serving function in
 * process, with a context that has already ended. Later assertions often depend on commits, locks
 * or settings made earlier in the same test, so the order of steps within a test matters.
 */
#include "cmd/tavrel-server/reservation_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/pathownership/pathownership.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace rv = reservation::v1;
using ::testing::HasSubstr;
using testing::IsOk;
using test::kClient;
using test::kOther;

// SetUp stores this identifier with configure. The batch tests pass the same value to BatchScope
// and ApplyBatch, so a server that answered under another identifier would fail both the scope
// check and the server-wide record.
constexpr char kServerID[] = "srv-reservation-test";

// A fresh state folder made through the admin commands: two clients, each
// with a repository of its own, and the first client's service repository
// and address as its enrolment over 127.0.0.1 leaves them.
class ReservationWorkerTest : public ::testing::Test {
 protected:
  // The order matters: init makes the folder the other admin commands work on, the clients must
  // exist before NewRepo can grant to them, and the state is opened only once both clients and
  // their repositories are in place. The enrolment is wrapped in ASSERT_NO_FATAL_FAILURE because a
  // fatal assertion inside a called function only leaves that function, not SetUp.
  void SetUp() override {
    alice_ = test::MakeKey(tmp_.path(), "alice");
    bob_ = test::MakeKey(tmp_.path(), "bob");
    Admin({"init", state_dir().string()});
    Admin({"add-client", state_dir().string(), kClient, alice_.public_file.string()});
    Admin({"add-client", state_dir().string(), kOther, bob_.public_file.string()});
    Admin({"configure", state_dir().string(), "--server-id", kServerID});
    docs_ = NewRepo("docs", kClient);
    secret_ = NewRepo("secret", kOther);
    auto state = State::Open(state_dir());
    ASSERT_THAT(state, IsOk());
    state_.emplace(*state);
    ASSERT_NO_FATAL_FAILURE(test::EnrolOverLoopback(*state_, kClient));
  }

  fs::path state_dir() const { return tmp_ / "state"; }

  // Returns the command's output without surrounding white space, so the line printed by
  // create-repo can be used directly as a repository identifier. A non-zero exit is recorded as a
  // failure but does not stop the test. Commands that are expected to fail must therefore go
  // through test::Server or test::ExpectAdminAnswers.
  std::string Admin(std::vector<std::string> args) {
    auto r = test::Server(std::move(args));
    EXPECT_THAT(r, IsOk());
    if (!r) return "";
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return std::string(base::TrimSpace(r->out));
  }

  // A repository granted to client, holding the files a.txt and b.txt.
  std::string NewRepo(const std::string& name, const std::string& client) {
    const std::string id = Admin({"create-repo", state_dir().string(), name});
    Admin({"grant", state_dir().string(), client, name});
    testing::WriteFile(tmp_ / "content", "content\n");
    // Both files go into one svnmucc commit, which makes them part of revision 1. The path
    // ownership test relies on this when it expects a.txt to have been created in revision 1 by
    // that revision's author. The commit uses a file URL, so no server session is involved.
    auto put = svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp_ / "svn-config").string(), "-m", "files", "put",
                                      (tmp_ / "content").string(), Url(name) + "/a.txt", "put",
                                      (tmp_ / "content").string(), Url(name) + "/b.txt"});
    EXPECT_THAT(put, IsOk());
    return id;
  }

  // A file URL reaches the repository on disk without a tunnel or a client key, so commits made
  // through it do not depend on grants.
  std::string Url(const std::string& name) const { return FileURL(state_dir() / "repositories" / name); }

  // `svn lock` through the server's svnserve relay, as the client.
  void Lock(const std::string& repo, const std::string& path, const std::string& comment_file) {
    // Subversion runs the command in SVN_SSH with the host and its svnserve command appended.
    // Putting the server executable, the state folder and the public key file in front makes that
    // call look like the forced command of alice's key, so the lock belongs to her client.
    const std::string tunnel = std::string(TAVREL_SERVER_EXEC_LOCAL) + " " + state_dir().string() + " _tavrel-client " +
                               alice_.public_file.string();
    // The UTF-8 locale is needed because svn converts the text of the -F file from the locale's
    // encoding; in the plain C locale a comment with non-ASCII letters would be refused before the
    // server saw it.
    auto r = svntest::RunCommandOk({"svn", "lock", "--non-interactive", "--config-dir", (tmp_ / "svn-config").string(),
                                    "-F", comment_file, "svn+ssh://127.0.0.1/" + repo + "/" + path},
                                   {.env = {"SVN_SSH=" + tunnel, "LC_ALL=C.UTF-8"}});
    ASSERT_THAT(r, IsOk());
  }
  void Lock(const std::string& repo, const std::string& path) {
    testing::WriteFile(tmp_ / "comment", "editing " + path);
    Lock(repo, path, (tmp_ / "comment").string());
  }

  // One "tavrel reservation-v1" session of key's client.
  svntest::CommandResult Run(const std::string& input, const test::KeyPair* key = nullptr,
                             std::vector<std::string> env = {}) {
    // The public key file decides which client the session belongs to; a null key means alice. A
    // non-zero exit is handed back to the caller rather than failing here, because the refusal
    // tests need the status and the error text. Only a process that could not be run at all fails
    // the expectation.
    auto r = svntest::RunCommand({TAVREL_SERVER_EXEC_LOCAL, state_dir().string(), "_tavrel-client",
                                  (key ? *key : alice_).public_file.string(), "localhost", "tavrel", "reservation-v1"},
                                 {.env = std::move(env), .stdin_data = input});
    EXPECT_THAT(r, IsOk());
    return r ? *r : svntest::CommandResult{};
  }

  // The result of a request the server must answer, through the client's
  // own checks.
  rv::Result Fetch(const rv::Request& req, std::vector<std::string> env = {}) {
    // The line feed ends the request as the protocol asks. If the answer does not parse, the
    // failure is recorded and an empty result is returned, so the caller's later comparisons may
    // fail as well; the first message is the one to read.
    const auto run = Run(rv::Encode(req) + "\n", nullptr, std::move(env));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto r = rv::ParseResult(base::TrimSpace(run.out));
    EXPECT_THAT(r, IsOk()) << run.out;
    return r ? *r : rv::Result{};
  }

  // One svnmucc commit to the repository name, e.g. {"put", file, url}.
  void Mucc(const std::string& message, std::vector<std::string> args) {
    // The options and the message come first and the actions are appended, because svnmucc treats
    // all actions of one call as a single commit. One call therefore raises the youngest revision
    // by exactly one, which the revision checks count on.
    std::vector<std::string> argv = {"svnmucc", "--config-dir", (tmp_ / "svn-config").string(), "-m", message};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_THAT(svntest::RunCommandOk(argv), IsOk());
  }
  void Put(const std::string& name, const std::string& path, const std::string& content) {
    testing::WriteFile(tmp_ / "content", content);
    Mucc("put " + path, {"put", (tmp_ / "content").string(), Url(name) + "/" + path});
  }

  fs::path RepoDir(const std::string& name) const { return state_dir() / "repositories" / name; }

  std::string RealmOf(const std::string& client) {
    // Reads the registry afresh instead of keeping a copy. The client must be registered, as the
    // found record is dereferenced without a check.
    auto reg = state_->ReadRegistry();
    EXPECT_THAT(reg, IsOk());
    return reg ? reg->FindClient(client)->RealmID : "";
  }

  std::string Author(const std::string& name, int64_t rev) {
    auto r = svntest::RunCommandOk({"svnlook", "author", "-r", std::to_string(rev), RepoDir(name).string()});
    EXPECT_THAT(r, IsOk());
    return r ? std::string(base::TrimSpace(r->out)) : "";
  }

  // The results of the client's whole first batch page.
  std::map<std::string, rv::Result> BatchResults() {
    // The scope is computed from the committed view, so the view has to be read first and must not
    // change before the request is served. The empty cache given to ApplyBatch means that the
    // results have to come from the page itself. Next is not followed, which is enough while the
    // client has no more repositories than fit on one page.
    const clientview::View view = CommittedView();
    auto scope = rv::BatchScope(kServerID, view);
    EXPECT_THAT(scope, IsOk());
    const rv::BatchRequest req{.Schema = std::string(rv::kBatchSchemaV2), .Scope = scope ? *scope : ""};
    const auto run = Run(rv::Encode(req) + "\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto resp = rv::ParseBatchResponse(run.out);
    EXPECT_THAT(resp, IsOk());
    if (!resp) return {};
    auto results = rv::ApplyBatch(req, *resp, kServerID, kClient, view.RealmID, {});
    EXPECT_THAT(results, IsOk());
    return results ? *results : std::map<std::string, rv::Result>{};
  }

  clientview::View CommittedView() {
    // Reads view.json from the youngest revision of the client's service repository with svnlook,
    // not through the server. Tests thus compare the server's answers with what is really
    // committed. Call it again after a step that may commit a new view, since the value returned
    // is a snapshot.
    auto text = svntest::RunCommandOk(
        {"svnlook", "cat", (state_dir() / "repositories" / "clients" / kClient).string(), "view.json"});
    EXPECT_THAT(text, IsOk());
    auto view = clientview::Decode(text ? text->out : "");
    EXPECT_THAT(view, IsOk());
    return view ? *view : clientview::View{};
  }

  testing::TempDir tmp_;
  test::KeyPair alice_, bob_;
  std::string docs_, secret_;
  // Empty until SetUp has opened the folder. It serves the registry reads and the in-process call
  // of ServeReservation; the sessions started by Run open the folder themselves.
  std::optional<State> state_;
};

// Walks one repository through the three schema versions, then through unusual identifiers,
// non-ASCII names and a released lock. The repository state is empty in v1 and "active" from v2
// on, and owner realms appear only in v3.
TEST_F(ReservationWorkerTest, SingleRequestsAnswerTheRepositorysLocksAndState) {
  Lock("docs", "a.txt");
  Lock("docs", "b.txt");

  const rv::Result v1 = Fetch({.Schema = std::string(rv::kSchemaV1), .RepoID = docs_});
  EXPECT_EQ(v1.RepositoryState, "");
  ASSERT_TRUE(v1.Reservations.has_value());
  ASSERT_EQ(v1.Reservations->size(), 2u);
  EXPECT_EQ((*v1.Reservations)[0].Path, "a.txt");
  EXPECT_EQ((*v1.Reservations)[0].OwnerID, kClient);
  EXPECT_EQ((*v1.Reservations)[0].Comment, "editing a.txt");
  EXPECT_THAT((*v1.Reservations)[0].Token, ::testing::StartsWith("opaquelocktoken:"));
  EXPECT_FALSE(v1.Stale);
  EXPECT_FALSE(v1.Unknown);

  const rv::Result v2 = Fetch({.IncludeStorageWrite = true, .Schema = std::string(rv::kSchemaV2), .RepoID = docs_});
  EXPECT_EQ(v2.RepositoryState, "active");
  ASSERT_TRUE(v2.StorageWrite.has_value());
  // This is the measured state, so the machine running the test needs more free space than
  // kRepositoryOverheadBytes on the file system of the repositories.
  EXPECT_EQ(v2.StorageWrite->State, "available");
  // The first request was v1 without storage, the second v2 with it. Equal generations show that
  // neither the schema nor the storage observation goes into the generation; a client could
  // otherwise take a change of request for a change of the repository.
  EXPECT_EQ(v2.Generation, v1.Generation) << "nothing changed between the two";

  const rv::Result v3 = Fetch({.Schema = std::string(rv::kSchemaV3), .RepoID = docs_});
  EXPECT_EQ(v3.RepositoryState, "active");
  EXPECT_EQ(v3.ViewGeneration, CommittedView().Generation);
  EXPECT_FALSE(v3.PathOwnership.has_value());
  EXPECT_NE(base::TrimSpace(v3.OwnershipDetail), "");
  ASSERT_EQ(v3.Reservations->size(), 2u);
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  EXPECT_EQ((*v3.Reservations)[0].OwnerRealmID, reg->FindClient(kClient)->RealmID);
  EXPECT_EQ((*v2.Reservations)[0].OwnerRealmID, "") << "owner realms are v3's";
  EXPECT_FALSE(v3.StorageWrite.has_value());

  // A repository identifier in another form comes back as it was sent.
  std::string braced = "{" + docs_ + "}";
  // An identifier such as "ab12..." becomes "{AB12...}". The server has to recognise it as the
  // same repository and still echo the spelling of the request.
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Fetch({.Schema = std::string(rv::kSchemaV2), .RepoID = braced}).RepoID, braced);

  // A name and a comment beyond ASCII, from a server started in the C
  // locale.
  testing::WriteFile(tmp_ / "content", "content\n");
  // The URL carries the name as percent-encoded UTF-8: %C5%BC is "ż", %C3%B3 is "ó", %C5%82 is "ł"
  // and %20 the space, which gives "żółw gr.txt". The file must be committed before it can be
  // locked.
  ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp_ / "svn-config").string(), "-m", "file", "put",
                                     (tmp_ / "content").string(), Url("docs") + "/%C5%BC%C3%B3%C5%82w%20gr.txt"}),
              IsOk());
  testing::WriteFile(tmp_ / "comment", "zażółć gęślą jaźń");
  Lock("docs", "%C5%BC%C3%B3%C5%82w%20gr.txt", (tmp_ / "comment").string());
  const rv::Result c_locale =
      Fetch({.Schema = std::string(rv::kSchemaV3), .RepoID = docs_}, {"LC_ALL=C", "LANG=C", "LC_CTYPE=C"});
  // The locks are now a.txt, b.txt and the new file. The new one is expected last: its first byte
  // is 0xC5, above the ASCII letters that the other two begin with.
  ASSERT_EQ(c_locale.Reservations->size(), 3u);
  EXPECT_EQ(c_locale.Reservations->back().Path, "żółw gr.txt");
  EXPECT_EQ(c_locale.Reservations->back().Comment, "zażółć gęślą jaźń");
  ASSERT_THAT(
      svntest::RunCommandOk({"svnadmin", "rmlocks", (state_dir() / "repositories" / "docs").string(), "żółw gr.txt"},
                            {.env = {"LC_ALL=C.UTF-8"}}),
      IsOk());

  // A released lock moves the generation on.
  const std::string tunnel = std::string(TAVREL_SERVER_EXEC_LOCAL) + " " + state_dir().string() + " _tavrel-client " +
                             alice_.public_file.string();
  ASSERT_THAT(svntest::RunCommandOk({"svn", "unlock", "--non-interactive", "--config-dir",
                                     (tmp_ / "svn-config").string(), "svn+ssh://127.0.0.1/docs/b.txt"},
                                    {.env = {"SVN_SSH=" + tunnel}}),
              IsOk());
  const rv::Result after = Fetch({.Schema = std::string(rv::kSchemaV3), .RepoID = docs_});
  // Three locks were held; rmlocks removed the one with the non-ASCII name and svn unlock the one
  // on b.txt, so only a.txt is left.
  EXPECT_EQ(after.Reservations->size(), 1u);
  EXPECT_NE(after.Generation, v3.Generation);
}

TEST_F(ReservationWorkerTest, TheServerWideRecordNamesTheServerAndTheClientsView) {
  const clientview::View view = CommittedView();
  // A request without a repository identifier selects the server-wide record. Capacity is part of
  // it only when asked for, which the last line of the test confirms with the same request without
  // the flag.
  const rv::Result r = Fetch({.IncludeStorageCapacity = true, .Schema = std::string(rv::kSchemaV2)});
  EXPECT_EQ(r.ServerID, kServerID);
  EXPECT_EQ(r.ServerDisplayName, view.ServerDisplayName);
  EXPECT_EQ(r.ViewGeneration, view.Generation);
  ASSERT_TRUE(r.StorageCapacity.has_value());
  EXPECT_EQ(r.StorageCapacity->State, "observed");
  EXPECT_GT(r.StorageCapacity->TotalBytes, 0u);
  EXPECT_LE(r.StorageCapacity->AvailableBytes, r.StorageCapacity->TotalBytes);
  EXPECT_FALSE(Fetch({.Schema = std::string(rv::kSchemaV2)}).StorageCapacity.has_value());
}

// Requests refused on the error stream with a non-zero exit.
TEST_F(ReservationWorkerTest, RefusalsNameTheirReason) {
  const std::string unknown = base::Uuid::NewRandom().String();
  struct Case {
    std::string name;
    std::string input;
    std::string err;
    const test::KeyPair* key = nullptr;
  };
  // The first two cases expect the same wording for a repository of another client and for one
  // that does not exist, so the answer does not tell them apart. The request over the cap is built
  // from leading spaces, which JSON allows; only its size can be the reason for the refusal.
  const std::vector<Case> cases = {
      {"another client's repository", R"({"schema":"tavrel.reservation/v2","repo_id":")" + secret_ + "\"}\n",
       "repository " + secret_ + " is not available to this client"},
      {"a repository nobody has", R"({"schema":"tavrel.reservation/v3","repo_id":")" + unknown + "\"}\n",
       "repository " + unknown + " is not available to this client"},
      {"the owner's own, to another client", R"({"schema":"tavrel.reservation/v1","repo_id":")" + docs_ + "\"}\n",
       "repository " + docs_ + " is not available to this client", &bob_},
      {"an unknown member",
       R"({"schema":"tavrel.reservation/v2","repo_id":"","colour":"red"})"
       "\n",
       "json: unknown field \"colour\""},
      {"an unknown schema", R"({"schema":"tavrel.reservation/v9","repo_id":")" + docs_ + "\"}\n",
       "reservation request schema mismatch"},
      {"capacity of a repository",
       R"({"include_storage_capacity":true,"schema":"tavrel.reservation/v2","repo_id":")" + docs_ + "\"}\n",
       "storage capacity requires the authenticated server selector"},
      {"a second value",
       R"({"schema":"tavrel.reservation/v2","repo_id":""} {})"
       "\n",
       "reservation protocol: unexpected data after the JSON value"},
      {"a public-links request with an unknown member",
       R"({"schema":"tavrel.public-links-state/v1","since":1})"
       "\n",
       "json: unknown field \"since\""},
      {"a public-links request with a version of no share id",
       R"({"schema":"tavrel.public-links-state/v1","known":{"plany":")" + std::string(64, 'a') + "\"}}\n",
       "invalid public link state request"},
      {"a newer batch schema", R"({"schema":"tavrel.reservation-batch/v3","scope":")" + std::string(64, 'a') + "\"}\n",
       "reservation request schema mismatch"},
      {"no request", "", ""},
      {"a request over the cap", std::string(rv::BatchMaxRequestBytes + 1, ' ') + "{}\n",
       "reservation request exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Run(c.input, c.key);
    // A refusal must leave the output empty, so that a client never finds part of an answer there.
    // The case without a request names no text: HasSubstr of an empty string matches whatever was
    // written, and only the status and the empty output are checked for it.
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

TEST_F(ReservationWorkerTest, ARepositoryTheClientDeletedAnswersTheTerminalRecord) {
  // The deletion goes through the real control command with a ticket of the client itself, because
  // the terminal record depends on that ticket being in the journal. Removing the repository by an
  // admin command would not set up the same case.
  auto t = control::v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(),
                                  control::v1::kDeleteRepository, kClient, control::v1::DeleteRepositoryPayload{docs_},
                                  base::Clock::Real()->WallNow());
  ASSERT_THAT(t, IsOk());
  auto line = control::v1::MarshalTicket(*t);
  ASSERT_THAT(line, IsOk());
  auto del = svntest::RunCommand({TAVREL_SERVER_EXEC_LOCAL, state_dir().string(), "_tavrel-client",
                                  alice_.public_file.string(), "localhost", "tavrel", "control-v1"},
                                 {.stdin_data = *line + "\n"});
  ASSERT_THAT(del, IsOk());
  ASSERT_EQ(del->exit_code, 0) << del->err;

  // Read after the deletion, so that the generation compared below is that of the view the server
  // has committed by then.
  const clientview::View view = CommittedView();
  for (std::string_view schema : {rv::kSchemaV2, rv::kSchemaV3}) {
    for (bool storage : {false, true}) {
      // Asking for the storage write state of a deleted repository is not an error: the terminal
      // record comes back in the same form and simply leaves the observation out. Both schemas are
      // tried with and without the flag, four requests in all.
      const rv::Result r = Fetch({.IncludeStorageWrite = storage, .Schema = std::string(schema), .RepoID = docs_});
      EXPECT_EQ(r.RepositoryState, "deleted");
      EXPECT_EQ(r.ViewGeneration, view.Generation);
      EXPECT_FALSE(r.StorageWrite.has_value());
    }
  }
  // Nobody else learns of it.
  const auto run = Run(R"({"schema":"tavrel.reservation/v2","repo_id":")" + docs_ + "\"}\n", &bob_);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("is not available to this client"));
}

// One entry of a snapshot by path, or nothing.
const pathownership::Entry* EntryAt(const rv::Result& r, std::string_view path) {
  // The pointer leads into r, so r has to outlive it and stay unchanged. Callers therefore keep
  // the result in a named variable and do not pass a temporary. A result without a snapshot and a
  // snapshot without the path both give null.
  if (!r.PathOwnership || !r.PathOwnership->Entries) return nullptr;
  for (const auto& e : *r.PathOwnership->Entries) {
    if (e.Path == path) return &e;
  }
  return nullptr;
}

// Keeps the order of the snapshot, so a comparison with a list checks the order too. An absent
// snapshot and an empty one both give an empty list; a test that must tell them apart has to look
// at PathOwnership itself.
std::vector<std::string> PathsOf(const rv::Result& r) {
  std::vector<std::string> out;
  if (r.PathOwnership && r.PathOwnership->Entries) {
    for (const auto& e : *r.PathOwnership->Entries) out.push_back(e.Path);
  }
  return out;
}

// Follows the assignments of one repository through edit, addition, reassignment, removal,
// re-adding and copying. Two things are kept apart throughout: the owner realm, which comes from
// assign-path, and the object, which comes from the file's history in Subversion.
TEST_F(ReservationWorkerTest, AssignedFilesAreOwnedByTheirRealmAtTheYoungestRevision) {
  const std::string s = state_dir().string();
  const rv::Request v3{.Schema = std::string(rv::kSchemaV3), .RepoID = docs_};
  const std::string realm = RealmOf(kClient);
  const std::string other = base::Uuid::NewRandom().String();
  Mucc("a folder", {"mkdir", Url("docs") + "/sub"});
  // A file, a folder and a path nothing is at yet: only the file is owned.
  Admin({"assign-path", s, "docs", "a.txt", realm});
  // Assignments accept the repository's name as well as its identifier, and a path needs no file
  // yet. The snapshot nevertheless lists only a.txt, as sub is a folder and later.txt does not
  // exist until the Put further down.
  Admin({"assign-path", s, docs_, "sub", other});
  Admin({"assign-path", s, docs_, "later.txt", other});
  Lock("docs", "b.txt");

  const rv::Result first = Fetch(v3);
  ASSERT_TRUE(first.PathOwnership.has_value());
  EXPECT_EQ(first.OwnershipDetail, "");
  EXPECT_EQ(first.PathOwnership->RepositoryUUID, test::SvnUUID(RepoDir("docs")));
  EXPECT_EQ(first.PathOwnership->Revision, test::SvnYoungest(RepoDir("docs")));
  EXPECT_EQ(PathsOf(first), std::vector<std::string>{"a.txt"});
  const pathownership::Entry* a = EntryAt(first, "a.txt");
  ASSERT_NE(a, nullptr);
  const pathownership::Entry a_first = *a;
  EXPECT_EQ(a_first.OwnerRealmID, realm);
  EXPECT_EQ(a_first.Object.Kind, "file");
  // a.txt came with the first commit of NewRepo, while the snapshot stands at a later revision
  // because of the mkdir. The created revision is thus shown to be the file's own and not the
  // revision of the snapshot.
  EXPECT_EQ(a_first.Object.CreatedRevision, 1);
  EXPECT_EQ(a_first.Object.FirstCommitter, Author("docs", 1));
  // Lock rows keep the realm of their owner.
  ASSERT_EQ(first.Reservations->size(), 1u);
  EXPECT_EQ(first.Reservations->front().OwnerRealmID, realm);
  // Ownership is v3's only.
  EXPECT_FALSE(Fetch({.Schema = std::string(rv::kSchemaV2), .RepoID = docs_}).PathOwnership.has_value());

  // An edit keeps the object; an added file is a new one.
  Put("docs", "a.txt", "edited\n");
  // later.txt was assigned before it existed, so this commit alone brings it into the snapshot. As
  // it is the last commit before the fetch, its created revision equals the youngest one, whereas
  // the edit of a.txt just before leaves that file's object as it was.
  Put("docs", "later.txt", "later\n");
  const rv::Result edited = Fetch(v3);
  const int64_t youngest = test::SvnYoungest(RepoDir("docs"));
  EXPECT_EQ(edited.PathOwnership->Revision, youngest);
  EXPECT_EQ(PathsOf(edited), (std::vector<std::string>{"a.txt", "later.txt"}));
  ASSERT_NE(EntryAt(edited, "a.txt"), nullptr);
  EXPECT_EQ(EntryAt(edited, "a.txt")->Object, a_first.Object);
  ASSERT_NE(EntryAt(edited, "later.txt"), nullptr);
  EXPECT_EQ(EntryAt(edited, "later.txt")->Object.CreatedRevision, youngest);
  EXPECT_EQ(EntryAt(edited, "later.txt")->OwnerRealmID, other);
  EXPECT_NE(EntryAt(edited, "later.txt")->Object.ID, a_first.Object.ID);

  // A reassignment moves the owner and the generation at the same revision.
  Admin({"assign-path", s, "docs", "a.txt", other});
  const rv::Result moved = Fetch(v3);
  // assign-path makes no commit, so the revision is the same as before. Only the generation can
  // tell a client that the ownership has changed, which is why assignments have to count towards
  // it.
  EXPECT_EQ(moved.PathOwnership->Revision, youngest);
  ASSERT_NE(EntryAt(moved, "a.txt"), nullptr);
  EXPECT_EQ(EntryAt(moved, "a.txt")->OwnerRealmID, other);
  EXPECT_NE(moved.Generation, edited.Generation);

  // A removed file leaves the snapshot; one put there again is a new object.
  Mucc("remove", {"rm", Url("docs") + "/a.txt"});
  const rv::Result removed = Fetch(v3);
  EXPECT_EQ(PathsOf(removed), std::vector<std::string>{"later.txt"});
  // No new assign-path is needed here. The assignment belongs to the path and outlived the removal
  // of the file, so the new a.txt is owned at once; its object identifier differs because its
  // history starts again in this revision.
  Put("docs", "a.txt", "again\n");
  const rv::Result again = Fetch(v3);
  ASSERT_NE(EntryAt(again, "a.txt"), nullptr);
  EXPECT_EQ(EntryAt(again, "a.txt")->Object.CreatedRevision, test::SvnYoungest(RepoDir("docs")));
  EXPECT_NE(EntryAt(again, "a.txt")->Object.ID, a_first.Object.ID);
  // A copy is an object of its own, created where it was copied to.
  Mucc("copy", {"cp", "HEAD", Url("docs") + "/later.txt", Url("docs") + "/copied.txt"});
  Admin({"assign-path", s, "docs", "copied.txt", other});
  const rv::Result copied = Fetch(v3);
  ASSERT_NE(EntryAt(copied, "copied.txt"), nullptr);
  EXPECT_EQ(EntryAt(copied, "copied.txt")->Object.CreatedRevision, test::SvnYoungest(RepoDir("docs")));
  ASSERT_NE(EntryAt(copied, "later.txt"), nullptr);
  ASSERT_NE(EntryAt(again, "later.txt"), nullptr);
  // Copying must not disturb the source: later.txt keeps the object it had before the copy,
  // although the snapshot now stands at a newer revision.
  EXPECT_EQ(EntryAt(copied, "later.txt")->Object, EntryAt(again, "later.txt")->Object);

  // Batches carry the same results.
  const auto batch = BatchResults();
  ASSERT_TRUE(batch.contains(docs_));
  // The batch result is compared with the last single answer. Nothing was committed or assigned
  // between the two requests, so the whole snapshots, with revision and entries, have to be equal.
  EXPECT_EQ(batch.at(docs_).PathOwnership, copied.PathOwnership);

  // Without assignments the server says again why it names no owners.
  for (const char* path : {"a.txt", "sub", "later.txt", "copied.txt"}) Admin({"unassign-path", s, "docs", path});
  const rv::Result none = Fetch(v3);
  EXPECT_FALSE(none.PathOwnership.has_value());
  EXPECT_NE(base::TrimSpace(none.OwnershipDetail), "");
  // Removing the assignments made no commit either, yet the generation has to move, since the
  // client must drop the owners it was told before.
  EXPECT_NE(none.Generation, copied.Generation);
  std::error_code ec;
  // The mask keeps the nine permission bits for owner, group and others, and the file must have
  // exactly 0600. The overload with an error code does not throw; for a missing file the
  // permissions read as unknown, which cannot equal 0600, so that case fails as well.
  EXPECT_EQ(fs::status(state_dir() / "path-assignments.json", ec).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReservationWorkerTest, AdminSettingsOfTheReservationCommandRefuseWhatTheyCannotHold) {
  const std::string s = state_dir().string();
  const std::string realm = base::Uuid::NewRandom().String();
  // Exit status 2 stands for a wrong number of arguments and 1 for a value that was refused. The
  // capacities probe the limits: 10:11 has more available than total, 0:0 has no total, and
  // 9007199254740992 is 2^53, one above the largest total allowed. In the case with "-r" the
  // complaint is about the realm, which shows that "-r" was taken as the path.
  test::ExpectAdminAnswers({
      {{"assign-path", s, "docs", "../a.txt", realm}, 1, "path \"../a.txt\" is not a canonical repository path"},
      {{"assign-path", s, "docs", "/a.txt", realm}, 1, "is not a canonical repository path"},
      {{"assign-path", s, "docs", "sub/./a.txt", realm}, 1, "is not a canonical repository path"},
      {{"assign-path", s, "docs", "-r", "realm-1"}, 1, "realm id \"realm-1\" is not a UUID"},
      {{"assign-path", s, "nowhere", "a.txt", realm}, 1, "repository \"nowhere\" is not hosted here"},
      {{"assign-path", s, "docs", "a.txt"}, 2, "assign-path takes STATE REPO PATH REALM_ID"},
      {{"unassign-path", s, "docs", "a.txt"}, 1, "path \"a.txt\" of repository " + docs_ + " is not assigned"},
      {{"configure", s, "--storage-write", "docs=full"},
       1,
       "storage write \"docs=full\" is not REPO=blocked|available|measured"},
      {{"configure", s, "--storage-write", "blocked"}, 1, "is not REPO=blocked|available|measured"},
      {{"configure", s, "--storage-write", "nowhere=blocked"}, 1, "repository \"nowhere\" is not hosted here"},
      {{"configure", s, "--storage-capacity", "10:11"}, 1, "storage capacity is invalid"},
      {{"configure", s, "--storage-capacity", "0:0"}, 1, "storage capacity is invalid"},
      {{"configure", s, "--storage-capacity", "9007199254740992:1"}, 1, "storage capacity is invalid"},
      {{"configure", s, "--storage-capacity", "ten"}, 1, "storage capacity \"ten\" is not TOTAL:AVAILABLE or measured"},
  });
  // None of them changed what the client is told.
  const rv::Result r = Fetch({.IncludeStorageWrite = true, .Schema = std::string(rv::kSchemaV3), .RepoID = docs_});
  EXPECT_FALSE(r.PathOwnership.has_value());
  EXPECT_EQ(r.StorageWrite->State, "available");
  // A path that reads as an option is only a path.
  Admin({"assign-path", s, "docs", "-r", realm});
  // The assignment itself was accepted, which Admin checks through the exit status. The list stays
  // empty because the repository has no file named "-r".
  EXPECT_EQ(PathsOf(Fetch({.Schema = std::string(rv::kSchemaV3), .RepoID = docs_})), std::vector<std::string>{});
}

// Sets the storage answers, by name and by identifier, and then returns to the measurement. Single
// requests and batches must both follow the setting.
TEST_F(ReservationWorkerTest, StorageSetByTheAdministratorIsAnsweredInsteadOfTheMeasurement) {
  const std::string s = state_dir().string();
  const rv::Request write{.IncludeStorageWrite = true, .Schema = std::string(rv::kSchemaV3), .RepoID = docs_};
  const rv::Request capacity{.IncludeStorageCapacity = true, .Schema = std::string(rv::kSchemaV2)};
  Admin({"configure", s, "--storage-write", "docs=blocked", "--storage-capacity", "1000:250"});

  const rv::Result blocked = Fetch(write);
  ASSERT_TRUE(blocked.StorageWrite.has_value());
  EXPECT_EQ(blocked.StorageWrite->State, "blocked");
  // A state set by an administrator is still delivered as an observation, with a time and the
  // usual validity, so the client handles it like a measured one.
  EXPECT_TRUE(rv::NonZero(blocked.StorageWrite->MeasuredAt));
  EXPECT_EQ(blocked.StorageWrite->ValidForSeconds, kStorageObservationSeconds);
  const auto batch = BatchResults();
  ASSERT_TRUE(batch.contains(docs_));
  ASSERT_TRUE(batch.at(docs_).StorageWrite.has_value());
  EXPECT_EQ(batch.at(docs_).StorageWrite->State, "blocked");
  const rv::Result cap = Fetch(capacity);
  ASSERT_TRUE(cap.StorageCapacity.has_value());
  EXPECT_EQ(cap.StorageCapacity->State, "observed");
  EXPECT_EQ(cap.StorageCapacity->TotalBytes, 1000u);
  EXPECT_EQ(cap.StorageCapacity->AvailableBytes, 250u);

  // By identifier; then back to the measurement.
  Admin({"configure", s, "--storage-write", docs_ + "=available", "--storage-capacity", "1000:0"});
  // The repository was set to blocked by name and is now set by identifier. The new state has to
  // replace the old one, so both spellings must lead to the same stored entry.
  EXPECT_EQ(Fetch(write).StorageWrite->State, "available");
  EXPECT_EQ(Fetch(capacity).StorageCapacity->AvailableBytes, 0u);
  // Blocking first is what gives the next step a meaning: the entry was "available", the same as
  // the expected measurement, so going straight to "measured" would pass even if the override
  // stayed in place.
  Admin({"configure", s, "--storage-write", "docs=blocked"});
  Admin({"configure", s, "--storage-write", "docs=measured", "--storage-capacity", "measured"});
  EXPECT_EQ(Fetch(write).StorageWrite->State, "available");
  EXPECT_NE(Fetch(capacity).StorageCapacity->TotalBytes, 1000u);
}

// Shows that a held answer was computed before the wait: the repository gets a new revision during
// the hold, and the answer must still name the old one.
TEST_F(ReservationWorkerTest, ThePauseFileHoldsAComputedAnswerUntilItGoes) {
  const fs::path pause = tmp_ / "pause";
  const fs::path held = tmp_ / (std::string("pause") + std::string(kPauseHeldSuffix));
  Admin({"configure", state_dir().string(), "--reservation-pause", pause.string()});
  // The assignment is there for the sake of the snapshot: only an answer with path ownership names
  // the revision it was computed at, which is the value this test compares.
  Admin({"assign-path", state_dir().string(), "docs", "a.txt", RealmOf(kClient)});
  const rv::Request v3{.Schema = std::string(rv::kSchemaV3), .RepoID = docs_};
  const int64_t before = test::SvnYoungest(RepoDir("docs"));

  testing::WriteFile(pause, "");
  svntest::CommandResult run;
  // The session blocks until the pause file goes, so it runs in a thread of its own. The result is
  // declared before the thread because the thread writes to it. If an assertion leaves the test
  // early, the jthread still joins on destruction, which can last until the hold reaches its
  // limit.
  std::jthread reader([&] { run = Run(rv::Encode(v3) + "\n"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waiting for the marker file, not for a fixed time, ensures that the answer is computed before
  // the repository is changed. The deadline of 30 seconds is below the 120 of kPauseLimit, so a
  // running hold cannot expire during this loop.
  while (!fs::exists(held) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(held)) << "the answer was never held";
  // The repository moves on while the answer waits.
  Put("docs", "a.txt", "edited\n");
  fs::remove(pause);
  // The join has to come before the result is read: until then the other thread may still be
  // writing to it.
  reader.join();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto r = rv::ParseResult(base::TrimSpace(run.out));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->PathOwnership->Revision, before);
  // The same request, sent after the hold, sees the commit made during it: one revision more than
  // the held answer.
  EXPECT_EQ(Fetch(v3).PathOwnership->Revision, before + 1);

  // A session that ends stops the wait.
  testing::WriteFile(pause, "");
  // The context has ended before the session begins, while the pause file exists. The call must
  // return at once with a complete answer and status 0: the end of the session cuts the wait short
  // but does not discard what was computed.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  test::MemoryStreams io(rv::Encode(v3) + "\n");
  EXPECT_EQ(ServeReservation(ended, *state_, kClient, io, base::Clock::Real()), 0) << io.err();
  EXPECT_THAT(rv::ParseResult(base::TrimSpace(io.out())), IsOk());

  // Turned off, the file holds nothing.
  Admin({"configure", state_dir().string(), "--reservation-pause", ""});
  // The pause file itself is still there from the step above, so a server that still followed the
  // setting would hold this answer. The old marker is deleted first; if it is there again at the
  // end, a hold took place.
  fs::remove(held);
  EXPECT_EQ(Fetch(v3).PathOwnership->Revision, before + 1);
  EXPECT_FALSE(fs::exists(held));
}

// A batch exchange the server must answer, through the client's shape check.
rv::BatchResponse ExpectBatch(const svntest::CommandResult& run) {
  // The output may be several megabytes, so a failed parse prints only its first 2000 bytes.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto resp = rv::ParseBatchResponse(run.out);
  EXPECT_THAT(resp, IsOk()) << run.out.substr(0, 2000);
  return resp ? *resp : rv::BatchResponse{};
}

TEST_F(ReservationWorkerTest, BatchesPageThroughTheViewsActiveRepositoriesAndElideKnownVersions) {
  // Together with docs this makes five repositories, one more than a page holds, so that both a
  // full page and a rest are exercised.
  for (int i = 0; i < 4; ++i) NewRepo("more" + std::to_string(i), kClient);
  Lock("docs", "a.txt");
  const clientview::View view = CommittedView();
  auto scope = rv::BatchScope(kServerID, view);
  ASSERT_THAT(scope, IsOk());
  const std::vector<std::string> inventory = rv::BatchInventory(view);
  ASSERT_EQ(inventory.size(), 5u);

  for (std::string_view schema : {rv::kBatchSchemaV1, rv::kBatchSchemaV2}) {
    SCOPED_TRACE(schema);
    std::map<std::string, rv::Result> cache;
    rv::BatchRequest req{.Schema = std::string(schema), .Scope = *scope};
    for (int page = 0;; ++page) {
      // Two pages are enough for five repositories. Without this bound a server that kept
      // returning a cursor would make the loop run forever.
      ASSERT_LT(page, 2);
      const rv::BatchResponse resp = ExpectBatch(Run(rv::Encode(req) + "\n"));
      // Both pages carry the complete inventory, not only the repositories whose results they
      // hold, so the client can check the whole list against its view on either of them.
      EXPECT_EQ(resp.Repositories, inventory);
      auto results = rv::ApplyBatch(req, resp, kServerID, kClient, view.RealmID, cache);
      ASSERT_THAT(results, IsOk());
      // The first page brings four results and the second the one that is left. An empty Next ends
      // the loop; otherwise it goes into After and the next request continues from there.
      EXPECT_EQ(results->size(), page == 0 ? 4u : 1u);
      for (auto& [id, r] : *results) cache[id] = r;
      if (resp.Next.empty()) break;
      req.After = resp.Next;
    }
    ASSERT_EQ(cache.size(), 5u);
    EXPECT_EQ(cache.at(docs_).Reservations->size(), 1u);

    // Declared versions come back without their results, and the cache
    // stands for them.
    rv::BatchRequest again{.Schema = std::string(schema), .Scope = *scope};
    // Versions are declared for all five repositories, but only the first page is requested, hence
    // the four results below. The entries come without their contents and ApplyBatch fills them
    // from the cache; with an empty cache it would have nothing to put there.
    for (const auto& [id, r] : cache) again.Known[id] = rv::BatchVersion(*scope, r);
    const rv::BatchResponse resp = ExpectBatch(Run(rv::Encode(again) + "\n"));
    for (const rv::BatchEntry& e : *resp.Entries) EXPECT_FALSE(e.Result.has_value()) << e.RepoID;
    auto results = rv::ApplyBatch(again, resp, kServerID, kClient, view.RealmID, cache);
    ASSERT_THAT(results, IsOk());
    EXPECT_EQ(results->size(), 4u);
  }

  // A scope of another view, or another server, is not this client's.
  auto other = rv::BatchScope("another-server", view);
  ASSERT_THAT(other, IsOk());
  // The scope is built from the client's own current view and differs only in the server
  // identifier, which is enough for a refusal.
  const auto run = Run(rv::Encode(rv::BatchRequest{.Schema = std::string(rv::kBatchSchemaV2), .Scope = *other}) + "\n");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("reservation batch scope does not match the client view"));
}

TEST_F(ReservationWorkerTest, AnItemAboveOneChunkTravelsInChunksOrFailsALegacyBatch) {
  // A lock comment of 1.5 MiB makes the repository's result larger than
  // one chunk.
  std::string comment;
  while (comment.size() < (3u << 19)) comment += "a long passport comment line ";
  // 3 << 19 is 1572864 bytes, or 1.5 MiB. The phrase has 29 bytes, so the loop stops after 54237
  // repetitions, at 1572873 bytes.
  testing::WriteFile(tmp_ / "big-comment", comment);
  // Taken beside the pre-lock hook: Subversion hands a hook the comment as
  // one argument, which the kernel caps at 128 KiB.
  auto locked =
      svntest::RunCommandOk({"svnadmin", "lock", "--bypass-hooks", (state_dir() / "repositories" / "docs").string(),
                             "b.txt", kClient, (tmp_ / "big-comment").string()});
  ASSERT_THAT(locked, IsOk());
  const clientview::View view = CommittedView();
  auto scope = rv::BatchScope(kServerID, view);
  ASSERT_THAT(scope, IsOk());

  const rv::BatchRequest req{.Schema = std::string(rv::kBatchSchemaV2), .Scope = *scope};
  const rv::BatchResponse page = ExpectBatch(Run(rv::Encode(req) + "\n"));
  ASSERT_EQ(page.Entries->size(), 1u);
  const rv::BatchEntry& entry = page.Entries->front();
  ASSERT_TRUE(entry.Chunk.has_value());
  // The page holds the first chunk inline, starting at offset 0, and Total announces the size of
  // the whole result, from which the client knows that more has to be fetched.
  EXPECT_EQ(entry.Chunk->Offset, 0);
  EXPECT_GT(entry.Chunk->Total, rv::BatchChunkBytes);
  int fetched = 0;
  const rv::BatchChunkFetcher fetch = [&](const base::Context&,
                                          const rv::BatchRequest& more) -> base::Result<rv::BatchResponse> {
    // Counts the sessions needed for the rest. One is expected below, so the result is larger than
    // one chunk but fits into two: the first came with the page and the second is fetched here.
    ++fetched;
    const auto run = Run(rv::Encode(more) + "\n");
    if (run.exit_code != 0) return base::Fail(base::Errorf("chunk refused: %s", run.err));
    return rv::ParseBatchResponse(run.out);
  };
  auto assembled =
      rv::ResolveBatchEntry(base::Context::Background(), req, page, entry, kServerID, kClient, view.RealmID, {}, fetch);
  ASSERT_THAT(assembled, IsOk());
  EXPECT_EQ(fetched, 1);
  ASSERT_EQ(assembled->Reservations->size(), 1u);
  // The comment runs across the border between the chunks, so its equality shows that no byte was
  // lost or repeated when they were joined.
  EXPECT_EQ(assembled->Reservations->front().Comment, comment);

  // A chunk of a version that is no longer the current one.
  rv::BatchRequest stale = req;
  // The request is well formed, names a hosted repository and asks for the second chunk; only the
  // version does not match. Refusing it keeps a client from joining chunks of two different states
  // of a repository.
  stale.Chunk = rv::BatchChunkRequest{docs_, std::string(64, '0'), rv::BatchChunkBytes};
  auto run = Run(rv::Encode(stale) + "\n");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("reservation chunk version is no longer current"));

  // The legacy batch cannot carry it at all.
  run = Run(rv::Encode(rv::BatchRequest{.Schema = std::string(rv::kBatchSchemaV1), .Scope = *scope}) + "\n");
  // The special status lets a caller tell this failure from an ordinary refusal, which exits with
  // 1. Nothing is written to the output, as the v1 batch fails as a whole.
  EXPECT_EQ(run.exit_code, kLegacyItemTooLargeExit);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("reservation batch: reservation batch item exceeds limit"));
}

// configure --reservation-compat: the refusals an older server gives, so
// that the daemon's fallbacks meet a real process.
TEST_F(ReservationWorkerTest, AnOlderServerRefusesWhatItDoesNotKnow) {
  const clientview::View view = CommittedView();
  auto scope = rv::BatchScope(kServerID, view);
  ASSERT_THAT(scope, IsOk());
  const std::string batch_v1 =
      rv::Encode(rv::BatchRequest{.Schema = std::string(rv::kBatchSchemaV1), .Scope = *scope}) + "\n";
  const std::string batch_v2 =
      rv::Encode(rv::BatchRequest{.Schema = std::string(rv::kBatchSchemaV2), .Scope = *scope}) + "\n";
  const std::string capacity =
      rv::Encode(rv::Request{.IncludeStorageCapacity = true, .Schema = std::string(rv::kSchemaV2)}) + "\n";
  const std::string storage_write =
      rv::Encode(rv::Request{.IncludeStorageWrite = true, .Schema = std::string(rv::kSchemaV2), .RepoID = docs_}) +
      "\n";
  const std::string v3 = rv::Encode(rv::Request{.Schema = std::string(rv::kSchemaV3), .RepoID = docs_}) + "\n";
  const std::string v2 = rv::Encode(rv::Request{.Schema = std::string(rv::kSchemaV2), .RepoID = docs_}) + "\n";

  struct Case {
    std::string level;
    std::string input;
    std::string err;  // empty: answered
  };
  // At "no-batch" a batch request is read as a single one, so the complaint is about the field
  // "scope" and not about the schema. At "batch-v1" the v2 batch is a schema mismatch instead. The
  // cases with an empty text check that a level takes away no more than it should.
  const std::vector<Case> cases = {
      {"no-batch", capacity, "json: unknown field \"include_storage_capacity\""},
      {"no-batch", storage_write, "json: unknown field \"include_storage_write\""},
      {"no-batch", v3, "reservation request schema mismatch"},
      {"no-batch", batch_v1, "json: unknown field \"scope\""},
      {"no-batch", batch_v2, "json: unknown field \"scope\""},
      {"no-batch", v2, ""},
      {"batch-v1", batch_v2, "reservation request schema mismatch"},
      {"batch-v1", batch_v1, ""},
      {"batch-v1", v3, ""},
      {"", batch_v2, ""},
      {"", capacity, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + ": " + c.input);
    // The level is kept in the state folder, so it is set again for every case; the empty one
    // returns to the current behaviour. The scope computed at the start stays usable because these
    // changes do not touch the client's view.
    Admin({"configure", state_dir().string(), "--reservation-compat", c.level});
    const auto run = Run(c.input);
    if (c.err.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
    } else {
      EXPECT_NE(run.exit_code, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
  }
  // Called directly and not through Admin, which would report the expected exit status 1 as a
  // failure.
  auto bad = test::Server({"configure", state_dir().string(), "--reservation-compat", "ancient"});
  ASSERT_THAT(bad, IsOk());
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_THAT(bad->err, HasSubstr("reservation compat \"ancient\" is invalid"));
}

}  // namespace
}  // namespace tavrel::server
