/*
 * Tests the lock backend against a real Subversion repository and a fake control server. The suite
 * shares one repository and home folder, while each test gets a new server and a backend wired to
 * it. Tests about tickets and validation work on an invented path; those that take locks call
 * CheckOut first, which points the backend at a real working copy. An intent is made in stage
 * "prepare" and the tests move its stage by hand, because the backend checks the stage but does
 * not change it. The server's ticket log then proves what was sent, in which order, and what was
 * held back.
 */
#include "pkg/passport/control_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/passport.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/comment.hpp"
#include "pkg/passport/test_support.hpp"

namespace tavrel::passport {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;
using namespace std::chrono_literals;

// The identifier on the control side only. The Subversion repository has a UUID of its own, read
// with svnlook in SetUpTestSuite, and nothing here needs the two to agree.
constexpr const char* kRepoID = "5a8e0d62-2f1c-4b7e-9d3a-6c1f0e2b7a41";
// The Subversion user every lock of the test's client shows: this
// installation's client identifier.
constexpr const char* kClientID = "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c30";
constexpr const char* kPassportID = "8d0c3b4a-7e21-4f5d-b6a9-2c1e0f9d8a73";
constexpr const char* kInstanceUID = "c4f2a1e9-3b6d-4a8c-9e7f-1d2b3c4a5e6f";
// Stands for any valid identifier that is not the expected one: realm, repository, client,
// operation or request. It has to be well formed, so that swapping it in reaches the binding
// checks and is not stopped earlier by the UUID rule.
constexpr const char* kOtherUUID = "11111111-2222-4333-8444-555555555555";

// A literal that does not parse fails the test with its text, and the default time is returned so
// that callers need no error handling of their own.
base::WallTime At(const char* text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? t->time : base::WallTime{};
}

// Times with nanoseconds, so a reload that lost digits would show.
const base::WallTime kNow = At("2026-03-01T09:00:00.123456789Z");

// Valid as it stands for mode "acquire": the times keep the order issue < expiry <= hard expiry,
// and PreviousToken is empty. AcquisitionID is left empty too, since NewLockIntent fills it when
// the backend fences.
Metadata FreshMetadata() {
  Metadata m;
  m.PassportID = kPassportID;
  m.InstanceUID = kInstanceUID;
  m.RealmID = kOtherUUID;
  m.IssuedAt = kNow;
  m.ExpiresAt = kNow + 10min;
  m.HardExpiresAt = kNow + 8h;
  return m;
}

// Valid for the modes "renew" and "migrate", which must name the lock they replace; the token
// becomes the observed lock identifier of the preparation ticket.
Metadata RenewalMetadata() {
  Metadata m = FreshMetadata();
  m.PreviousToken = "opaquelocktoken:3f1d2c4b-0000-4000-8000-000000000001";
  return m;
}

// What the user's server answers to the passport tickets: every ticket is
// recorded; the answer is the receipt the server gives ("armed", "closed",
// "checked", "prepared", "canceled"), or the refusal set for its type. A
// hook per type runs before the answer (the server's own effect, such as
// removing an expired lock).
class PassportServer final : public controlclient::Exchanger {
 public:
  // The code and message of the error body. The message carries a catalogue key such as
  // "passport.replacement_denied", and the tests look for the fault with that same key in the
  // error the backend returns.
  struct Refusal {
    std::string code;
    std::string message;
  };

  // Records the ticket first, so that a refused one shows in the log as well, then runs the hook
  // and answers with the ticket's own identifiers and type.
  base::Result<v1::Result> Exchange(const base::Context&, const v1::Ticket& t) override {
    std::function<void()> hook;
    std::optional<Refusal> refusal;
    {
      // Held only while the ticket is stored and the hook and refusal are copied out. The hook
      // runs after the mutex is free, so it may call Tickets() without a deadlock. The tests write
      // both maps directly, without the mutex, and so do it between backend calls.
      std::lock_guard lock(mu_);
      tickets_.push_back(t);
      if (auto it = hooks.find(t.Type); it != hooks.end()) hook = it->second;
      if (auto it = refusals.find(t.Type); it != refusals.end()) refusal = it->second;
    }
    if (hook) hook();
    v1::Result r;
    r.Schema = std::string(v1::kSchema);
    r.OperationID = t.OperationID;
    r.RequestID = t.RequestID;
    r.Type = t.Type;
    r.CompletedAt = "2026-03-01T10:00:00Z";
    // A refusal is a successful exchange whose result has the error status. Returning a failed
    // base::Result here would instead look like a transport that broke.
    if (refusal) {
      r.Status = std::string(v1::kStatusError);
      r.Error = v1::ErrorBody{refusal->code, refusal->message, {}};
      return r;
    }
    r.Status = std::string(v1::kStatusOK);
    // A payload that does not decode makes the exchange itself fail, so a malformed ticket cannot
    // pass as accepted.
    r.Result = TAVREL_TRY(Receipt(t));
    return r;
  }

  // Gives a copy taken under the mutex. It does not grow with later tickets, so a test has to call
  // this again after each further operation.
  std::vector<v1::Ticket> Tickets() {
    std::lock_guard lock(mu_);
    return tickets_;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const v1::Ticket& t : Tickets()) out.push_back(t.Type);
    return out;
  }

  // Both maps are keyed by the ticket's type name. A type without an entry has no effect of its
  // own and is answered with success.
  std::map<std::string, std::function<void()>> hooks;
  std::map<std::string, Refusal> refusals;

 private:
  // Builds the receipt by echoing the fields of the decoded payload, so the answer is bound to the
  // very repository, path or preparation that the ticket named.
  static base::Result<std::string> Receipt(const v1::Ticket& t) {
    if (t.Type == v1::kPreparePassportReplacement) {
      v1::PreparePassportReplacementPayload p;
      TAVREL_TRY(v1::DecodePayload(t.Payload, p));
      return v1::Marshal(v1::PreparePassportReplacementResult{p.RepoID, p.Path, p.ObservedLockID, "prepared"});
    }
    if (t.Type == v1::kCancelPassportPreparation) {
      v1::CancelPassportPreparationPayload p;
      TAVREL_TRY(v1::DecodePayload(t.Payload, p));
      return v1::Marshal(
          v1::CancelPassportPreparationResult{p.Preparation.OperationID, p.Preparation.RequestID, "canceled"});
    }
    // Arming, settlement and expiry share this payload and differ only in the state they get back.
    // Any other type whose payload decodes this way is answered "checked" as well, so a new ticket
    // type with a payload of its own needs its branch above.
    v1::PassportExecutionPayload p;
    TAVREL_TRY(v1::DecodePayload(t.Payload, p));
    const char* state = t.Type == v1::kArmPassportAcquisition      ? "armed"
                        : t.Type == v1::kSettlePassportAcquisition ? "closed"
                                                                   : "checked";
    return v1::Marshal(v1::PassportExecutionResult{p.RepoID, p.Path, p.Comment, state});
  }

  std::mutex mu_;
  std::vector<v1::Ticket> tickets_;
};

// Tickets are compared in their JSON form, which covers what goes over the wire. A ticket that
// cannot be written gives an empty string, but the failed expectation still marks the test, even
// if two empty strings then compare equal.
std::string TicketJSON(const v1::Ticket& t) {
  auto json = v1::MarshalTicket(t);
  EXPECT_THAT(json, IsOk());
  return json ? *json : "";
}

