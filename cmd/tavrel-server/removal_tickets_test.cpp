// A realm's removal over real repositories with real commits: the code sent
// to the outbox and kept only as its hash, the request answered again from
// the journal, a wrong code that changes nothing and leaves the identifiers
// to the next code, the archives of every owned repository with their
// digests and sizes, and the deactivated realm that may still hear its lost
// answer again.
#include "cmd/tavrel-server/removal_tickets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/enrolment.hpp"
#include "cmd/tavrel-server/lifecycle.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/rules.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::IsOk;

using test::Answer;
using test::kClient;
using test::kOther;

constexpr char kRemovalMate[] = "2c4e6a8b-1d3f-4b5c-9e7a-0f2d4c6b8a10";

class RemovalTicketsTest : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    if (HasFatalFailure()) return;
    // kClient and kRemovalMate share a realm; kOther is in a realm of its own.
    auto reg = state_->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    realm_ = reg->FindClient(kClient)->RealmID;
    mate_ = test::MakeKey(tmp_.path(), "mate");
    ASSERT_THAT(state_->AddClient(kRemovalMate, mate_.public_line, realm_), IsOk());
    other_ = AddClientWithKey(kOther, "other");
    for (const auto& [name, owner] :
         {std::pair{"docs", kClient}, std::pair{"plans", kRemovalMate}, std::pair{"own", kOther}}) {
      auto repo = state_->CreateRepository(name, owner);
      ASSERT_THAT(repo, IsOk());
      ids_[name] = repo->RepoID;
    }
    test::CommitFolders(Served("docs"), 3);
    test::CommitFolders(Served("plans"), 2);
    ASSERT_THAT(state_->GrantRepository(kOther, "docs", "r", clock_->WallNow()), IsOk());
    kit_ = test::MakeKey(tmp_.path(), "kit");
    key_line_ = *NormalizeEd25519Key(kit_.public_line);
  }

  fs::path Served(const std::string& name) const { return state_->repositories_root() / name; }

  v1::Ticket At(std::string_view type, const std::string& op, const std::string& request, const std::string& payload) {
    auto t = v1::NewTicketRaw(op, request, type, kClient, payload, clock_->WallNow());
    EXPECT_THAT(t, IsOk());
    return t ? *t : v1::Ticket{};
  }
  v1::Ticket Request(const std::string& op, const std::string& request_id) {
    return At(v1::kRealmRemoveRequest, op, request_id,
              R"({"notification_email":"Owner@Example.org","erasure_requested":true,"recovery_public_key":")" +
                  key_line_ + R"("})");
  }
  v1::Ticket Confirm(const std::string& op, const std::string& request_id, const std::string& code) {
    return At(v1::kRealmRemoveConfirm, op, request_id, R"({"otp":")" + code + R"("})");
  }

  // The messages in the outbox, oldest first.
  std::vector<std::string> Outbox() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_->outbox_dir(), ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(*base::ReadFileLimited(f, 1 << 16));
    return out;
  }
  // Every byte the state folder keeps in its journal and removal records.
  std::string Kept() const {
    std::string all;
    for (const fs::path& dir : {state_->dir() / "journal", state_->dir() / "realm-removals"}) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file()) all += *base::ReadFileLimited(e.path(), 1 << 20);
      }
    }
    return all;
  }
  std::string ClientState(const std::string& id) {
    auto reg = state_->ReadRegistry();
    EXPECT_THAT(reg, IsOk());
    return reg->FindClient(id)->State;
  }
  // A begun removal: its operation and the code the outbox received.
  std::pair<std::string, std::string> Begun() {
    const std::string op = base::Uuid::NewRandom().String();
    const v1::Ticket t = Request(op, base::Uuid::NewRandom().String());
    EXPECT_EQ(Parse(t, Send(Line(t))).Status, "ok");
    const auto mail = Outbox();
    return {op, mail.empty() ? "" : OneTimeCodeIn(mail.back())};
  }
  // The refusal's code and message.
  std::string Refusal(const v1::Ticket& t, const Answer& a) {
    const v1::Result r = Parse(t, a);
    EXPECT_EQ(r.Status, "error") << a.out;
    return r.Error ? r.Error->Code + ": " + r.Error->Message : "";
  }

  std::string realm_;
  test::KeyPair mate_, other_, kit_;
  std::string key_line_;
  std::map<std::string, std::string> ids_;
};

