/*
 * Drives the server's control channel with one-line JSON tickets and checks the answer line, the
 * exit code and what is left on disk and in the registry. A ticket is built, sent through the
 * fixture and parsed back, and then the state is read to confirm the effect. The idea running
 * through the tests is the journal: an answer is stored under the ticket's operation and request
 * identifiers, so a resend gets the stored bytes and an interrupted change is completed. Time
 * comes from the fixture's clock, which tests move by hand. The repository URL test is a plain
 * table test without server state.
 */
#include "cmd/tavrel-server/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <limits>

#include "cmd/tavrel-server/accounts.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::IsOk;

using test::kReached;

using test::Answer;
using test::kClient;
using test::kOther;
using test::SvnUUID;

// Each test starts with one hosted repository, "docs", owned by kClient. Counts of repositories
// further down include it, so one means that nothing was added and two means that one was.
class ControlTest : public test::ControlFixture {
 protected:
  // The base SetUp must run first, because state_ is used right after it. A failed assertion here
  // keeps the test body from running, so tests can rely on repo_id_ being set.
  void SetUp() override {
    ControlFixture::SetUp();
    auto repo = state_->CreateRepository("docs", kClient);
    ASSERT_THAT(repo, IsOk());
    repo_id_ = repo->RepoID;
  }

  // Uses EXPECT and falls back to an empty list, since a fatal assertion cannot be used in a
  // function that returns a value. A failed read thus marks the test as failed without
  // dereferencing a missing registry.
  std::vector<RepositoryRecord> Repositories() {
    auto reg = state_->ReadRegistry();
    EXPECT_THAT(reg, IsOk());
    return reg ? reg->Repositories : std::vector<RepositoryRecord>{};
  }

  std::string repo_id_;
};

TEST_F(ControlTest, APairingTokenIsFreshPerRequestAndTheSameForAResend) {
  const auto t = Ticket(v1::kMobilePairing, v1::EmptyPayload{});
  const Answer first = Send(Line(t));
  const v1::Result r = Parse(t, first);
  ASSERT_EQ(r.Status, "ok") << first.out;
  v1::MobilePairingResult rec;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, rec), IsOk());
  // 32 random bytes, unpadded base64url.
  EXPECT_EQ(rec.Token.size(), 43u);
  // 32 bytes are 256 bits; at 6 bits a character, 42 characters hold 252 and a 43rd carries the
  // last 4. The padding sign is absent from this alphabet, so a padded token would fail here as
  // well.
  EXPECT_EQ(rec.Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Exact equality is possible because the clock stands still until the test advances it.
  EXPECT_EQ(rec.ExpiresAt, base::FormatRFC3339(clock_->WallNow() + std::chrono::minutes(10)));

  // The answer was lost: the same request later gets the same token.
  clock_->Advance(std::chrono::minutes(3));
  // Both identifiers are kept and only the creation time moves. Comparing the whole output also
  // covers the expiry: it stays at the first deadline, now seven minutes away, and is not extended
  // to ten again.
  auto resent = t;
  resent.CreatedAt = base::FormatRFC3339Nano(clock_->WallNow());
  EXPECT_EQ(Send(Line(resent)).out, first.out);

  const auto other = Ticket(v1::kMobilePairing, v1::EmptyPayload{});
  const v1::Result next = Parse(other, Send(Line(other)));
  ASSERT_EQ(next.Status, "ok");
  v1::MobilePairingResult second;
  ASSERT_THAT(v1::DecodeResultPayload(next.Result, second), IsOk());
  EXPECT_NE(second.Token, rec.Token);
  // The clock is three minutes further on, so this token expires thirteen minutes after the start
  // of the test: the lifetime runs from the request that made the token.
  EXPECT_EQ(second.ExpiresAt, base::FormatRFC3339(clock_->WallNow() + std::chrono::minutes(10)));
}