// Subversion names a cached credential file by the MD5 of its realm string in lower-case hex. The
// "%02x" keeps leading zeros: a byte of 10 becomes "0a", so the name has 32 characters for the 16
// bytes.
std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr), 1);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += base::Sprintf("%02x", static_cast<int>(digest[i]));
  return out;
}

// One repository for the whole suite, and a home folder whose Subversion
// username cache names kClientID for it: over file:// that name is the lock
// owner of every lock the helper takes, as the client identifier is on the
// user's server. Each test takes locks on files of its own.
class ControlBackendTest : public ::testing::Test {
 protected:
  // Order matters here: the repository must exist before its UUID can be read, and the username
  // cache must be written before HOME points to it, since every later lock takes its owner from
  // there.
  static void SetUpTestSuite() {
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    // Kept on the heap behind a static pointer, so that TearDownTestSuite decides when it is
    // destroyed and it does not live on until the statics of the program go.
    repo_ = new svntest::Repo(std::move(*r));
    svntest::FileTree files;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt", "i.txt", "dir/h.txt"}) {
      files[name] = std::string(name) + "\n";
    }
    ASSERT_THAT(repo_->Commit(files, "seed"), IsOk());

    auto uuid = svntest::RunCommandOk({"svnlook", "uuid", repo_->path().string()});
    ASSERT_THAT(uuid, IsOk());
    std::string realm = uuid->out;
    while (!realm.empty() && (realm.back() == '\n' || realm.back() == '\r')) realm.pop_back();
    const fs::path home = repo_->dir() / "home";
    // Subversion's hash file format: "K" and "V" lines give the byte length of the key or value on
    // the next line. "username" has 8 bytes and "svn:realmstring" has 15. A wrong length makes the
    // file unreadable to Subversion, so the lengths of the two values are computed.
    WriteFile(home / ".subversion" / "auth" / "svn.username" / Md5Hex(realm),
              base::Sprintf("K 8\nusername\nV %d\n%s\nK 15\nsvn:realmstring\nV %d\n%s\nEND\n",
                            static_cast<int>(std::string_view(kClientID).size()), kClientID,
                            static_cast<int>(realm.size()), realm));
    // Copied into a string of its own, because the pointer from getenv may not outlive the setenv
    // below. If HOME was not set, saved_home_ stays null and the teardown reads that as "unset it
    // again".
    if (const char* old = ::getenv("HOME")) saved_home_ = new std::string(old);
    ::setenv("HOME", home.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // HOME is put back before the repository is deleted, since the temporary home lies in the
    // repository's folder.
    if (saved_home_ != nullptr) {
      ::setenv("HOME", saved_home_->c_str(), 1);
      delete saved_home_;
      saved_home_ = nullptr;
    } else {
      ::unsetenv("HOME");
    }
    delete repo_;
    repo_ = nullptr;
  }