// The request counts the realm, mails a code to the outbox and keeps only
// its hash; sent again it is answered from the journal and mails nothing.
TEST_F(RemovalTicketsTest, ARequestMailsACodeAndIsAnsweredAgainFromTheJournal) {
  const std::string op = base::Uuid::NewRandom().String();
  const v1::Ticket t = Request(op, base::Uuid::NewRandom().String());
  const Answer first = Send(Line(t));
  const v1::Result r = Parse(t, first);
  ASSERT_EQ(r.Status, "ok") << first.out;
  v1::RealmRemoveRequestResult res;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, res), IsOk());
  EXPECT_EQ(res.ActiveClientCount, 2);
  EXPECT_EQ(res.OwnedRepositoryCount, 2);
  EXPECT_EQ(res.ForeignGrantCount, 1);
  EXPECT_EQ(res.AdminContact, kRemovalAdminContact);
  EXPECT_EQ(res.ExpiresAt, base::FormatRFC3339Nano(clock_->WallNow() + kRemovalCodeLifetime));

  auto mail = Outbox();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_THAT(mail[0], HasSubstr("To: Owner@example.org\n"));
  EXPECT_THAT(mail[0], HasSubstr(std::string(kRemovalCodePurpose)));
  const std::string code = OneTimeCodeIn(mail[0]);
  EXPECT_TRUE(v1::rules::ValidRealmRemovalOTP(code)) << code;
  EXPECT_THAT(Kept(), Not(HasSubstr(code)));

  clock_->Advance(std::chrono::seconds(5));
  EXPECT_EQ(Send(Line(t)).out, first.out);
  EXPECT_EQ(Outbox().size(), 1u);
  // The same identifiers with another body are another ticket.
  v1::Ticket other = Request(op, t.RequestID);
  other.Payload = R"({"notification_email":"x@example.org","erasure_requested":false,"recovery_public_key":")" +
                  key_line_ + R"("})";
  EXPECT_THAT(Refusal(other, Send(Line(other))), HasSubstr("REQUEST_CONFLICT"));
}

