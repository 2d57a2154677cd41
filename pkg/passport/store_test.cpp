// The passport store's byte form and the checks of its load, path cleaning
// and the ownership test of a lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/passport/manager_test_support.hpp"

namespace tavrel::passport {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
using testing::FakeBackend;
using testing::IntentFakeBackend;
using testing::ReceiptBackend;

// The parse result is used unchecked, so the text must be a valid RFC 3339 time.
base::WallTime At(std::string_view text) { return base::ParseRFC3339(text)->time; }

// A record that load accepts with a plain backend. Realm and close time stay unset, so tests that
// need them set them, and the others cover their unset form.
Passport Active(std::string path) {
  Passport p;
  p.Path = std::move(path);
  p.PassportID = "6f1d2c8e-0a51-4c35-9f43-5e1c9b0d7a11";
  p.InstanceUID = "inst-1";
  p.FencingToken = "opaquelocktoken:1";
  p.IssuedAt = At("2026-03-01T10:00:00Z");
  // The times differ in their fractions on purpose: none, two digits here and nine digits below,
  // so the byte test covers each width.
  p.LastHeartbeatAt = At("2026-03-01T10:05:00.25Z");
  p.ExpiresAt = At("2026-03-01T10:20:00.123456789Z");
  p.HardExpiresAt = At("2026-03-02T10:00:00Z");
  p.State = std::string(kStateActive);
  return p;
}

control::v1::Ticket TicketOf(std::string type) {
  control::v1::Ticket t;
  t.Schema = "tavrel.control/v1";
  t.OperationID = "11111111-2222-4333-8444-555555555555";
  t.RequestID = "66666666-7777-4888-9999-000000000000";
  t.Type = std::move(type);
  t.ClientID = "client-1";
  t.CreatedAt = "2026-03-01T09:59:59.5Z";
  // Nesting and angle brackets make a payload that was escaped or reordered on its way through the
  // store show up in the equality checks.
  t.Payload = R"({"path":"d/b.txt","count":3,"nested":{"list":[1,"<x>"]}})";
  return t;
}

// A record that load accepts with an intent backend: no token, state pending, and metadata that
// repeats the passport's identity and times. The refusal cases each start from it and break one of
// these rules.
Passport Pending(std::string path) {
  Passport p = Active(std::move(path));
  p.FencingToken.clear();
  // Unset, so that the zero time is written and read back for a plain WallTime as well.
  p.LastHeartbeatAt = {};
  p.RealmID = "realm-1";
  p.State = std::string(kStatePending);
  LockIntent in;
  in.Acquisition = TicketOf("ARM_PASSPORT_ACQUISITION");
  in.Stage = std::string(kStageLocking);
  in.RepoID = "repo-1";
  in.ClientID = "client-1";
  // The intent's path is fixed and does not follow the argument, which sets only the passport's
  // local path.
  in.Path = "d/b.txt";
  in.Mode = std::string(kModeMigrate);
  in.Metadata.AcquisitionID = "acq-1";
  in.Metadata.PassportID = p.PassportID;
  in.Metadata.InstanceUID = p.InstanceUID;
  in.Metadata.PreviousToken = "opaquelocktoken:0";
  in.Metadata.RealmID = p.RealmID;
  in.Metadata.IssuedAt = p.IssuedAt;
  in.Metadata.ExpiresAt = p.ExpiresAt;
  in.Metadata.HardExpiresAt = p.HardExpiresAt;
  in.Ticket = TicketOf("PREPARE_PASSPORT_REPLACEMENT");
  p.Pending = in;
  return p;
}

// Seven inputs come down to two: the first and sixth clean to "/w/b.txt", the second and last to
// "/w/a.txt", and the three between clean to "." and are dropped. The result starts with a
// although b came first, which shows the sort.
TEST(CleanPathsTest, TrimsCleansDropsAndSorts) {
  EXPECT_EQ(detail::cleanPaths({" /w/b.txt ", "/w/./a.txt", "", "  ", ".", "/w//b.txt", "/w/x/../a.txt"}),
            (std::vector<std::string>{"/w/a.txt", "/w/b.txt"}));
  EXPECT_TRUE(detail::cleanPaths({"", "."}).empty());
}

TEST(OwnsTest, NeedsTheTokenAndThePassportsIdentity) {
  Passport p = Active("/w/a.txt");
  Metadata m{.PassportID = p.PassportID,
             .InstanceUID = p.InstanceUID,
             .ExpiresAt = p.ExpiresAt,
             .HardExpiresAt = p.HardExpiresAt};
  const std::string mine = FormatComment(m);
  // Each comment differs from the passport in one field. A changed field is put back before the
  // next one is changed; otherwise a later case could pass because of an earlier difference.
  m.PassportID = "another";
  const std::string other_id = FormatComment(m);
  m.PassportID = p.PassportID;
  m.InstanceUID = "inst-2";
  const std::string other_instance = FormatComment(m);
  m.InstanceUID = p.InstanceUID;
  m.RealmID = "any realm";
  const std::string other_realm = FormatComment(m);
  struct Case {
    const char* name;
    std::optional<Lock> lock;
    bool owns;
  };
  const Case cases[] = {
      {"no lock", std::nullopt, false},
      {"its lock", Lock{p.FencingToken, "me", mine}, true},
      {"realm is not compared", Lock{p.FencingToken, "me", other_realm}, true},
      {"another token", Lock{"opaquelocktoken:2", "me", mine}, false},
      {"another passport", Lock{p.FencingToken, "me", other_id}, false},
      {"another instance", Lock{p.FencingToken, "me", other_instance}, false},
      {"a foreign comment", Lock{p.FencingToken, "me", "plain lock"}, false},
  };
  // The case name is printed on failure, as all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(detail::owns(p, c.lock), c.owns) << c.name;
}

// One record has a realm and a close time and the other has neither, so both forms of realm_id and
// close_after are pinned. They are passed as b, a to show that EncodeStore sorts by path.
TEST(StoreCodecTest, WritesTheExactByteForm) {
  Passport a = Active("/w/a.txt");
  a.RealmID = "realm-1";
  a.CloseAfter = At("2026-03-01T10:10:00Z");
  Passport b = Active("/w/b.txt");
  auto bytes = detail::EncodeStore({b, a});
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(*bytes, R"([
  {
    "path": "/w/a.txt",
    "passport_id": "6f1d2c8e-0a51-4c35-9f43-5e1c9b0d7a11",
    "instance_uid": "inst-1",
    "realm_id": "realm-1",
    "fencing_token": "opaquelocktoken:1",
    "issued_at": "2026-03-01T10:00:00Z",
    "last_heartbeat_at": "2026-03-01T10:05:00.25Z",
    "expires_at": "2026-03-01T10:20:00.123456789Z",
    "hard_expires_at": "2026-03-02T10:00:00Z",
    "close_after": "2026-03-01T10:10:00Z",
    "state": "active"
  },
  {
    "path": "/w/b.txt",
    "passport_id": "6f1d2c8e-0a51-4c35-9f43-5e1c9b0d7a11",
    "instance_uid": "inst-1",
    "fencing_token": "opaquelocktoken:1",
    "issued_at": "2026-03-01T10:00:00Z",
    "last_heartbeat_at": "2026-03-01T10:05:00.25Z",
    "expires_at": "2026-03-01T10:20:00.123456789Z",
    "hard_expires_at": "2026-03-02T10:00:00Z",
    "close_after": "0001-01-01T00:00:00Z",
    "state": "active"
  }
]
)");
  // No passports still give a JSON array, not an empty file.
  EXPECT_EQ(*detail::EncodeStore({}), "[]\n");
}