  void SetUp() override {
    // A build without the helper program cannot run the real client, so the tests are skipped and
    // not failed.
    if (testing::HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    // Null when SetUpTestSuite stopped before it had made the repository.
    ASSERT_NE(repo_, nullptr);
    // Must come before Backend(), which copies the shared pointer. A server made afterwards would
    // never see this backend's tickets.
    server_ = std::make_shared<PassportServer>();
    backend_ = Backend(testing::RealClient());
  }

  // Builds a complete, fencing backend from the fixture's present state. The path is copied at the
  // time of the call, so a backend made after CheckOut already points at the real working copy;
  // one made earlier has to be given the new path.
  ControlSVNBackend Backend(std::shared_ptr<client::Client> cli) const {
    ControlSVNBackend b;
    b.FenceAcquisitions = true;
    b.Client = std::move(cli);
    b.WC = wc_;
    b.RepoID = kRepoID;
    b.ClientID = kClientID;
    b.Transport = server_;
    b.Clock = clock_;
    return b;
  }

  // A working copy of the suite's repository, private to the test.
  void CheckOut() {
    wc_dir_ = std::make_unique<::tavrel::testing::TempDir>(repo_->dir());
    wc_ = (wc_dir_->path() / "wc").string();
    ASSERT_THAT(repo_->Checkout(wc_), IsOk());
    // The daemon's own folder, which the helper expects in every working copy.
    fs::create_directory(fs::path(wc_) / ".tavrel");
    // backend_ was built in SetUp with a copy of the invented path, so changing wc_ alone would
    // leave it there.
    backend_.WC = wc_;
  }

  // Plain text joining on purpose of the tests: odd spellings such as "dir\h.txt" reach the
  // backend exactly as written.
  std::string Target(const std::string& rel) const { return wc_ + "/" + rel; }

  // A new intent of the backend, checked to be valid, moved to stage.
  LockIntent Intent(const std::string& rel, const Metadata& m, std::string_view mode, std::string_view stage) {
    // Which tickets the intent gets depends on backend_.FenceAcquisitions at this moment. Only the
    // stage "prepare" has been validated here; the stage set afterwards is first checked by the
    // operation that receives the intent.
    IntentBackend::NewIntent made = backend_.NewLockIntent(Target(rel), m, mode, kNow);
    EXPECT_THAT(made.Err, IsOk());
    made.Intent.Stage = std::string(stage);
    return made.Intent;
  }

  static inline svntest::Repo* repo_ = nullptr;
  static inline std::string* saved_home_ = nullptr;

  base::Context ctx_ = base::Context::Background();
  // Half an hour after kNow, so a ticket's creation time shows its source: 09:00:00.123456789 is
  // the time passed to NewLockIntent, 09:30:00.5 is the backend's clock.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(At("2026-03-01T09:30:00.5Z"));
  std::shared_ptr<PassportServer> server_;
  std::unique_ptr<::tavrel::testing::TempDir> wc_dir_;
  // Nothing has to exist at this path. Making and validating intents works on the text of the path
  // alone, so tests that take no lock can do without a checkout.
  std::string wc_ = "/work/copy";
  ControlSVNBackend backend_;
};

// Recognises the fault by its catalogue key and not by its wording. An error that carries no fault
// counts as not uncertain.
bool IsUncertain(const base::Error& err) {
  const errcat::Fault* f = errcat::Find(err);
  return f != nullptr && f->Spec.Key == errcat::Key("passport.replacement_uncertain");
}

// Checks that the two tickets depend on separate conditions: arming on the fence setting,
// preparation on the mode.
TEST_F(ControlBackendTest, NewIntentsCarryTheirTicketsFromTheStart) {
  struct Case {
    const char* name;
    bool fence;
    std::string_view mode;
    Metadata metadata;
    bool arming;
    bool preparation;
  };
  const Case cases[] = {
      {"fenced acquire", true, kModeAcquire, FreshMetadata(), true, false},
      {"fenced renew", true, kModeRenew, RenewalMetadata(), true, true},
      {"fenced migrate", true, kModeMigrate, RenewalMetadata(), true, true},
      {"plain acquire", false, kModeAcquire, FreshMetadata(), false, false},
      {"plain renew", false, kModeRenew, RenewalMetadata(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.FenceAcquisitions = c.fence;
    IntentBackend::NewIntent made = backend_.NewLockIntent(Target("dir/h.txt"), c.metadata, c.mode, kNow);
    ASSERT_THAT(made.Err, IsOk());
    const LockIntent& in = made.Intent;
    EXPECT_EQ(in.Stage, kStagePrepare);
    EXPECT_EQ(in.RepoID, kRepoID);
    EXPECT_EQ(in.ClientID, kClientID);
    EXPECT_EQ(in.Path, "dir/h.txt");
    EXPECT_EQ(in.Mode, c.mode);
    // These two are assertions and not expectations, because the blocks below dereference the
    // optionals whenever the table says they are there.
    ASSERT_EQ(in.Acquisition.has_value(), c.arming);
    ASSERT_EQ(in.Ticket.has_value(), c.preparation);
    EXPECT_EQ(in.Metadata.AcquisitionID.empty(), !c.fence);
    if (c.arming) {
      auto id = base::Uuid::Parse(in.Metadata.AcquisitionID);
      ASSERT_THAT(id, IsOk());
      // Version 4 is the random kind of UUID. The comparison that follows also shows that the text
      // is stored in its canonical form, which a lenient parser alone would not prove.
      EXPECT_EQ(id->Version(), 4);
      EXPECT_EQ(id->String(), in.Metadata.AcquisitionID);
      const v1::Ticket& t = *in.Acquisition;
      EXPECT_EQ(t.Type, v1::kArmPassportAcquisition);
      EXPECT_EQ(t.ClientID, kClientID);
      EXPECT_EQ(t.CreatedAt, "2026-03-01T09:00:00.123456789Z");
      v1::PassportExecutionPayload p;
      ASSERT_THAT(v1::DecodePayload(t.Payload, p), IsOk());
      EXPECT_EQ(p.RepoID, kRepoID);
      EXPECT_EQ(p.Path, "dir/h.txt");
      // Holds only if the acquisition identifier enters the metadata before the comment is
      // formatted. Done the other way round, the ticket would name a comment that the lock never
      // carries.
      EXPECT_EQ(p.Comment, FormatComment(in.Metadata));
      // The comment names the acquisition it belongs to.
      auto parsed = ParseComment(p.Comment);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->AcquisitionID, in.Metadata.AcquisitionID);
    }
    if (c.preparation) {
      const v1::Ticket& t = *in.Ticket;
      EXPECT_EQ(t.Type, v1::kPreparePassportReplacement);
      EXPECT_EQ(t.ClientID, kClientID);
      EXPECT_EQ(t.CreatedAt, "2026-03-01T09:00:00.123456789Z");
      v1::PreparePassportReplacementPayload p;
      ASSERT_THAT(v1::DecodePayload(t.Payload, p), IsOk());
      EXPECT_EQ(p.RepoID, kRepoID);
      EXPECT_EQ(p.Path, "dir/h.txt");
      EXPECT_EQ(p.ObservedLockID, RenewalMetadata().PreviousToken);
      EXPECT_EQ(p.PassportID, kPassportID);
      EXPECT_EQ(p.InstanceUID, kInstanceUID);
      EXPECT_EQ(p.Mode, c.mode);
    }
    if (c.arming && c.preparation) {
      // Four identifiers, each drawn afresh.
      const std::set<std::string> ids{in.Acquisition->OperationID, in.Acquisition->RequestID, in.Ticket->OperationID,
                                      in.Ticket->RequestID};
      // The set drops duplicates, so a size below four would mean that two of the identifiers are
      // the same.
      EXPECT_EQ(ids.size(), 4u);
    }
  }
  // Another intent for the same path gets new identifiers of its own.
  backend_.FenceAcquisitions = true;
  IntentBackend::NewIntent b = backend_.NewLockIntent(Target("a.txt"), FreshMetadata(), kModeAcquire, kNow);
  IntentBackend::NewIntent c = backend_.NewLockIntent(Target("a.txt"), FreshMetadata(), kModeAcquire, kNow);
  ASSERT_TRUE(b.Intent.Acquisition && c.Intent.Acquisition);
  EXPECT_NE(b.Intent.Acquisition->OperationID, c.Intent.Acquisition->OperationID);
  EXPECT_NE(b.Intent.Metadata.AcquisitionID, c.Intent.Metadata.AcquisitionID);
}

// Separates the two ways to fail: a target that cannot be bound to the working copy gives an empty
// intent, while one that is built and then fails validation comes back filled.
TEST_F(ControlBackendTest, NewIntentFailuresComeWithTheirCause) {
  // Outside the working copy: no intent at all from a relative target, and
  // the arming ticket's path rule for a target above the working copy.
  IntentBackend::NewIntent relative = backend_.NewLockIntent("a.txt", FreshMetadata(), kModeAcquire, kNow);
  EXPECT_THAT(relative.Err, FailsWith("control passport requires absolute WC and target"));
  EXPECT_TRUE(relative.Intent.Path.empty());
  // Seen from /work/copy this target is "../other/a.txt". It is absolute, so it passes the first
  // rule and is stopped only when the arming ticket for that relative path is made.
  IntentBackend::NewIntent outside = backend_.NewLockIntent("/work/other/a.txt", FreshMetadata(), kModeAcquire, kNow);
  EXPECT_THAT(outside.Err, FailsWith("lock release path contains a relative segment"));
  EXPECT_TRUE(outside.Intent.Path.empty());
  EXPECT_FALSE(outside.Intent.Acquisition.has_value());
  // A backslash belongs to the file name: the path is not taken for
  // "dir/h.txt" but refused by the ticket rules.
  IntentBackend::NewIntent backslash =
      backend_.NewLockIntent(Target("dir\\h.txt"), FreshMetadata(), kModeAcquire, kNow);
  EXPECT_THAT(backslash.Err, FailsWith("lock release path is not a canonical repository-relative path"));
  EXPECT_TRUE(backslash.Intent.Path.empty());
  // A fresh passport that names a lock it replaces is built, and refused.
  Metadata m = FreshMetadata();
  m.PreviousToken = "opaquelocktoken:x";
  backend_.FenceAcquisitions = false;
  IntentBackend::NewIntent fresh = backend_.NewLockIntent(Target("a.txt"), m, kModeAcquire, kNow);
  EXPECT_THAT(fresh.Err, FailsWith("fresh passport has replacement data"));
  // The path is filled although the call failed, so a caller has to look at Err and must not take
  // a filled intent for a valid one.
  EXPECT_EQ(fresh.Intent.Path, "a.txt");
}

// Each case starts from an intent that the same backend has just accepted, breaks it in one way
// and expects exactly one message. This pins the order of the checks as well as their wording.
TEST_F(ControlBackendTest, ValidationNamesTheFirstRuleBroken) {
  using Mutate = std::function<void(ControlSVNBackend&, std::string & path, LockIntent&)>;
  struct Case {
    const char* name;
    // Set where the case needs an arming ticket to damage or replace. The cases about replacement
    // and lifetime run without it, because a change to the metadata would otherwise be reported
    // first as a mismatch with the armed comment.
    bool fence;
    std::string_view mode;
    Mutate mutate;
    std::string want;  // the message; one ending in ": " begins a wrapped cause
  };
  // Makes a well-formed arming ticket for other data. Its type, client, identifiers and time are
  // valid, so only the repository, path or comment handed in can be the reason for a refusal.
  auto other_arming = [](const std::string& repo, const std::string& path, const std::string& comment) {
    auto t = v1::NewTicket(kOtherUUID, kOtherUUID, v1::kArmPassportAcquisition, kClientID,
                           v1::PassportExecutionPayload{repo, path, comment}, kNow);
    EXPECT_THAT(t, IsOk());
    return t ? *t : v1::Ticket{};
  };
  // Where a value is kept in two places the mutation changes both, to get past the binding check.
  // With "client-7" in the backend and in the intent the two agree, and the UUID rule is the first
  // to fail.
  const Case cases[] = {
      {"relative target", true, kModeAcquire, [](auto&, auto& path, auto&) { path = "a.txt"; },
       "control passport requires absolute WC and target"},
      {"relative working copy", true, kModeAcquire, [](auto& b, auto&, auto&) { b.WC = "work/copy"; },
       "control passport requires absolute WC and target"},
      {"no client", true, kModeAcquire, [](auto& b, auto&, auto&) { b.Client = nullptr; },
       "passport intent binding mismatch"},
      {"other repository", true, kModeAcquire, [](auto&, auto&, auto& in) { in.RepoID = kOtherUUID; },
       "passport intent binding mismatch"},
      {"other client", true, kModeAcquire, [](auto&, auto&, auto& in) { in.ClientID = kOtherUUID; },
       "passport intent binding mismatch"},
      {"other path", true, kModeAcquire, [](auto&, auto& path, auto&) { path = "/work/copy/b.txt"; },
       "passport intent binding mismatch"},
      {"unknown stage", true, kModeAcquire, [](auto&, auto&, auto& in) { in.Stage = "locked"; },
       "passport intent binding mismatch"},
      {"client without lock confirmation", true, kModeAcquire,
       [](auto& b, auto&, auto&) { b.Client = std::make_shared<testing::ForwardingClient>(testing::RealClient()); },
       "SVN client cannot confirm local lock possession"},
      {"arming on a backend that does not fence", true, kModeAcquire,
       [](auto& b, auto&, auto&) { b.FenceAcquisitions = false; }, "acquisition backend or actor mismatch"},
      {"arming of another type", true, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Acquisition->Type = std::string(v1::kSettlePassportAcquisition); },
       "acquisition backend or actor mismatch"},
      {"arming by another client", true, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Acquisition->ClientID = kOtherUUID; }, "acquisition backend or actor mismatch"},
      {"arming ticket damaged", true, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Acquisition->CreatedAt = "yesterday"; }, "invalid created_at: "},
      {"acquisition identifier not a UUID", true, kModeAcquire,
       [other_arming](auto&, auto&, auto& in) {
         // The ticket is made again over the changed metadata, so that its comment agrees and the
         // form of the identifier is the one thing wrong.
         in.Metadata.AcquisitionID = "acq-1";
         in.Acquisition = other_arming(kRepoID, "a.txt", FormatComment(in.Metadata));
       },
       "invalid UUID \"acq-1\""},
      {"arming for another repository", true, kModeAcquire,
       [other_arming](auto&, auto&, auto& in) {
         // Path and comment are the right ones here, which leaves the repository as the only
         // difference.
         in.Acquisition = other_arming(kOtherUUID, "a.txt", FormatComment(in.Metadata));
       },
       "acquisition binding mismatch"},
      {"arming for another path", true, kModeAcquire,
       [other_arming](auto&, auto&, auto& in) {
         in.Acquisition = other_arming(kRepoID, "b.txt", FormatComment(in.Metadata));
       },
       "acquisition binding mismatch"},
      {"metadata changed after arming", true, kModeAcquire,
       [](auto&, auto&, auto& in) { *in.Metadata.ExpiresAt += 1ns; }, "acquisition binding mismatch"},
      {"acquisition identifier without arming", false, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Metadata.AcquisitionID = kOtherUUID; }, "acquisition ticket missing"},
      {"settling without arming", false, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Stage = std::string(kStageSettling); }, "acquisition ticket missing"},
      {"client identifier not a UUID", false, kModeAcquire,
       [](auto& b, auto&, auto& in) { b.ClientID = in.ClientID = "client-7"; }, "invalid UUID \"client-7\""},
      {"repository identifier not a UUID", false, kModeAcquire,
       [](auto& b, auto&, auto& in) { b.RepoID = in.RepoID = "repo-7"; }, "invalid UUID \"repo-7\""},
      {"passport identifier not a UUID", false, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Metadata.PassportID = "p-1"; }, "invalid UUID \"p-1\""},
      {"instance identifier not a UUID", false, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Metadata.InstanceUID = "i-1"; }, "invalid UUID \"i-1\""},
      {"no issue time", false, kModeAcquire, [](auto&, auto&, auto& in) { in.Metadata.IssuedAt.reset(); },
       "invalid passport intent lifetime"},
      {"expiry at issue", false, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Metadata.ExpiresAt = in.Metadata.IssuedAt; },
       "invalid passport intent lifetime"},
      {"hard expiry before expiry", false, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Metadata.HardExpiresAt = *in.Metadata.ExpiresAt - 1ns; },
       "invalid passport intent lifetime"},
      {"fresh passport with a previous token", false, kModeAcquire,
       [](auto&, auto&, auto& in) { in.Metadata.PreviousToken = "opaquelocktoken:x"; },
       "fresh passport has replacement data"},
      {"fresh passport with a preparation", false, kModeRenew,
       [](auto&, auto&, auto& in) {
         // The intent was made as a renewal and so has a preparation ticket. Turning the mode into
         // "acquire" and clearing the token leaves that ticket as the only replacement data still
         // present.
         in.Mode = std::string(kModeAcquire);
         in.Metadata.PreviousToken.clear();
       },
       "fresh passport has replacement data"},
      {"fresh passport outside the working copy", false, kModeAcquire,
       [](auto& b, auto&, auto& in) {
         // With the working copy moved down to /work/copy/sub, the target /work/copy/a.txt becomes
         // "../a.txt". The intent gets the same path, so the binding check passes and the path
         // rule decides.
         b.WC = "/work/copy/sub";
         in.Path = "../a.txt";
       },
       "lock release path contains a relative segment"},
      {"unknown mode", false, kModeRenew, [](auto&, auto&, auto& in) { in.Mode = "steal"; },
       "passport replacement mode must be renew or migrate"},
      {"renewal without previous token", false, kModeRenew,
       [](auto&, auto&, auto& in) { in.Metadata.PreviousToken.clear(); }, "observed_lock_id is invalid"},
      {"renewal without preparation", false, kModeRenew, [](auto&, auto&, auto& in) { in.Ticket.reset(); },
       "passport replacement ticket missing"},
      {"preparation damaged", false, kModeRenew, [](auto&, auto&, auto& in) { in.Ticket->RequestID = "r-1"; },
       "request_id must be UUID: "},
      {"preparation by another client", false, kModeRenew,
       [](auto&, auto&, auto& in) { in.Ticket->ClientID = kOtherUUID; }, "passport ticket does not match intent"},
      {"preparation for another lock", false, kModeRenew,
       [](auto&, auto&, auto& in) { in.Metadata.PreviousToken = "opaquelocktoken:y"; },
       "passport ticket does not match intent"},
      {"preparation for another mode", false, kModeRenew,
       [](auto&, auto&, auto& in) { in.Mode = std::string(kModeMigrate); }, "passport ticket does not match intent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case, since some mutations change its fields and would otherwise
    // spoil the cases after them.
    ControlSVNBackend b = Backend(testing::RealClient());
    b.FenceAcquisitions = c.fence;
    std::string path = "/work/copy/a.txt";
    // The metadata has to suit the mode, or the intent would be refused before the mutation is
    // applied.
    IntentBackend::NewIntent made =
        b.NewLockIntent(path, c.mode == kModeAcquire ? FreshMetadata() : RenewalMetadata(), c.mode, kNow);
    ASSERT_THAT(made.Err, IsOk());
    LockIntent in = made.Intent;
    c.mutate(b, path, in);
    base::Status st = b.ValidateLockIntent(path, in);
    ASSERT_FALSE(st);
    // Messages that wrap a cause are compared by their beginning only, so the wording of the
    // parser underneath may change freely.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
    // Every intent operation refuses it the same way, before anything else.
    EXPECT_THAT(b.PrepareLockIntent(ctx_, path, in), FailsContaining(c.want));
    // Apart from the two cases that change the stage, these intents are in "prepare", where a
    // cancellation is refused anyway. Getting the validation message instead shows that validation
    // runs before the stage is looked at.
    EXPECT_THAT(b.CancelLockIntent(ctx_, path, in), FailsContaining(c.want));
  }
  // Covers all cases at once: a refused intent must not send a ticket, not even the part of it
  // that is still valid.
  EXPECT_TRUE(server_->Tickets().empty());
}