// Refusals of a confirmation that change nothing; a wrong code is not
// journalled, so the right one follows under the same identifiers.
TEST_F(RemovalTicketsTest, AWrongCodeKeepsEverythingAndTheRightOneRemovesTheRealm) {
  const auto [op, code] = Begun();
  ASSERT_FALSE(code.empty());
  const std::string request = base::Uuid::NewRandom().String();
  const v1::Ticket wrong = Confirm(op, request, "AAAAAAAAAAAA");
  EXPECT_EQ(Refusal(wrong, Send(Line(wrong))), "REALM_REMOVE_CODE_INVALID: the one-time code does not match");
  EXPECT_EQ(Refusal(wrong, Send(Line(wrong))), "REALM_REMOVE_CODE_INVALID: the one-time code does not match");
  const v1::Ticket unknown = Confirm(base::Uuid::NewRandom().String(), request, code);
  EXPECT_THAT(Refusal(unknown, Send(Line(unknown))), HasSubstr("REALM_REMOVE_UNKNOWN"));
  EXPECT_TRUE(fs::exists(Served("docs")));
  EXPECT_TRUE(fs::exists(Served("plans")));
  EXPECT_EQ(ClientState(kClient), kClientActive);
  EXPECT_FALSE(fs::exists(state_->recovery_dir() / op));

  const v1::Ticket right = Confirm(op, request, code);
  const Answer done = Send(Line(right));
  const v1::Result r = Parse(right, done);
  ASSERT_EQ(r.Status, "ok") << done.out;
  v1::RealmRemoveConfirmResult res;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, res), IsOk());
  EXPECT_EQ(res.State, "completed");
  EXPECT_TRUE(res.ErasureRequested);
  EXPECT_EQ(res.ErasureMaxDays, kErasureMaxDays);
  EXPECT_EQ(res.Manifest.RealmID, realm_);
  EXPECT_EQ(res.Manifest.OperationID, op);
  EXPECT_EQ(v1::CheckRealmRecoveryManifest(res.Manifest), v1::ManifestProblem::kNone);
  EXPECT_THAT(Kept(), Not(HasSubstr(code)));

  // One archive for each repository the realm owned, served to the kit's
  // key with the digest and size the manifest gives, loading into a
  // repository with the same revisions.
  ASSERT_EQ(res.Manifest.Archives.size(), 2u);
  std::map<std::string, int64_t> youngest{{ids_["docs"], 3}, {ids_["plans"], 2}};
  for (const v1::RealmRecoveryArchive& a : res.Manifest.Archives) {
    SCOPED_TRACE(a.RepoID);
    ASSERT_TRUE(youngest.contains(a.RepoID));
    test::MemoryStreams io("get " + op + " " + a.ArchiveID + "\n");
    ASSERT_EQ(ServeRecovery(*state_, key_line_, io, clock_), 0) << io.err();
    EXPECT_EQ(static_cast<int64_t>(io.out().size()), a.Size);
    EXPECT_EQ(base::Sha256Hex(io.out()), a.SHA256);
    const fs::path back = tmp_ / ("back-" + a.RepoID);
    testing::WriteFile(tmp_ / "a.svndump", io.out());
    ASSERT_THAT(svntest::RunCommandOk({"svnadmin", "create", back.string()}), IsOk());
    ASSERT_THAT(
        svntest::RunCommandOk({"svnadmin", "load", "-q", "--file", (tmp_ / "a.svndump").string(), back.string()}),
        IsOk());
    EXPECT_EQ(test::SvnYoungest(back), youngest[a.RepoID]);
  }

  // The realm is gone: its repositories, its clients; the other realm keeps
  // its own repository and its client.
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  EXPECT_EQ(reg->FindRepository(ids_["docs"]), nullptr);
  EXPECT_EQ(reg->FindRepository(ids_["plans"]), nullptr);
  EXPECT_NE(reg->FindRepository(ids_["own"]), nullptr);
  EXPECT_FALSE(fs::exists(Served("docs")));
  EXPECT_FALSE(fs::exists(Served("plans")));
  EXPECT_EQ(ClientState(kClient), kClientDeactivated);
  EXPECT_EQ(ClientState(kRemovalMate), kClientDeactivated);
  EXPECT_EQ(ClientState(kOther), kClientActive);
  EXPECT_EQ(reg->FindClient(kOther)->FindGrant(ids_["docs"]), nullptr);

  // The deactivated client may hear its confirmation again, and nothing else.
  test::MemoryStreams again(Line(right));
  EXPECT_EQ(ServeDetachedControl(*state_, kClient, again), 0) << again.err();
  EXPECT_EQ(again.out(), done.out);
  const v1::Ticket retry = Confirm(op, request, "AAAAAAAAAAAA");
  test::MemoryStreams refused(Line(retry));
  EXPECT_EQ(ServeDetachedControl(*state_, kClient, refused), 1);
  EXPECT_THAT(refused.err(), HasSubstr(kDetachedClientRefusal));
}

