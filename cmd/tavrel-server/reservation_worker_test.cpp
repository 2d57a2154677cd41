#include "cmd/tavrel-server/reservation_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/tunnel.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace rv = reservation::v1;
using ::testing::HasSubstr;
using testing::IsOk;
using test::kClient;
using test::kOther;

constexpr char kServerID[] = "srv-reservation-test";

// A fresh state folder made through the admin commands: two clients, each
// with a repository of its own, and the first client's service repository
// and address as its enrolment over 127.0.0.1 leaves them.
class ReservationWorkerTest : public ::testing::Test {
 protected:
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
    auto put = svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp_ / "svn-config").string(), "-m", "files", "put",
                                      (tmp_ / "content").string(), Url(name) + "/a.txt", "put",
                                      (tmp_ / "content").string(), Url(name) + "/b.txt"});
    EXPECT_THAT(put, IsOk());
    return id;
  }

  std::string Url(const std::string& name) const { return FileURL(state_dir() / "repositories" / name); }

  // `svn lock` through the server's svnserve relay, as the client.
  void Lock(const std::string& repo, const std::string& path, const std::string& comment_file) {
    const std::string tunnel = std::string(TAVREL_SERVER_EXEC_LOCAL) + " " + state_dir().string() + " _tavrel-client " +
                               alice_.public_file.string();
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
    auto r = svntest::RunCommand({TAVREL_SERVER_EXEC_LOCAL, state_dir().string(), "_tavrel-client",
                                  (key ? *key : alice_).public_file.string(), "localhost", "tavrel", "reservation-v1"},
                                 {.env = std::move(env), .stdin_data = input});
    EXPECT_THAT(r, IsOk());
    return r ? *r : svntest::CommandResult{};
  }

  // The result of a request the server must answer, through the client's
  // own checks.
  rv::Result Fetch(const rv::Request& req, std::vector<std::string> env = {}) {
    const auto run = Run(rv::Encode(req) + "\n", nullptr, std::move(env));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto r = rv::ParseResult(base::TrimSpace(run.out));
    EXPECT_THAT(r, IsOk()) << run.out;
    return r ? *r : rv::Result{};
  }

  clientview::View CommittedView() {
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
  std::optional<State> state_;
};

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
  EXPECT_EQ(v2.StorageWrite->State, "available");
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
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Fetch({.Schema = std::string(rv::kSchemaV2), .RepoID = braced}).RepoID, braced);

  // A name and a comment beyond ASCII, from a server started in the C
  // locale.
  testing::WriteFile(tmp_ / "content", "content\n");
  ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp_ / "svn-config").string(), "-m", "file", "put",
                                     (tmp_ / "content").string(), Url("docs") + "/%C5%BC%C3%B3%C5%82w%20gr.txt"}),
              IsOk());
  testing::WriteFile(tmp_ / "comment", "zażółć gęślą jaźń");
  Lock("docs", "%C5%BC%C3%B3%C5%82w%20gr.txt", (tmp_ / "comment").string());
  const rv::Result c_locale =
      Fetch({.Schema = std::string(rv::kSchemaV3), .RepoID = docs_}, {"LC_ALL=C", "LANG=C", "LC_CTYPE=C"});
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
  EXPECT_EQ(after.Reservations->size(), 1u);
  EXPECT_NE(after.Generation, v3.Generation);
}

TEST_F(ReservationWorkerTest, TheServerWideRecordNamesTheServerAndTheClientsView) {
  const clientview::View view = CommittedView();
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
      // The public-links state is not served: as an older server refuses it.
      {"a public-links request",
       R"({"schema":"tavrel.public-links-state/v1"})"
       "\n",
       "reservation request schema mismatch"},
      {"a public-links request with known versions",
       R"({"schema":"tavrel.public-links-state/v1","known":{}})"
       "\n",
       "json: unknown field \"known\""},
      {"a newer batch schema", R"({"schema":"tavrel.reservation-batch/v3","scope":")" + std::string(64, 'a') + "\"}\n",
       "reservation request schema mismatch"},
      {"no request", "", ""},
      {"a request over the cap", std::string(rv::BatchMaxRequestBytes + 1, ' ') + "{}\n",
       "reservation request exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Run(c.input, c.key);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

TEST_F(ReservationWorkerTest, ARepositoryTheClientDeletedAnswersTheTerminalRecord) {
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

  const clientview::View view = CommittedView();
  for (std::string_view schema : {rv::kSchemaV2, rv::kSchemaV3}) {
    for (bool storage : {false, true}) {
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

// A batch exchange the server must answer, through the client's shape check.
rv::BatchResponse ExpectBatch(const svntest::CommandResult& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto resp = rv::ParseBatchResponse(run.out);
  EXPECT_THAT(resp, IsOk()) << run.out.substr(0, 2000);
  return resp ? *resp : rv::BatchResponse{};
}

TEST_F(ReservationWorkerTest, BatchesPageThroughTheViewsActiveRepositoriesAndElideKnownVersions) {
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
      ASSERT_LT(page, 2);
      const rv::BatchResponse resp = ExpectBatch(Run(rv::Encode(req) + "\n"));
      EXPECT_EQ(resp.Repositories, inventory);
      auto results = rv::ApplyBatch(req, resp, kServerID, kClient, view.RealmID, cache);
      ASSERT_THAT(results, IsOk());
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
  const auto run = Run(rv::Encode(rv::BatchRequest{.Schema = std::string(rv::kBatchSchemaV2), .Scope = *other}) + "\n");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("reservation batch scope does not match the client view"));
}

TEST_F(ReservationWorkerTest, AnItemAboveOneChunkTravelsInChunksOrFailsALegacyBatch) {
  // A lock comment of 1.5 MiB makes the repository's result larger than
  // one chunk.
  std::string comment;
  while (comment.size() < (3u << 19)) comment += "a long passport comment line ";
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
  EXPECT_EQ(entry.Chunk->Offset, 0);
  EXPECT_GT(entry.Chunk->Total, rv::BatchChunkBytes);
  int fetched = 0;
  const rv::BatchChunkFetcher fetch = [&](const base::Context&,
                                          const rv::BatchRequest& more) -> base::Result<rv::BatchResponse> {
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
  EXPECT_EQ(assembled->Reservations->front().Comment, comment);

  // A chunk of a version that is no longer the current one.
  rv::BatchRequest stale = req;
  stale.Chunk = rv::BatchChunkRequest{docs_, std::string(64, '0'), rv::BatchChunkBytes};
  auto run = Run(rv::Encode(stale) + "\n");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("reservation chunk version is no longer current"));

  // The legacy batch cannot carry it at all.
  run = Run(rv::Encode(rv::BatchRequest{.Schema = std::string(rv::kBatchSchemaV1), .Scope = *scope}) + "\n");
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
  auto bad = test::Server({"configure", state_dir().string(), "--reservation-compat", "ancient"});
  ASSERT_THAT(bad, IsOk());
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_THAT(bad->err, HasSubstr("reservation compat \"ancient\" is invalid"));
}

}  // namespace
}  // namespace tavrel::server