// Rebuilds the intent as after a restart, with metadata and tickets read back from text, and
// expects the same judgement as for the intent in memory.
TEST_F(ControlBackendTest, AReloadedIntentValidatesAgain) {
  LockIntent in = Intent("dir/h.txt", RenewalMetadata(), kModeRenew, kStageLocking);
  // What the store keeps: the tickets as JSON and the metadata as its
  // comment's JSON; nothing of the original objects survives.
  auto arming_json = v1::MarshalTicket(*in.Acquisition);
  auto preparation_json = v1::MarshalTicket(*in.Ticket);
  ASSERT_THAT(arming_json, IsOk());
  ASSERT_THAT(preparation_json, IsOk());
  auto metadata = ParseComment(FormatComment(in.Metadata));
  ASSERT_TRUE(metadata.has_value());

  // The copy supplies the plain fields: stage, repository, client, path and mode. The metadata and
  // both tickets are then replaced by their parsed forms.
  LockIntent reloaded = in;
  reloaded.Metadata = *metadata;
  auto arming = v1::ParseTicket(*arming_json);
  auto preparation = v1::ParseTicket(*preparation_json);
  ASSERT_THAT(arming, IsOk());
  ASSERT_THAT(preparation, IsOk());
  reloaded.Acquisition = *arming;
  reloaded.Ticket = *preparation;
  // Passes only if the metadata read back formats to the very comment that the arming ticket
  // holds. An expiry that lost its last digits, .123456 for .123456789, would end in "acquisition
  // binding mismatch", as the case with one nanosecond added shows.
  EXPECT_THAT(backend_.ValidateLockIntent(Target("dir/h.txt"), reloaded), IsOk());
  EXPECT_EQ(FormatComment(reloaded.Metadata), FormatComment(in.Metadata));
  // The same spelling of the path in another form is still the same target.
  EXPECT_THAT(backend_.ValidateLockIntent(wc_ + "//dir/./h.txt", reloaded), IsOk());
}