TEST_F(ControlTest, DeleteRepositoryRemovesItAndAResendGetsTheSameBytes) {
  const auto t = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  const Answer first = Send(Line(t));
  const v1::Result r = Parse(t, first);
  ASSERT_EQ(r.Status, "ok") << first.out;
  v1::DeleteRepositoryResult rec;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, rec), IsOk());
  EXPECT_EQ(rec.RepoID, repo_id_);
  // The folder and the registry entry are separate records of the repository, so both are checked;
  // removing just one would leave them disagreeing.
  EXPECT_FALSE(fs::exists(state_->repositories_root() / "docs"));
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  EXPECT_EQ(reg->FindRepository(repo_id_), nullptr);

  // Later, the same ticket again (the answer was lost): the first answer,
  // byte for byte, although the repository is gone and time has passed.
  clock_->Advance(std::chrono::minutes(5));
  // The ticket goes out unchanged, with a creation time that is now five minutes old. Age alone
  // must not turn a resend into a refusal.
  const Answer again = Send(Line(t));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, first.out);

  // A resend differs only in its creation time: still the same request.
  auto resent = t;
  resent.CreatedAt = base::FormatRFC3339Nano(clock_->WallNow());
  EXPECT_EQ(Send(Line(resent)).out, first.out);

  // A new operation for the same repository finds nothing to delete.
  const auto later = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  // New identifiers match no stored answer, so this deletion is judged against the present
  // registry and fails. That shows the earlier successes came from the journal and not from
  // deletion being a no-op on a missing repository.
  const v1::Result gone = Parse(later, Send(Line(later)));
  ASSERT_EQ(gone.Status, "error");
  EXPECT_EQ(gone.Error->Code, "REPO-2024");
  EXPECT_EQ(gone.Error->Message, "repo.delete_failed");
}

TEST_F(ControlTest, SameIdentifiersWithAnotherBodyGetAnErrorAndTheFirstAnswerStays) {
  const auto t = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  const Answer first = Send(Line(t));
  ASSERT_EQ(Parse(t, first).Status, "ok");

  // The altered payload names a repository that exists, so its survival further down tells whether
  // the conflicting ticket had an effect.
  auto other_repo = state_->CreateRepository("other");
  ASSERT_THAT(other_repo, IsOk());
  auto changed_payload = t;
  // The payload is replaced as raw text, which leaves the operation and request identifiers as
  // they were. Only the body differs from the ticket already answered.
  changed_payload.Payload = "{\"repo_id\":\"" + other_repo->RepoID + "\"}";
  auto changed_type = t;
  changed_type.Type = v1::kClientDeactivate;
  changed_type.Payload = "{}";
  for (const auto& changed : {changed_payload, changed_type}) {
    const v1::Result r = Parse(changed, Send(Line(changed)));
    ASSERT_EQ(r.Status, "error");
    EXPECT_EQ(r.Error->Code, kRequestConflictCode);
    EXPECT_EQ(r.Error->Message, "operation and request identifiers belong to another ticket");
  }
  // Nothing of the conflicting tickets happened.
  EXPECT_TRUE(fs::exists(state_->repositories_root() / "other"));
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  // The folder check above covers the changed payload; this one covers the changed type, which
  // would have deactivated the client had it been carried out.
  EXPECT_EQ(reg->FindClient(kClient)->State, "active");
  // The conflict errors must not replace the stored answer, so the original ticket is sent once
  // more after them.
  EXPECT_EQ(Send(Line(t)).out, first.out);
}