// A realm without repositories keeps nothing: no archive and no recovery.
TEST_F(RemovalTicketsTest, ARealmWithoutRepositoriesKeepsNoArchive) {
  {
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    for (const char* name : {"docs", "plans"}) {
      ASSERT_THAT(state_->ApplyEffect({.Kind = "delete_repository", .ClientID = kClient, .RepoID = ids_[name]}),
                  IsOk());
    }
  }
  const auto [op, code] = Begun();
  const v1::Ticket t = Confirm(op, base::Uuid::NewRandom().String(), code);
  const v1::Result r = Parse(t, Send(Line(t)));
  ASSERT_EQ(r.Status, "ok");
  v1::RealmRemoveConfirmResult res;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, res), IsOk());
  EXPECT_TRUE(res.Manifest.Archives.empty());
  EXPECT_FALSE(fs::exists(state_->recovery_dir() / op));
  EXPECT_FALSE(RecoveryKeyAccepted(*state_, key_line_, clock_->WallNow()));
  EXPECT_EQ(ClientState(kClient), kClientDeactivated);
}

// Codes stop working after the request's lifetime and after five wrong ones.
TEST_F(RemovalTicketsTest, ACodeExpires) {
  struct Case {
    const char* what;
    std::function<void(const std::string& op)> spend;
  };
  const std::vector<Case> cases = {
      {"past its lifetime", [&](const std::string&) { clock_->Advance(kRemovalCodeLifetime); }},
      {"after five wrong codes",
       [&](const std::string& op) {
         for (int i = 0; i < kMaxRemovalCodeAttempts; ++i) {
           const v1::Ticket w = Confirm(op, base::Uuid::NewRandom().String(), "BBBBBBBBBBBB");
           EXPECT_THAT(Refusal(w, Send(Line(w))), HasSubstr("REALM_REMOVE_CODE_INVALID"));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [op, code] = Begun();
    c.spend(op);
    const v1::Ticket t = Confirm(op, base::Uuid::NewRandom().String(), code);
    EXPECT_THAT(Refusal(t, Send(Line(t))), HasSubstr("REALM_REMOVE_EXPIRED"));
    EXPECT_TRUE(fs::exists(Served("docs")));
    EXPECT_EQ(ClientState(kClient), kClientActive);
  }
}

// The fault setting stops a confirmation's change after its journal: the
// answer is lost, nothing is removed yet, and the ticket sent again gets the
// journalled answer and finishes the removal.
TEST_F(RemovalTicketsTest, AConfirmationLostToAFaultIsRepeatedAndFinished) {
  {
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    auto settings = state_->ReadSettings();
    ASSERT_THAT(settings, IsOk());
    settings->ControlFaults = {std::string(v1::kRealmRemoveConfirm)};
    ASSERT_THAT(state_->WriteSettings(*settings), IsOk());
  }
  const auto [op, code] = Begun();
  const v1::Ticket t = Confirm(op, base::Uuid::NewRandom().String(), code);
  const Answer lost = Send(Line(t));
  EXPECT_EQ(lost.code, 1);
  EXPECT_THAT(lost.err, HasSubstr("control fault"));
  EXPECT_TRUE(fs::exists(Served("docs")));
  EXPECT_EQ(ClientState(kClient), kClientActive);
  const Answer again = Send(Line(t));
  ASSERT_EQ(Parse(t, again).Status, "ok") << again.out;
  EXPECT_FALSE(fs::exists(Served("docs")));
  EXPECT_EQ(ClientState(kClient), kClientDeactivated);
  EXPECT_TRUE(fs::exists(state_->recovery_dir() / op / "manifest.json"));
}

// A notification address that is not one is refused before any code is made.
TEST_F(RemovalTicketsTest, RequestRefusals) {
  const std::string op = base::Uuid::NewRandom().String();
  v1::Ticket bad = Request(op, base::Uuid::NewRandom().String());
  bad.Payload = R"({"notification_email":"not an address","erasure_requested":false,"recovery_public_key":")" +
                key_line_ + R"("})";
  EXPECT_THAT(Refusal(bad, Send(Line(bad))), HasSubstr("proto.invalid_payload"));
  EXPECT_TRUE(Outbox().empty());
}

}  // namespace
}  // namespace tavrel::server