// The renewal is used because it carries both tickets, so their order can be seen.
TEST_F(ControlBackendTest, PrepareSendsThePreparationThenTheArming) {
  LockIntent renew = Intent("a.txt", RenewalMetadata(), kModeRenew, kStagePrepare);
  ASSERT_THAT(backend_.PrepareLockIntent(ctx_, Target("a.txt"), renew), IsOk());
  // A retry after a restart sends the very same tickets again.
  ASSERT_THAT(backend_.PrepareLockIntent(ctx_, Target("a.txt"), renew), IsOk());
  std::vector<v1::Ticket> sent = server_->Tickets();
  ASSERT_EQ(sent.size(), 4u);
  // The log holds two rounds of two tickets, at 0 and 1 and at 2 and 3; in each the preparation
  // comes first and the arming right after it.
  for (int i : {0, 2}) {
    EXPECT_EQ(TicketJSON(sent[i]), TicketJSON(*renew.Ticket));
    EXPECT_EQ(TicketJSON(sent[i + 1]), TicketJSON(*renew.Acquisition));
  }

  // Only in stage "prepare".
  LockIntent locking = renew;
  locking.Stage = std::string(kStageLocking);
  EXPECT_THAT(backend_.PrepareLockIntent(ctx_, Target("a.txt"), locking),
              FailsWith("passport intent is not preparing"));

  // Nothing to send: the answer is the context's.
  backend_.FenceAcquisitions = false;
  LockIntent plain = Intent("a.txt", FreshMetadata(), kModeAcquire, kStagePrepare);
  EXPECT_THAT(backend_.PrepareLockIntent(ctx_, Target("a.txt"), plain), IsOk());
  // Even with nothing to send, a cancelled context has to come back as a failure. A plain success
  // would tell a caller that is already stopping that it may go on to the lock.
  auto [cancelled, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  base::Status st = backend_.PrepareLockIntent(cancelled, Target("a.txt"), plain);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  // Still the four from the two rounds above: the refusal by stage, the empty preparation and the
  // cancelled call added none.
  EXPECT_EQ(server_->Tickets().size(), 4u);
}

// A refused preparation must end the step, because arming after it would open an acquisition for a
// replacement the server has turned down.
TEST_F(ControlBackendTest, ARefusedPreparationStopsBeforeTheArming) {
  server_->refusals[std::string(v1::kPreparePassportReplacement)] = {"LOCK-2102", "passport.replacement_stale"};
  LockIntent renew = Intent("a.txt", RenewalMetadata(), kModeRenew, kStagePrepare);
  base::Status st = backend_.PrepareLockIntent(ctx_, Target("a.txt"), renew);
  ASSERT_FALSE(st);
  // The manager tells this ticket's refusal apart and cancels the attempt.
  EXPECT_TRUE(controlclient::IsRefusedPreparation(st.error(), *renew.Ticket));
  // The server logs refused tickets too, so a single entry proves that the arming ticket was never
  // sent, and not merely that it failed.
  EXPECT_EQ(server_->Types(), (std::vector<std::string>{std::string(v1::kPreparePassportReplacement)}));

  // A refused arming is the catalogue fault.
  server_->refusals.clear();
  // Uses a fresh acquisition, which has no preparation ticket, so the arming is the first and only
  // ticket sent and its refusal is the one reported.
  server_->refusals[std::string(v1::kArmPassportAcquisition)] = {"LOCK-2101", "passport.replacement_denied"};
  LockIntent acquire = Intent("b.txt", FreshMetadata(), kModeAcquire, kStagePrepare);
  st = backend_.PrepareLockIntent(ctx_, Target("b.txt"), acquire);
  ASSERT_FALSE(st);
  const errcat::Fault* f = errcat::Find(st.error());
  ASSERT_NE(f, nullptr) << st.error().Message();
  EXPECT_EQ(f->Spec.Key, errcat::Key("passport.replacement_denied"));

  // Without a transport nothing can be prepared.
  backend_.Transport = nullptr;
  st = backend_.PrepareLockIntent(ctx_, Target("b.txt"), acquire);
  ASSERT_FALSE(st);
  f = errcat::Find(st.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Key, errcat::Key("passport.replacement_unavailable"));
}

// Follows an attempt from settlement to cancellation, then checks that the wrong stage, a
// cancelled context or an intent without tickets sends nothing.
TEST_F(ControlBackendTest, SettlementAndCancellationAreBoundToTheirAttempt) {
  LockIntent renew = Intent("a.txt", RenewalMetadata(), kModeRenew, kStageSettling);
  ASSERT_THAT(backend_.SettleLockIntent(ctx_, Target("a.txt"), renew), IsOk());
  // Settlement is accepted in "settling" and in "canceling", cancellation in "canceling" alone. An
  // armed attempt that is given up can therefore be settled first and withdrawn next without a
  // change of stage.
  renew.Stage = std::string(kStageCanceling);
  ASSERT_THAT(backend_.SettleLockIntent(ctx_, Target("a.txt"), renew), IsOk());
  ASSERT_THAT(backend_.CancelLockIntent(ctx_, Target("a.txt"), renew), IsOk());

  std::vector<v1::Ticket> sent = server_->Tickets();
  ASSERT_EQ(sent.size(), 3u);
  const v1::Ticket& arming = *renew.Acquisition;
  for (int i : {0, 1}) {
    // The arming ticket with only its type changed.
    v1::Ticket want = arming;
    want.Type = std::string(v1::kSettlePassportAcquisition);
    EXPECT_EQ(TicketJSON(sent[i]), TicketJSON(want));
  }
  const v1::Ticket& preparation = *renew.Ticket;
  const v1::Ticket& cancellation = sent[2];
  EXPECT_EQ(cancellation.Type, v1::kCancelPassportPreparation);
  // The identifiers are name-based UUIDs over those of the preparation, so the same preparation
  // always gives the same cancellation. A repeat after a restart is thus the same request, though
  // the cancellation ticket is not stored. The different prefixes keep the operation and the
  // request identifier apart.
  EXPECT_EQ(cancellation.OperationID, base::Uuid::NewSHA1(base::Uuid::NamespaceOID(),
                                                          "tavrel.cancel-passport.operation/" + preparation.OperationID)
                                          .String());
  EXPECT_EQ(cancellation.RequestID,
            base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), "tavrel.cancel-passport.request/" + preparation.RequestID)
                .String());
  // Taken from the preparation and not from the clock, which would make every repeat a different
  // ticket.
  EXPECT_EQ(cancellation.CreatedAt, preparation.CreatedAt);
  EXPECT_EQ(cancellation.ClientID, kClientID);
  v1::CancelPassportPreparationPayload p;
  ASSERT_THAT(v1::DecodePayload(cancellation.Payload, p), IsOk());
  // The whole preparation ticket travels inside the payload, so the server can match the
  // cancellation with exactly the attempt it prepared.
  EXPECT_EQ(TicketJSON(p.Preparation), TicketJSON(preparation));

  // Stage rules.
  renew.Stage = std::string(kStageChecking);
  EXPECT_THAT(backend_.SettleLockIntent(ctx_, Target("a.txt"), renew),
              FailsWith("acquisition settlement is not durable"));
  EXPECT_THAT(backend_.CancelLockIntent(ctx_, Target("a.txt"), renew),
              FailsWith("passport cancellation is not durable"));
  // A cancelled context sends nothing.
  renew.Stage = std::string(kStageCanceling);
  auto [cancelled, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  base::Status st = backend_.CancelLockIntent(cancelled, Target("a.txt"), renew);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));

  // An unfenced acquisition has nothing to settle and nothing was prepared.
  backend_.FenceAcquisitions = false;
  // Without an arming ticket a settlement is refused even in a stage that allows it. A
  // cancellation without a preparation ticket succeeds, as there is nothing to withdraw.
  LockIntent plain = Intent("a.txt", FreshMetadata(), kModeAcquire, kStageCanceling);
  EXPECT_THAT(backend_.SettleLockIntent(ctx_, Target("a.txt"), plain),
              FailsWith("acquisition settlement is not durable"));
  EXPECT_THAT(backend_.CancelLockIntent(ctx_, Target("a.txt"), plain), IsOk());
  // Three again: neither the refused calls nor the cancelled or empty ones reached the server.
  EXPECT_EQ(server_->Tickets().size(), 3u);
}