TEST_F(ControlTest, ClientDeactivateReportsTheRevisionAndTheClientIsToldItWasDetached) {
  // Read before the ticket is sent, as the test needs the old revision to show that deactivation
  // raises it by exactly one.
  auto before = state_->ReadRegistry();
  ASSERT_THAT(before, IsOk());
  auto config = std::make_shared<const ServerConfig>(ServerConfig{.state = *state_});
  // Built once and asked again after the deactivation, so the later questions go to the same check
  // object and not to one made from the new state.
  const auto check = MakeKeyCheck(config);
  ASSERT_TRUE(check("_tavrel-client", key_.public_line));

  const auto t = Ticket(v1::kClientDeactivate, v1::EmptyPayload{});
  const Answer first = Send(Line(t));
  const v1::Result r = Parse(t, first);
  ASSERT_EQ(r.Status, "ok");
  v1::ClientDeactivateResult rec;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, rec), IsOk());
  EXPECT_EQ(rec.ServiceRevision, before->ServiceRevision + 1);
  auto after = state_->ReadRegistry();
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->ServiceRevision, rec.ServiceRevision);
  EXPECT_EQ(after->FindClient(kClient)->State, "deactivated");

  // The data account no longer lets the key in; the client account does,
  // only to tell it that it was detached, whatever it runs.
  EXPECT_FALSE(check("_tavrel-data", key_.public_line));
  EXPECT_TRUE(check("_tavrel-client", key_.public_line));
  const std::string svn_request = "( 2 ( edit-pipeline ) 26:svn+ssh://localhost/docs ) ";
  // A half match: the operation identifier of the deactivation with a different request
  // identifier. It must not pass for a resend, so it stands among the refused commands below.
  auto again = Ticket(v1::kClientDeactivate, v1::EmptyPayload{});
  again.OperationID = t.OperationID;
  // Pairs of command and standard input. They mix valid tickets, a half-matching one, malformed
  // text and other protocols, and the loop expects one identical refusal for them, so the reply
  // must not depend on what a detached client sends.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"tavrel control-v1", Line(Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_}))},
      {"tavrel control-v1", Line(Ticket(v1::kClientDeactivate, v1::EmptyPayload{}))},
      {"tavrel control-v1", Line(again)},
      {"tavrel control-v1", "not a ticket\n"},
      {"tavrel reservation-v1", R"({"schema":"tavrel.reservation/v2","repo_id":""})"
                                "\n"},
      {"svnserve -t", svn_request},
      {"tavrel-proof/v1", ""},
  };
  for (const auto& [command, input] : commands) {
    SCOPED_TRACE(command + ": " + input);
    test::MemoryStreams io(input);
    const int code = MakeExecHandler(config)(base::Context::Background(),
                                             {{"_tavrel-client", key_.public_line, "test"}, command}, io);
    EXPECT_EQ(code, 1);
    // Standard output stays empty, so the caller cannot take the refusal for a control result. The
    // reason goes to standard error only.
    EXPECT_EQ(io.out(), "");
    EXPECT_EQ(io.err(), "proof does not match one live staged or active client\n");
  }
  // Its own deactivation sent again, as after a lost answer, gets that
  // answer: the installation finishes its detachment.
  {
    // Here both identifiers and the body match the journalled deactivation, which is the one
    // exchange a detached client is still granted.
    test::MemoryStreams io(Line(t));
    EXPECT_EQ(MakeExecHandler(config)(base::Context::Background(),
                                      {{"_tavrel-client", key_.public_line, "test"}, "tavrel control-v1"}, io),
              0)
        << io.err();
    EXPECT_EQ(io.out(), first.out);
  }
  EXPECT_TRUE(fs::exists(state_->repositories_root() / "docs"));
  // The data account's session is refused as any inactive key's.
  test::MemoryStreams io(Line(t));
  EXPECT_EQ(MakeExecHandler(config)(base::Context::Background(),
                                    {{"_tavrel-data", key_.public_line, "test"}, "svnserve -t"}, io),
            1);
  EXPECT_THAT(io.err(), HasSubstr("client key is not active"));
  // Nothing it sent was taken: the one journalled ticket is the deactivation.
  size_t journalled = 0;
  // Adds 1 for a regular file and 0 for anything else directly inside the journal folder. The
  // client check comes before journalling, so the refused tickets must not have raised the count.
  for (const auto& e : fs::directory_iterator(state_->dir() / "journal")) journalled += e.is_regular_file();
  EXPECT_EQ(journalled, 1u);
}

TEST_F(ControlTest, AnInterruptedChangeIsFinishedWhenTheTicketComesBack) {
  // As after a crash between the journal and the removal: the answer is on
  // disk, the repository still there.
  const auto t = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  // Deliberately unlike a real deletion result. Getting exactly these bytes back proves that the
  // answer was read from the journal and not composed anew.
  const std::string bytes = "{\"journalled\":true}\n";
  // The inner braces are the pending effect: its kind and the repository it applies to. A stored
  // effect with a kind tells the server that the change may not have been made, so it has to carry
  // it out before sending the stored answer.
  ASSERT_THAT(
      state_->WriteJournal(
          {t.OperationID, t.RequestID, t.Type, t.ClientID, t.Payload, bytes, {"delete_repository", "", repo_id_, 0}}),
      IsOk());
  // Makes sure that writing the journal entry did not itself delete anything; otherwise the check
  // after the resend would prove nothing.
  ASSERT_TRUE(fs::exists(state_->repositories_root() / "docs"));
  const Answer a = Send(Line(t));
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, bytes);
  EXPECT_FALSE(fs::exists(state_->repositories_root() / "docs"));
}