TEST(StoreCodecTest, AnIntentTravelsWholeAndByteStable) {
  const Passport p = Pending("/w/d/b.txt");
  auto bytes = detail::EncodeStore({p});
  ASSERT_THAT(bytes, IsOk());
  EXPECT_THAT(*bytes, ::testing::HasSubstr(R"("last_heartbeat_at": "0001-01-01T00:00:00Z")"));
  EXPECT_THAT(*bytes, ::testing::HasSubstr(R"("pending": {
      "acquisition": {
        "schema": "tavrel.control/v1",)"));
  auto back = DecodeStore(*bytes);
  ASSERT_THAT(back, IsOk());
  ASSERT_EQ(back->size(), 1u);
  const Passport& q = (*back)[0];
  // Stops the test here if a part of the intent was lost, since the lines below dereference all
  // three optionals.
  ASSERT_TRUE(q.Pending && q.Pending->Acquisition && q.Pending->Ticket);
  EXPECT_EQ(q.LastHeartbeatAt, base::WallTime{});
  EXPECT_EQ(q.Pending->Metadata, p.Pending->Metadata);
  EXPECT_EQ(q.Pending->Ticket->Payload, p.Pending->Ticket->Payload);
  EXPECT_EQ(q.Pending->Acquisition->CreatedAt, p.Pending->Acquisition->CreatedAt);
  EXPECT_EQ(q.Pending->Stage, p.Pending->Stage);
  // Encoding the decoded records must give the same bytes, which also covers the fields not
  // compared one by one above.
  EXPECT_EQ(*detail::EncodeStore(*back), *bytes);

  // Members this program does not know are passed by, in tickets too.
  std::string extended = *bytes;
  const std::string at = R"("schema": "tavrel.control/v1",)";
  // The first "schema" in the text belongs to the acquisition ticket, so the unknown member lands
  // inside a ticket, where decodeTicket has to filter it out.
  extended.replace(extended.find(at), at.size(), at + R"("later": [1],)");
  // A replacement of length zero is an insertion. The first "state" belongs to the passport, whose
  // state is written before its intent, so this unknown member lands in the entry itself.
  extended.replace(extended.find(R"("state")"), 0, R"("later": {"x": 1}, )");
  auto lenient = DecodeStore(extended);
  ASSERT_THAT(lenient, IsOk());
  // Unknown members are ignored, not kept: saving again gives the bytes from before they were
  // added.
  EXPECT_EQ(*detail::EncodeStore(*lenient), *bytes);
}

class StoreTest : public ::testing::Test {
 protected:
  // Both folders are needed because the manager is opened with a working copy: saveLocked then
  // demands ".svn" and does not create the store's folder.
  void SetUp() override {
    fs::create_directories(wc_ / ".svn");
    fs::create_directories(store_.parent_path());
  }
  // The instance must match the "inst-1" of the sample records, or load refuses the releasing and
  // pending ones.
  base::Result<std::unique_ptr<Manager>> OpenStore(std::shared_ptr<Backend> b) {
    Config cfg;
    cfg.WorkingCopy = wc_.string();
    return Manager::Open(store_.string(), "inst-1", std::move(b), cfg);
  }
  // Encodes without a manager, so records that load would refuse can still be put on disk.
  void WriteStore(const std::vector<Passport>& records) {
    auto bytes = detail::EncodeStore(records);
    ASSERT_THAT(bytes, IsOk());
    WriteFile(store_, *bytes);
  }

  ::tavrel::testing::TempDir dir_;
  // Built from dir_, and store_ from wc_ in turn. Members are initialized in the order they are
  // declared, so that order has to stay.
  fs::path wc_ = dir_.path() / "wc";
  fs::path store_ = wc_ / ".tavrel" / "passports" / "passports.json";
};

TEST_F(StoreTest, LoadRefusesEntriesItCannotCarryOn) {
  // The fakes differ in the optional interfaces that load looks for: plain has neither, receipts
  // can carry a release on, and intents can carry a pending lock on.
  auto plain = std::make_shared<FakeBackend>();
  auto receipts = std::make_shared<ReceiptBackend>();
  auto intents = std::make_shared<IntentFakeBackend>();
  auto refusing = std::make_shared<IntentFakeBackend>();
  // This backend has the intent interface but rejects the intent, so its case passes the earlier
  // checks and fails in ValidateLockIntent.
  refusing->validate_error = "intent refused";
  // Takes the record by value, so changing it for one case leaves the shared original alone.
  auto with = [](Passport p, const std::function<void(Passport&)>& change) {
    change(p);
    return p;
  };
  Passport releasing = with(Active("/w/a.txt"), [](Passport& p) { p.State = std::string(kStateReleasing); });
  struct Case {
    const char* name;
    std::vector<Passport> records;
    std::shared_ptr<Backend> backend;
    const char* error;  // null: loads
  };
  const Case cases[] = {
      {"releasing, receipts", {releasing}, receipts, nullptr},
      {"releasing, no receipts", {releasing}, plain, "passport release binding or backend unavailable"},
      {"releasing, another instance",
       {with(releasing, [](Passport& p) { p.InstanceUID = "inst-2"; })},
       receipts,
       "passport release binding or backend unavailable"},
      {"lost with a token", {with(Active("/w/a.txt"), [](Passport& p) { p.State = "lost"; })}, plain, nullptr},
      {"lost without a token",
       {with(Active("/w/a.txt"),
             [](Passport& p) {
               // Clearing the token shows that a lost record still needs one; the case before
               // keeps it and loads.
               p.State = "lost";
               p.FencingToken.clear();
             })},
       plain,
       "passport store contains invalid entry"},
      {"pending", {Pending("/w/d/b.txt")}, intents, nullptr},
      {"pending, plain backend",
       {Pending("/w/d/b.txt")},
       plain,
       "passport pending record requires its durable backend"},
      {"pending with a token",
       {with(Pending("/w/d/b.txt"), [](Passport& p) { p.FencingToken = "t"; })},
       intents,
       "passport pending record requires its durable backend"},
      {"intent on an active record",
       {with(Pending("/w/d/b.txt"), [](Passport& p) { p.State = "active"; })},
       intents,
       "passport pending record requires its durable backend"},
      {"pending, other realm in the intent",
       {with(Pending("/w/d/b.txt"), [](Passport& p) { p.Pending->Metadata.RealmID = "realm-2"; })},
       intents,
       "passport pending metadata mismatch"},
      {"pending, other expiry in the intent",
       {with(Pending("/w/d/b.txt"), [](Passport& p) { p.ExpiresAt += std::chrono::seconds(1); })},
       intents,
       "passport pending metadata mismatch"},
      {"pending, another instance",
       {with(Pending("/w/d/b.txt"),
             [](Passport& p) {
               // Both sides are changed, so the passport and its intent agree and only the
               // comparison with the manager's own instance can fail.
               p.InstanceUID = "inst-2";
               p.Pending->Metadata.InstanceUID = "inst-2";
             })},
       intents,
       "passport pending metadata mismatch"},
      {"intent refused by the backend", {Pending("/w/d/b.txt")}, refusing, "intent refused: /w/d/b.txt"},
      {"two spellings of one path", {Active("/w/a.txt"), Active("/w//a.txt")}, plain, "duplicate passport path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the store of the previous case, so each case loads just its own records.
    WriteStore(c.records);
    auto m = OpenStore(c.backend);
    if (c.error == nullptr) {
      EXPECT_THAT(m, IsOk());
    } else {
      EXPECT_THAT(m, FailsWith(c.error));
    }
  }
}

TEST_F(StoreTest, LoadReportsAnUnreadableOrCorruptStore) {
  auto plain = std::make_shared<FakeBackend>();
  EXPECT_THAT(OpenStore(plain), IsOk());  // no file: no passports
  // Valid JSON with a wrong member type, so the failure comes from decodePassport and not from the
  // parser.
  WriteFile(store_, "[{\"path\": 3}]");
  EXPECT_THAT(OpenStore(plain), FailsContaining("passport store corrupt: "));
  WriteFile(store_, "[] []");
  EXPECT_THAT(OpenStore(plain), FailsContaining("passport store corrupt: json: trailing data"));
  fs::remove(store_);
  // A folder in place of the file exists but cannot be read as a file, so load must report it and
  // not take it for a missing store.
  fs::create_directory(store_);
  EXPECT_THAT(OpenStore(plain), FailsContaining("passport store read: "));
}

TEST_F(StoreTest, ALoadedIntentIsSavedBackUnchanged) {
  Passport other = Active(" /w/a.txt");
  // Written uncleaned, so that the load has a spelling to change.
  other.Path = "/w/./a.txt";
  WriteStore({Pending("/w/d/b.txt"), other});
  const std::string before = ReadFile(store_);
  auto m = OpenStore(std::make_shared<IntentFakeBackend>());
  ASSERT_THAT(m, IsOk());
  std::vector<Passport> snap = (*m)->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Path, "/w/a.txt");  // stored under its cleaned path
  ASSERT_TRUE(snap[1].Pending && snap[1].Pending->Ticket);
  EXPECT_EQ(snap[1].Pending->Ticket->Payload, Pending("").Pending->Ticket->Payload);
  ASSERT_THAT(ManagerTestAccess::Save(**m), IsOk());
  const std::string after = ReadFile(store_);
  // Only the part from the pending record on is compared, because the other record's path changes
  // from "/w/./a.txt" to "/w/a.txt". The pending record sorts last under both spellings, so the
  // cut takes it whole.
  EXPECT_EQ(after.substr(after.find("\"path\": \"/w/d/b.txt\"")),
            before.substr(before.find("\"path\": \"/w/d/b.txt\"")));
}

TEST_F(StoreTest, SaveWritesAPrivateFileAndNeedsTheWorkingCopy) {
  auto m = OpenStore(std::make_shared<FakeBackend>());
  ASSERT_THAT(m, IsOk());
  ASSERT_THAT(ManagerTestAccess::Save(**m), IsOk());
  EXPECT_EQ(ReadFile(store_), "[]\n");
  struct stat st {};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_THAT(ManagerTestAccess::Put(**m, Active("/w/a.txt")), IsOk());
  const std::string saved = ReadFile(store_);
  // Only ".svn" goes; the store's folder is still there and writable, so it is the working copy
  // check that stops the save.
  fs::remove_all(wc_ / ".svn");
  EXPECT_THAT(ManagerTestAccess::Put(**m, Active("/w/b.txt")), FailsWith("passport: working copy metadata is missing"));
  // The refused save must leave the last good file as it was.
  EXPECT_EQ(ReadFile(store_), saved);
  for (const auto& e : fs::directory_iterator(store_.parent_path())) {
    EXPECT_EQ(e.path().filename(), "passports.json");  // no temporary file stays behind
  }

  // Without a working copy, the store's folder is made.
  const fs::path loose = dir_.path() / "loose" / "passports.json";
  // The default Config names no working copy, so saveLocked takes its other branch and creates the
  // missing "loose" folder.
  auto free = Manager::Open(loose.string(), "inst-1", std::make_shared<FakeBackend>(), {});
  ASSERT_THAT(free, IsOk());
  ASSERT_THAT(ManagerTestAccess::Save(**free), IsOk());
  ASSERT_EQ(::stat(loose.parent_path().c_str(), &st), 0);
  // The store's folder must be closed to group and others, as the file itself is.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tavrel::passport