TEST_F(ControlBackendTest, LockIsRefusedForEveryInput) {
  for (bool force : {false, true}) {
    LockOutcome out = backend_.Lock(ctx_, Target("a.txt"), FormatComment(FreshMetadata()), force);
    EXPECT_THAT(out.Err, FailsWith("control passport backend requires a durable lock intent"));
    EXPECT_FALSE(out.Lock.has_value());
  }
  // A backend with no client, path or identifiers gives the same answer, so the refusal comes
  // before any field or argument is looked at.
  ControlSVNBackend bare;
  EXPECT_THAT(bare.Lock(ctx_, "", "", false).Err, FailsWith("control passport backend requires a durable lock intent"));
}

TEST(AcquisitionReceiptFresh, TrustsAReceiptForLessThanAMinute) {
  const base::WallTime start = At("2026-03-01T09:00:00Z");
  struct Case {
    const char* name;
    std::optional<base::WallTime> started;
    base::WallTime now;
    bool fresh;
  };
  // The window includes its start and excludes its end: 59.999999999 s is still fresh, 60 s is
  // not. A start 1 ms after now, as when the clock was set back, is not fresh either, since the
  // true age is then unknown.
  const Case cases[] = {
      {"at once", start, start, true},
      {"59.9 s", start, start + 59900ms, true},
      {"one nanosecond short of 60 s", start, start + 60s - 1ns, true},
      {"60 s", start, start + 60s, false},
      {"later", start, start + 5min, false},
      {"start in the future", start, start - 1ms, false},
      {"no start", std::nullopt, start, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acquisitionReceiptFresh(c.started, c.now), c.fresh) << c.name;
  }
}

// Takes one lock through the whole course: refused before "locking", taken with a receipt,
// confirmed, reconciled and released.
TEST_F(ControlBackendTest, AnIntentTakesConfirmsAndReconcilesItsLock) {
  CheckOut();
  LockIntent in = Intent("a.txt", FreshMetadata(), kModeAcquire, kStagePrepare);
  // Only in stage "locking".
  EXPECT_THAT(backend_.AcquireLockIntentReceipt(ctx_, Target("a.txt"), in).Err,
              FailsWith("passport lock intent is not durable"));
  EXPECT_THAT(backend_.AcquireLockIntent(ctx_, Target("a.txt"), in).Err,
              FailsWith("passport lock intent is not durable"));

  in.Stage = std::string(kStageLocking);
  LockOutcome taken = backend_.AcquireLockIntentReceipt(ctx_, Target("a.txt"), in);
  ASSERT_THAT(taken.Err, IsOk());
  ASSERT_TRUE(taken.Lock.has_value()) << taken.Output;
  EXPECT_FALSE(taken.Lock->Token.empty());
  // The owner comes from the username cache written in SetUpTestSuite, not from the backend, which
  // only compares it with its ClientID.
  EXPECT_EQ(taken.Lock->Owner, kClientID);
  EXPECT_EQ(taken.Lock->Comment, FormatComment(in.Metadata));

  auto confirmed = backend_.ConfirmLockIntent(ctx_, Target("a.txt"), in);
  ASSERT_THAT(confirmed, IsOk());
  EXPECT_EQ(*confirmed, *taken.Lock);

  // Reconciliation needs stage "checking" and then finds the same lock.
  EXPECT_THAT(backend_.ReconcileCompletedLockIntent(ctx_, Target("a.txt"), in),
              FailsWith("lock command completion is not durable"));
  in.Stage = std::string(kStageChecking);
  auto reconciled = backend_.ReconcileCompletedLockIntent(ctx_, Target("a.txt"), in);
  ASSERT_THAT(reconciled, IsOk());
  EXPECT_FALSE(reconciled->NotCompleted);
  ASSERT_TRUE(reconciled->Lock.has_value());
  EXPECT_EQ(*reconciled->Lock, *taken.Lock);

  // Another intent's comment is not this lock.
  LockIntent other = Intent("a.txt", FreshMetadata(), kModeAcquire, kStageChecking);
  auto unconfirmed = backend_.ConfirmLockIntent(ctx_, Target("a.txt"), other);
  ASSERT_FALSE(unconfirmed);
  EXPECT_TRUE(IsUncertain(unconfirmed.error())) << unconfirmed.error().Message();
  auto not_ours = backend_.ReconcileCompletedLockIntent(ctx_, Target("a.txt"), other);
  ASSERT_THAT(not_ours, IsOk());
  EXPECT_TRUE(not_ours->NotCompleted);

  // The plain backend's release by receipt takes the lock off again.
  ReleaseOutcome released = backend_.ReleaseToken(ctx_, Target("a.txt"), taken.Lock->Token);
  ASSERT_THAT(released.Err, IsOk());
  ASSERT_TRUE(released.Receipt.has_value());
  EXPECT_EQ(released.Receipt->State, "released");
  auto gone = backend_.Inspect(ctx_, Target("a.txt"));
  ASSERT_THAT(gone, IsOk());
  EXPECT_FALSE(gone->has_value());
  // No lock found, no ticket sent.
  EXPECT_TRUE(server_->Tickets().empty());
}