// These tickets have usable identifiers and a known type, so the server can address an answer to
// them: exit code 0 territory with an error result, unlike the tickets of the next test, which end
// with exit code 1.
TEST_F(ControlTest, RefusalsAreErrorResultsWithTheirCodes) {
  struct Case {
    std::string name;
    v1::Ticket ticket;
    std::string code, message;
  };
  auto other_client = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  other_client.ClientID = kOther;
  auto bad_payload = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  // "docs" is the name of an existing repository, but the payload takes an identifier. A name must
  // be refused as invalid and not looked up.
  bad_payload.Payload = "{\"repo_id\":\"docs\"}";
  auto extra_key = Ticket(v1::kClientDeactivate, v1::EmptyPayload{});
  // An unknown key is refused and not ignored, so a client cannot believe that an option it sent
  // was honoured.
  extra_key.Payload = "{\"force\":true}";
  // Supplies a well-formed key for the recovery case, so that the ticket passes the payload checks
  // and fails because of the repository.
  const auto kit = test::MakeKey(tmp_.path(), "kit");
  auto bad_time = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  bad_time.CreatedAt = "yesterday";
  auto bad_schema = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  bad_schema.Schema = "tavrel.control/v2";
  const std::vector<Case> cases = {
      {"another client", other_client, "AUTH-4102", "auth.failed"},
      {"invalid creation time", bad_time, "PROTO-0001", "proto.invalid_envelope"},
      {"other schema", bad_schema, "PROTO-0001", "proto.invalid_envelope"},
      {"invalid payload", bad_payload, "PROTO-0001", "proto.invalid_payload"},
      {"unknown payload key", extra_key, "PROTO-0001", "proto.invalid_payload"},
      {"unknown repository",
       Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{base::Uuid::NewRandom().String()}), "REPO-2024",
       "repo.delete_failed"},
      {"recovery of a repository neither hosted nor kept",
       Ticket(v1::kPrepareRepositoryRecovery,
              v1::PrepareRepositoryRecoveryPayload{base::Uuid::NewRandom().String(),
                                                   *NormalizeEd25519Key(kit.public_line)}),
       "RECOVERY-0001", "recovery.unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Send(Line(c.ticket));
    const v1::Result r = Parse(c.ticket, a);
    ASSERT_EQ(r.Status, "error") << a.out;
    EXPECT_EQ(r.Error->Code, c.code);
    EXPECT_EQ(r.Error->Message, c.message);
    // Refusals are answers too: a resend gets the same bytes.
    EXPECT_EQ(Send(Line(c.ticket)).out, a.out);
  }
  // Several of the refused deletions named this very repository, and one refused ticket was a
  // deactivation. Both the folder and the client must therefore be unchanged.
  EXPECT_TRUE(fs::exists(state_->repositories_root() / "docs"));
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  EXPECT_EQ(reg->FindClient(kClient)->State, "active");
}

TEST_F(ControlTest, TicketsThatCannotBeAnsweredExitWithAMessage) {
  auto t = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  auto bad_id = t;
  bad_id.OperationID = "not-a-uuid";
  auto bad_type = t;
  bad_type.Type = "DROP_EVERYTHING";
  struct Case {
    std::string name, input, error;
  };
  // The extra key is inserted right after the opening brace, so the line stays well-formed JSON
  // and only the unknown key can be the cause. The bad identifier and bad type are edited in after
  // the ticket was built.
  const std::vector<Case> cases = {
      {"nothing", "", "control ticket is missing"},
      {"blank line", "  \n", "control ticket is missing"},
      {"not JSON", "hello\n", "invalid control ticket"},
      {"unknown envelope key", Line(t).insert(1, "\"extra\":1,"), "invalid control ticket"},
      {"bad identifier", Line(bad_id), "invalid control ticket: operation_id must be UUID"},
      {"unknown type", Line(bad_type), "invalid control ticket: unsupported ticket type \"DROP_EVERYTHING\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Send(c.input);
    EXPECT_EQ(a.code, 1);
    // No result line is written at all; the message on standard error is the only explanation.
    EXPECT_EQ(a.out, "");
    EXPECT_THAT(a.err, HasSubstr(c.error));
  }
  EXPECT_TRUE(fs::exists(state_->repositories_root() / "docs"));
}

TEST_F(ControlTest, TheByteLimitCountsTheLineFeed) {
  const auto t = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  // Blanks inside the object keep the ticket valid at any length.
  const auto padded = [&](size_t with_newline) {
    std::string line = Line(t);
    line.insert(1, with_newline - line.size(), ' ');
    return line;
  };
  // A line exactly as long as the limit is still accepted; the loop below then adds a single byte
  // to it.
  const Answer at_limit = Send(padded(v1::DefaultMessageBytes));
  EXPECT_EQ(Parse(t, at_limit).Status, "ok") << at_limit.err;

  // The second input is 3 MiB without any line feed, so the limit has to take effect by counting
  // bytes and cannot wait for the end of a line.
  for (const std::string& input : {padded(v1::DefaultMessageBytes + 1), std::string(3 << 20, 'x')}) {
    const Answer a = Send(input);
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "control ticket exceeds limit\n");
  }
}