TEST_F(ControlBackendTest, AReceiptForAnotherOwnerIsNotTheIntentsLock) {
  CheckOut();
  // The backend speaks for another client than the one Subversion locks as.
  ControlSVNBackend b = Backend(testing::RealClient());
  b.WC = wc_;
  // Set before the intent is made, so backend and intent agree and validation passes. Subversion
  // still locks under the cached name, which makes the owner in the receipt the one thing that
  // does not fit.
  b.ClientID = kOtherUUID;
  IntentBackend::NewIntent made = b.NewLockIntent(Target("i.txt"), FreshMetadata(), kModeAcquire, kNow);
  ASSERT_THAT(made.Err, IsOk());
  LockIntent in = made.Intent;
  in.Stage = std::string(kStageLocking);
  LockOutcome out = b.AcquireLockIntentReceipt(ctx_, Target("i.txt"), in);
  EXPECT_THAT(out.Err, FailsWith("passport acquisition receipt binding mismatch"));
  EXPECT_FALSE(out.Lock.has_value());
  // The command's output comes back beside the error. The lock itself was taken in the repository,
  // so a caller must not read this failure as "no lock".
  EXPECT_FALSE(out.Output.empty());
  // Nor does the lock confirm or reconcile as this client's.
  auto confirmed = b.ConfirmLockIntent(ctx_, Target("i.txt"), in);
  ASSERT_FALSE(confirmed);
  EXPECT_TRUE(IsUncertain(confirmed.error())) << confirmed.error().Message();
  in.Stage = std::string(kStageChecking);
  auto reconciled = b.ReconcileCompletedLockIntent(ctx_, Target("i.txt"), in);
  ASSERT_THAT(reconciled, IsOk());
  EXPECT_TRUE(reconciled->NotCompleted);
}

TEST_F(ControlBackendTest, ALockCommandWithoutReceiptLeavesTheLockToConfirmation) {
  CheckOut();
  // A client that can confirm locks but gives no lock receipt.
  class ConfirmingClient : public testing::ForwardingClient {
   public:
    // Answers which optional operations the client has. Confirmation alone is enough to pass
    // validation, while the missing receipt and lock observation force the backend onto its
    // simpler paths.
    bool Offers(client::Operation op) const override { return op == client::Operation::kConfirmLock; }
    using ForwardingClient::ForwardingClient;
    base::Result<std::optional<client::LockInfo>> ConfirmLock(const base::Context& ctx, const std::string& wc,
                                                              const std::string& path,
                                                              const std::string& comment) override {
      // Counted by name, so the test can later tell that reconciliation went through ConfirmLock,
      // and did so once.
      Note("ConfirmLock");
      return inner_->ConfirmLock(ctx, wc, path, comment);
    }
  };
  auto cli = std::make_shared<ConfirmingClient>(testing::RealClient());
  ControlSVNBackend b = Backend(cli);
  b.WC = wc_;
  IntentBackend::NewIntent made = b.NewLockIntent(Target("g.txt"), FreshMetadata(), kModeAcquire, kNow);
  ASSERT_THAT(made.Err, IsOk());
  LockIntent in = made.Intent;
  in.Stage = std::string(kStageLocking);
  // The fallback runs the plain lock command. Success without a lock means only that the command
  // ended well; which lock it took is still to be proved.
  LockOutcome out = b.AcquireLockIntentReceipt(ctx_, Target("g.txt"), in);
  ASSERT_THAT(out.Err, IsOk());
  EXPECT_FALSE(out.Lock.has_value());
  EXPECT_EQ(cli->Count("LockWithComment"), 1);

  // Without lock observation, reconciliation is the confirmation.
  in.Stage = std::string(kStageChecking);
  auto reconciled = b.ReconcileCompletedLockIntent(ctx_, Target("g.txt"), in);
  ASSERT_THAT(reconciled, IsOk());
  EXPECT_FALSE(reconciled->NotCompleted);
  ASSERT_TRUE(reconciled->Lock.has_value());
  EXPECT_EQ(reconciled->Lock->Owner, kClientID);
  EXPECT_EQ(cli->Count("ConfirmLock"), 1);
  OutputOutcome unlocked = b.Unlock(ctx_, Target("g.txt"));
  ASSERT_THAT(unlocked.Err, IsOk());
  auto gone = b.Inspect(ctx_, Target("g.txt"));
  ASSERT_THAT(gone, IsOk());
  EXPECT_FALSE(gone->has_value());
}

// Covers the three outcomes in which no lock is returned: none in the repository, one of another
// owner, and one that fits this client but not the working copy.
TEST_F(ControlBackendTest, ReconciliationTellsAMissingLockFromAnUncertainOne) {
  CheckOut();
  // No repository lock: the lock command did not complete.
  LockIntent none = Intent("c.txt", FreshMetadata(), kModeAcquire, kStageChecking);
  auto missing = backend_.ReconcileCompletedLockIntent(ctx_, Target("c.txt"), none);
  ASSERT_THAT(missing, IsOk());
  EXPECT_TRUE(missing->NotCompleted);
  EXPECT_FALSE(missing->Lock.has_value());

  // Another owner holds the path, even with this intent's comment: not ours.
  LockIntent foreign = Intent("d.txt", FreshMetadata(), kModeAcquire, kStageChecking);
  // Owner and comment must both match. The comment here is the right one, so this shows that it is
  // not enough alone.
  ASSERT_THAT(repo_->Lock("d.txt", "mallory", FormatComment(foreign.Metadata)), IsOk());
  auto others = backend_.ReconcileCompletedLockIntent(ctx_, Target("d.txt"), foreign);
  ASSERT_THAT(others, IsOk());
  EXPECT_TRUE(others->NotCompleted);

  // This client's lock in the repository, but the working copy holds another
  // token: nothing proves which command took it.
  LockIntent ours = Intent("e.txt", FreshMetadata(), kModeAcquire, kStageLocking);
  LockOutcome taken = backend_.AcquireLockIntentReceipt(ctx_, Target("e.txt"), ours);
  ASSERT_THAT(taken.Err, IsOk());
  ASSERT_TRUE(taken.Lock.has_value());
  svntest::SvnOptions as_client;
  as_client.user = kClientID;
  // Steals the lock through the repository URL under the same owner name and comment. The
  // repository then has a new token while the working copy keeps the old one.
  ASSERT_THAT(repo_->SvnOk({"lock", "--force", "-m", FormatComment(ours.Metadata), repo_->UrlOf("e.txt")}, as_client),
              IsOk());
  ours.Stage = std::string(kStageChecking);
  auto uncertain = backend_.ReconcileCompletedLockIntent(ctx_, Target("e.txt"), ours);
  // Neither answer can be proved: owner and comment speak for this client, the token against it.
  // Reporting "not completed" would deny a lock that may be its own, so the result is a failure
  // that the caller has to handle.
  ASSERT_FALSE(uncertain);
  EXPECT_TRUE(IsUncertain(uncertain.error())) << uncertain.error().Message();
  auto unconfirmed = backend_.ConfirmLockIntent(ctx_, Target("e.txt"), ours);
  ASSERT_FALSE(unconfirmed);
  EXPECT_TRUE(IsUncertain(unconfirmed.error())) << unconfirmed.error().Message();
}

TEST_F(ControlBackendTest, InspectAsksTheServerAboutPassportLocksOnly) {
  CheckOut();
  // No lock, and a foreign lock: reported as they are, no ticket.
  auto none = backend_.Inspect(ctx_, Target("f.txt"));
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  // The comment "mine" is not a passport comment, which is what keeps the server out of it. The
  // owner does not matter, as the later case with a passport comment under the same owner shows.
  ASSERT_THAT(repo_->Lock("b.txt", "mallory", "mine"), IsOk());
  auto foreign = backend_.Inspect(ctx_, Target("b.txt"));
  ASSERT_THAT(foreign, IsOk());
  ASSERT_TRUE(foreign->has_value());
  EXPECT_EQ((*foreign)->Owner, "mallory");
  EXPECT_EQ((*foreign)->Comment, "mine");
  EXPECT_TRUE(server_->Tickets().empty());

  // A passport lock, this client's own: one expiry ticket, then the lock as
  // the second inspection finds it.
  LockIntent in = Intent("f.txt", FreshMetadata(), kModeAcquire, kStageLocking);
  LockOutcome taken = backend_.AcquireLockIntentReceipt(ctx_, Target("f.txt"), in);
  ASSERT_THAT(taken.Err, IsOk());
  ASSERT_TRUE(taken.Lock.has_value());
  auto kept = backend_.Inspect(ctx_, Target("f.txt"));
  ASSERT_THAT(kept, IsOk());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, *taken.Lock);
  std::vector<v1::Ticket> sent = server_->Tickets();
  // One ticket for one inspection, although the lock is read twice: the second reading must not
  // start another expiry check.
  ASSERT_EQ(sent.size(), 1u);
  const v1::Ticket& expiry = sent[0];
  EXPECT_EQ(expiry.Type, v1::kExpirePassportPath);
  EXPECT_EQ(expiry.ClientID, kClientID);
  EXPECT_EQ(expiry.CreatedAt, "2026-03-01T09:30:00.5Z");
  // Names the repository and path only, with no token or comment. The expected text is exact, so
  // added fields or another order would show.
  EXPECT_EQ(expiry.Payload, R"({"repo_id":"5a8e0d62-2f1c-4b7e-9d3a-6c1f0e2b7a41","path":"f.txt"})");

  // The server finds it run out and removes it: the second inspection shows
  // no lock; every inspection draws new identifiers.
  server_->hooks[std::string(v1::kExpirePassportPath)] = [&] {
    // Removes the lock inside the repository, with no client involved, between the two readings of
    // one Inspect call. The result can only be empty if the backend drops the first reading and
    // looks again.
    auto rm = svntest::RunCommandOk({"svnadmin", "rmlocks", repo_->path().string(), "f.txt"});
    EXPECT_THAT(rm, IsOk());
  };
  clock_->Advance(2s);
  auto expired = backend_.Inspect(ctx_, Target("f.txt"));
  ASSERT_THAT(expired, IsOk());
  EXPECT_FALSE(expired->has_value());
  sent = server_->Tickets();
  ASSERT_EQ(sent.size(), 2u);
  // Unlike a cancellation, each expiry check is a new question about the present state, so it must
  // not repeat an earlier ticket and get the answer given then.
  EXPECT_NE(sent[1].OperationID, sent[0].OperationID);
  EXPECT_NE(sent[1].RequestID, sent[0].RequestID);
  EXPECT_EQ(sent[1].CreatedAt, "2026-03-01T09:30:02.5Z");

  // A refused expiry check gives no lock, only the failure.
  server_->hooks.clear();
  // A passport lock held by another client is checked as well, since the comment and not the owner
  // decides.
  ASSERT_THAT(repo_->Lock("f.txt", "mallory", FormatComment(FreshMetadata())), IsOk());
  server_->refusals[std::string(v1::kExpirePassportPath)] = {"LOCK-9999", "server.busy"};
  auto refused = backend_.Inspect(ctx_, Target("f.txt"));
  // The lock was already read when the server refused. It is withheld all the same, because it may
  // have run out and nobody has confirmed that it still stands.
  EXPECT_THAT(refused, FailsWith("passport acquisition failed: LOCK-9999: server.busy"));

  // Without fencing the lock is reported unchecked.
  backend_.FenceAcquisitions = false;
  auto unchecked = backend_.Inspect(ctx_, Target("f.txt"));
  ASSERT_THAT(unchecked, IsOk());
  ASSERT_TRUE(unchecked->has_value());
  EXPECT_EQ((*unchecked)->Owner, "mallory");
  // The third ticket is the refused check above; the inspection without fencing sent none.
  EXPECT_EQ(server_->Tickets().size(), 3u);
}

TEST_F(ControlBackendTest, NeedsLockPathsLeaveAppendOnlyFilesOut) {
  CheckOut();
  svntest::SvnOptions in_wc;
  in_wc.cwd = wc_;
  // Set in the working copy and not committed, so the shared repository stays as it was for the
  // other tests.
  ASSERT_THAT(repo_->SvnOk({"propset", "svn:needs-lock", "*", "a.txt", "b.txt", "dir/h.txt"}, in_wc), IsOk());
  ASSERT_THAT(repo_->SvnOk({"propset", "tavrel:append-only", "yes", "b.txt", "c.txt"}, in_wc), IsOk());
  auto paths = backend_.NeedsLockPaths(ctx_, wc_);
  ASSERT_THAT(paths, IsOk());
  // a.txt and dir/h.txt need a lock and are listed. b.txt needs one too but is append-only and
  // drops out; c.txt is append-only without needing a lock and was never a candidate.
  EXPECT_EQ(*paths, (std::set<std::string>{"a.txt", "dir/h.txt"}));

  ControlSVNBackend bare;
  EXPECT_THAT(bare.NeedsLockPaths(ctx_, wc_), FailsWith("passport SVN backend: nil client"));
  EXPECT_THAT(bare.Inspect(ctx_, Target("a.txt")), FailsWith("passport SVN backend: nil client"));
  EXPECT_THAT(bare.Unlock(ctx_, Target("a.txt")).Err, FailsWith("passport SVN backend: nil client"));
  // With no client a release reports neither an error nor a receipt. Only a receipt shows that a
  // lock was released, so an empty Err is not enough to conclude it.
  ReleaseOutcome nothing = bare.ReleaseToken(ctx_, Target("a.txt"), "opaquelocktoken:x");
  EXPECT_THAT(nothing.Err, IsOk());
  EXPECT_FALSE(nothing.Receipt.has_value());
}

}  // namespace
}  // namespace tavrel::passport