TEST_F(ControlTest, StoragePreflightComparesTheContentWithTheFreeSpaceOfTheRepositoriesRoot) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(state_->repositories_root().c_str(), &vfs), 0);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the product is
  // in bytes. Using f_bfree would include blocks reserved for root.
  const auto free_now = static_cast<int64_t>(vfs.f_bavail * vfs.f_frsize);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

  struct Case {
    int64_t content;
    bool fits;
    int64_t required;
  };
  // The requirement is the content plus a fixed overhead, so even empty content needs space. In
  // the last case a plain sum would pass the largest int64_t and turn negative, which would look
  // as if it fitted.
  const std::vector<Case> cases = {
      {0, true, kRepositoryOverheadBytes},
      {123456, true, 123456 + kRepositoryOverheadBytes},
      // No file system has this much; the sum saturates instead of wrapping.
      {kMax - 10, false, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto t = Ticket(v1::kStoragePreflight, v1::StoragePreflightPayload{c.content, 3});
    const Answer a = Send(Line(t));
    const v1::Result r = Parse(t, a);
    if (c.fits) {
      ASSERT_EQ(r.Status, "ok") << a.out;
      // Looks at the raw result text, because decoding into a struct need not reveal a key that
      // should be absent. The preflight only compares numbers and promises no reservation.
      EXPECT_THAT(r.Result, Not(HasSubstr("reservation_expires_at")));
      v1::StoragePreflightResult res;
      ASSERT_THAT(v1::DecodeResultPayload(r.Result, res), IsOk());
      EXPECT_EQ(res.RequiredBytes, c.required);
      // Other writers on this machine move the free space a little.
      EXPECT_NEAR(static_cast<double>(res.AvailableBytes), static_cast<double>(free_now), 512.0 * (1 << 20));
    } else {
      ASSERT_EQ(r.Status, "error") << a.out;
      EXPECT_EQ(r.Error->Code, kStorageUnavailableCode);
      // Details hold text, so the expected number is converted to a string before comparing.
      EXPECT_EQ(r.Error->Details.at("required_bytes"), std::to_string(c.required));
      // The free space cannot be known in advance, so the reported figure is read back and used to
      // rebuild the message. This checks that the details and the message agree with each other.
      const int64_t available = std::stoll(r.Error->Details.at("available_bytes"));
      EXPECT_EQ(r.Error->Message, base::Sprintf("%d bytes are required and %d are available", c.required, available));
    }
  }
}

TEST_F(ControlTest, CreateRepositoryMakesItOnceAndAResendGetsTheSameBytes) {
  const auto t = Ticket(v1::kCreateRepository, v1::CreateRepositoryPayload{"photos"});
  // Creation goes through SendFrom, because the result contains a URL whose host is the address
  // the client reached.
  const Answer first = SendFrom(kReached, Line(t));
  const v1::Result r = Parse(t, first);
  ASSERT_EQ(r.Status, "ok") << first.out << first.err;
  v1::CreateRepositoryResult res;
  ASSERT_THAT(v1::DecodeResultPayload(r.Result, res), IsOk());
  EXPECT_THAT(v1::CanonicalUUID("repo_id", res.RepoID), IsOk());
  EXPECT_EQ(res.RepoURL, "svn+ssh://_tavrel-client@127.0.0.1/photos");
  const fs::path repo = state_->repositories_root() / "photos";
  // The identifier in the answer must also be the repository's own Subversion UUID. The completion
  // of interrupted creations relies on this to recognise a folder.
  EXPECT_EQ(SvnUUID(repo), res.RepoID);
  const auto after_first = Repositories();
  // "docs" from SetUp plus the new one, which is expected at the end of the list.
  ASSERT_EQ(after_first.size(), 2u);
  EXPECT_EQ(after_first.back().RepoID, res.RepoID);
  EXPECT_EQ(after_first.back().Name, "photos");
  // The change is made: the journal keeps only the answer.
  auto journalled = state_->ReadJournal(t.OperationID, t.RequestID);
  ASSERT_THAT(journalled, IsOk());
  ASSERT_TRUE(journalled->has_value());
  // An empty kind means that no change is pending. If the effect stayed in the entry, a late
  // resend could create the repository again after it had been deleted.
  EXPECT_EQ((*journalled)->Effect.Kind, "");
  EXPECT_EQ((*journalled)->ResultBytes, first.out);

  // The installation resends after a lost answer: same identifiers, a new
  // creation time, and this time through another address of the server.
  testing::WriteFile(repo / "marker", "first creation\n");
  clock_->Advance(std::chrono::minutes(2));
  auto resent = t;
  resent.CreatedAt = base::FormatRFC3339Nano(clock_->WallNow());
  // An answer composed now would name [::1] as the host. Equal bytes therefore prove that the
  // stored answer was sent, with the address of the first request.
  const Answer again = SendFrom("[::1]:22", Line(resent));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  // The marker would be gone if the resend had made the repository afresh.
  EXPECT_EQ(testing::ReadFile(repo / "marker"), "first creation\n");
  EXPECT_EQ(Repositories().size(), after_first.size());

  // Deleted later, the repository does not come back with a stale resend.
  const auto del = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{res.RepoID});
  ASSERT_EQ(Parse(del, Send(Line(del))).Status, "ok");
  EXPECT_EQ(SendFrom(kReached, Line(resent)).out, first.out);
  EXPECT_FALSE(fs::exists(repo));
  // Only "docs" is left, so the stale resend restored neither the folder nor the registry entry.
  EXPECT_EQ(Repositories().size(), 1u);
}

TEST_F(ControlTest, CreateRepositoryRefusesBadAndTakenNames) {
  // A folder without a registry entry. Looking only at the registry would find the name free, so
  // the creation has to look at the disk too.
  ASSERT_THAT(base::MakeDirs(state_->repositories_root() / "stray", 0700), IsOk());
  // detail is a part of the text expected under the "detail" key; where it is empty, that key is
  // not looked at.
  struct Case {
    std::string name, code, message, detail;
  };
  const std::vector<Case> cases = {
      {"../etc", "PROTO-0001", "proto.invalid_payload", "repository name \"../etc\" is invalid"},
      {".hidden", "PROTO-0001", "proto.invalid_payload", "repository name \".hidden\" is invalid"},
      {std::string(65, 'a'), "PROTO-0001", "proto.invalid_payload", "is invalid"},
      {"  ", "PROTO-0001", "proto.invalid_payload", "CREATE_REPOSITORY payload.name is required"},
      {"docs", "REPOSITORY_EXISTS", "repository \"docs\" already exists", ""},
      // A folder nobody registered is not taken over either.
      {"stray", "REPOSITORY_EXISTS", "repository \"stray\" already exists", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built valid, as the client's own checks would refuse some of these.
    auto t = Ticket(v1::kCreateRepository, v1::CreateRepositoryPayload{"x"});
    auto payload = v1::Marshal(v1::CreateRepositoryPayload{c.name});
    ASSERT_THAT(payload, IsOk());
    t.Payload = *payload;
    const Answer a = SendFrom(kReached, Line(t));
    const v1::Result r = Parse(t, a);
    ASSERT_EQ(r.Status, "error") << a.out;
    EXPECT_EQ(r.Error->Code, c.code);
    EXPECT_EQ(r.Error->Message, c.message);
    if (!c.detail.empty()) {
      EXPECT_THAT(r.Error->Details.at("detail"), HasSubstr(c.detail));
    }
  }
  EXPECT_EQ(Repositories().size(), 1u);

  // Without the address the client reached there is no URL to answer: no
  // answer, nothing journalled, so the same ticket succeeds once it is known.
  const auto t = Ticket(v1::kCreateRepository, v1::CreateRepositoryPayload{"photos"});
  // Send gives no reached address here, unlike SendFrom.
  const Answer lost = Send(Line(t));
  EXPECT_EQ(lost.code, 1);
  EXPECT_EQ(lost.out, "");
  EXPECT_THAT(lost.err, HasSubstr("the address the client reached"));
  EXPECT_FALSE(fs::exists(state_->repositories_root() / "photos"));
  // The same identifiers are used on purpose: had the failed attempt been journalled, this would
  // return or conflict with that entry instead of creating the repository.
  EXPECT_EQ(Parse(t, SendFrom(kReached, Line(t))).Status, "ok");
}

TEST_F(ControlTest, AnInterruptedCreationIsFinishedWithTheJournalledIdentifier) {
  // What the crash left under the repository's name: no folder, a folder carrying the journalled
  // identifier, or a folder carrying some other one.
  enum class Left { kNothing, kUnregisteredFolder, kForeignFolder };
  struct Case {
    std::string what;
    Left left;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"crash before the creation", Left::kNothing, true},
      {"crash after the rename, before the registry", Left::kUnregisteredFolder, true},
      {"another repository took the folder", Left::kForeignFolder, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives album0, album1 and album2, so that no case meets the folder of an earlier one.
    const std::string name = "album" + std::to_string(n++);
    // Chosen before the creation and stored in the journal, since the answer already names it.
    // Finishing the work must use this identifier; a new one would contradict the stored answer.
    const std::string repo_id = base::Uuid::NewRandom().String();
    const fs::path folder = state_->repositories_root() / name;
    if (c.left != Left::kNothing) {
      ASSERT_THAT(svntest::RunCommandOk({"svnadmin", "create", folder.string()}), IsOk());
      // svnadmin create assigns a random UUID. Overwriting it with the journalled one makes the
      // folder recognisable as the interrupted creation's own; the foreign folder keeps its random
      // one.
      if (c.left == Left::kUnregisteredFolder) {
        ASSERT_THAT(svntest::RunCommandOk({"svnadmin", "setuuid", folder.string(), repo_id}), IsOk());
      }
      testing::WriteFile(folder / "marker", "left behind\n");
    }
    const auto t = Ticket(v1::kCreateRepository, v1::CreateRepositoryPayload{name});
    const std::string bytes = "{\"journalled\":\"" + name + "\"}\n";
    // The effect also carries the name, as finishing a creation needs both the identifier and the
    // folder to use.
    ASSERT_THAT(state_->WriteJournal({t.OperationID,
                                      t.RequestID,
                                      t.Type,
                                      t.ClientID,
                                      t.Payload,
                                      bytes,
                                      {"create_repository", "", repo_id, 0, name}}),
                IsOk());

    const Answer a = SendFrom(kReached, Line(t));
    auto reg = state_->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    if (c.finished) {
      EXPECT_EQ(a.code, 0) << a.err;
      EXPECT_EQ(a.out, bytes);
      ASSERT_NE(reg->FindRepository(repo_id), nullptr);
      EXPECT_EQ(reg->FindRepository(repo_id)->Name, name);
      EXPECT_EQ(SvnUUID(folder), repo_id);
      if (c.left == Left::kUnregisteredFolder) {
        // The folder was adopted as it stood and only registered; creating it again would have
        // lost the marker.
        EXPECT_EQ(testing::ReadFile(folder / "marker"), "left behind\n");
      }
    } else {
      // The journalled answer would name a repository that is not there:
      // it is not sent, and the other repository is left alone.
      EXPECT_EQ(a.code, 1);
      EXPECT_EQ(a.out, "");
      EXPECT_THAT(a.err, HasSubstr("repository \"" + name + "\" already exists"));
      // Looked up by identifier and by name, so that neither a false entry for the journalled
      // repository nor one for the foreign folder goes unnoticed.
      EXPECT_EQ(reg->FindRepository(repo_id), nullptr);
      EXPECT_EQ(reg->FindRepositoryByName(name), nullptr);
      EXPECT_EQ(testing::ReadFile(folder / "marker"), "left behind\n");
    }
  }
  // Nothing half-made is left under the served root.
  for (const auto& e : fs::directory_iterator(state_->repositories_root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(ControlTest, InitialCommitIsAcknowledgedUpToTheYoungestRevision) {
  const std::string url = "file://" + (state_->repositories_root() / "docs").string();
  // One svn mkdir with two URLs makes a single commit, so the youngest revision becomes 1 with two
  // paths. The cases below count from that.
  ASSERT_THAT(svntest::RunCommandOk({"svn", "mkdir", "-q", "-m", "import", url + "/a", url + "/b"}), IsOk());
  const std::string unknown = base::Uuid::NewRandom().String();
  struct Case {
    std::string what;
    v1::InitialCommitPayload payload;
    std::string code, message;  // empty code: acknowledged
  };
  // An import without files is reported as revision 0 with 0 paths and is accepted even though the
  // repository is at revision 1. Revision 0 with 3 paths contradicts itself, as revision 0 of a
  // repository is empty.
  const std::vector<Case> cases = {
      {"an empty import", {repo_id_, 0, 0}, "", ""},
      {"the import", {repo_id_, 1, 2}, "", ""},
      {"a revision the repository lacks",
       {repo_id_, 2, 2},
       "REVISION_NOT_FOUND",
       "revision 2 is above the youngest revision 1 of " + repo_id_},
      {"a repository not hosted",
       {unknown, 1, 2},
       "REPOSITORY_NOT_FOUND",
       "repository " + unknown + " is not hosted here"},
      {"an identifier that is no UUID", {"docs", 1, 2}, "PROTO-0001", "proto.invalid_payload"},
      {"revision zero with paths", {repo_id_, 0, 3}, "PROTO-0001", "proto.invalid_payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built with a valid payload and then overwritten as text, so that the contradictory and
    // malformed payloads reach the server's own checks.
    auto t = Ticket(v1::kInitialCommit, v1::InitialCommitPayload{repo_id_, 0, 0});
    t.Payload = base::Sprintf("{\"repo_id\":\"%s\",\"revision\":%d,\"paths\":%d}", c.payload.RepoID, c.payload.Revision,
                              c.payload.Paths);
    const Answer a = Send(Line(t));
    const v1::Result r = Parse(t, a);
    if (c.code.empty()) {
      ASSERT_EQ(r.Status, "ok") << a.out;
      v1::InitialCommitResult res;
      ASSERT_THAT(v1::DecodeResultPayload(r.Result, res), IsOk());
      EXPECT_TRUE(res.Acknowledged);
    } else {
      ASSERT_EQ(r.Status, "error") << a.out;
      EXPECT_EQ(r.Error->Code, c.code);
      EXPECT_EQ(r.Error->Message, c.message);
    }
  }
}

TEST(RepositoryURL, TheHostIsWhereTheClientReachedTheServer) {
  struct Case {
    std::string address, url;
  };
  // The port is dropped and IPv6 hosts keep their brackets. An IPv4 address mapped into IPv6 is
  // written as plain IPv4, and the percent sign before a zone becomes %25, since a bare one would
  // start an escape in a URL. Input that yields no host and port gives an empty string, which
  // callers must treat as no URL.
  const std::vector<Case> cases = {
      {"127.0.0.1:2222", "svn+ssh://_tavrel-client@127.0.0.1/docs"},
      {"192.168.1.20:22", "svn+ssh://_tavrel-client@192.168.1.20/docs"},
      {"[::1]:2222", "svn+ssh://_tavrel-client@[::1]/docs"},
      {"[fd00::7]:22", "svn+ssh://_tavrel-client@[fd00::7]/docs"},
      {"[::ffff:10.0.0.5]:22", "svn+ssh://_tavrel-client@10.0.0.5/docs"},
      {"[fe80::1%eth0]:22", "svn+ssh://_tavrel-client@[fe80::1%25eth0]/docs"},
      {"", ""},
      {":22", ""},
      {"[]:22", ""},
      {"localhost", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RepositoryURL(c.address, "docs"), c.url) << c.address;
}

TEST_F(ControlTest, OnlyTheOwnerOrAWriterOfAnUnownedRepositoryDeletesIt) {
  const auto bob = test::MakeKey(tmp_.path(), "bob");
  // Bob is a second active client with a key of his own, so the refusals below come from his
  // rights and not from an unknown client.
  ASSERT_THAT(state_->AddClient(kOther, bob.public_line), IsOk());
  auto unowned = state_->CreateRepository("shared");
  ASSERT_THAT(unowned, IsOk());
  const auto grant = [&](const std::string& repo, const std::string& access) {
    ASSERT_THAT(state_->GrantRepository(kOther, repo, access, clock_->WallNow()), IsOk());
  };
  // Bob's tickets, one new operation each.
  const auto ask = [&](std::string_view type, const auto& payload) {
    auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), type, kOther, payload,
                           clock_->WallNow());
    EXPECT_THAT(t, IsOk());
    test::MemoryStreams io(Line(*t));
    EXPECT_EQ(ServeControl(*state_, kOther, io, clock_), 0) << io.err();
    return Parse(*t, Answer{0, io.out(), io.err()});
  };
  const auto del = [&](const std::string& id) { return ask(v1::kDeleteRepository, v1::DeleteRepositoryPayload{id}); };
  // Without a grant Bob gets the same code as for a repository that does not exist, so the reply
  // does not tell him that it does. With a grant he knows of it already, and the code can say that
  // deletion is forbidden.
  const std::string not_hosted = "REPO-2024", forbidden = "REPO-2011";
  struct Case {
    std::string what, repo_id, access;  // access: Bob's grant before the ticket, if any
    std::string code;                   // empty: deleted
  };
  // The order matters: grants persist from case to case, so for each repository the ungranted case
  // comes first, then r, then rw. The last case deletes "shared" and must stay at the end of its
  // group.
  const std::vector<Case> cases = {
      {"another's repository, not granted", repo_id_, "", not_hosted},
      {"another's repository, granted r", repo_id_, "r", forbidden},
      {"another's repository, granted rw", repo_id_, "rw", forbidden},
      {"an unowned repository, not granted", unowned->RepoID, "", not_hosted},
      {"an unowned repository, granted r", unowned->RepoID, "r", forbidden},
      {"an unowned repository, granted rw", unowned->RepoID, "rw", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.access.empty()) grant(c.repo_id, c.access);
    const v1::Result r = del(c.repo_id);
    if (c.code.empty()) {
      EXPECT_EQ(r.Status, "ok");
      EXPECT_FALSE(fs::exists(state_->repositories_root() / "shared"));
    } else {
      ASSERT_EQ(r.Status, "error");
      EXPECT_EQ(r.Error->Code, c.code);
    }
  }
  // Checks a file inside the repository, so a deletion that emptied the folder but left it
  // standing would be noticed.
  EXPECT_TRUE(fs::exists(state_->repositories_root() / "docs" / "format"));

  // What a client may not use is not acknowledged either.
  auto other = state_->CreateRepository("other", kClient);
  ASSERT_THAT(other, IsOk());
  // Revision 0 with 0 paths is acknowledged for a client with access, so only Bob's missing access
  // can cause this refusal. The code is the one given for a repository that is not hosted.
  const v1::Result r = ask(v1::kInitialCommit, v1::InitialCommitPayload{other->RepoID, 0, 0});
  ASSERT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error->Code, "REPOSITORY_NOT_FOUND");
}

}  // namespace
}  // namespace tavrel::server
