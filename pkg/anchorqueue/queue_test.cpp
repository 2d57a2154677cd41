// The release queue on real files: what the file holds after each change,
// what a file must be to open, the limits, the states a pass moves an
// intent through, and the poisoned store after a failed save.
#include "pkg/anchorqueue/queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchorqueue {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using namespace std::chrono_literals;

// 64 characters, the same length as the 64 of 'b' that the conflict test swaps in, so those two
// fingerprints differ in content alone.
const std::string kFingerprint(64, 'a');

// The default for id is evaluated at each call, so two calls give two different identifiers. A
// test that repeats a confirmation has to keep the payload it made first and pass that one again.
cv1::RepoAnchorQueuePayload Payload(const std::string& path = "docs", int64_t files = 2,
                                    std::string id = base::Uuid::NewRandom().String()) {
  cv1::RepoAnchorQueuePayload p;
  auto& plan = p.RepoAnchorBatchPayload.RepoAnchorPlanPayload;
  plan.ServerID = "srv";
  plan.RepoID = "repo";
  plan.Path = path;
  plan.Action = "release";
  p.RepoAnchorBatchPayload.Fingerprint = kFingerprint;
  p.IntentID = std::move(id);
  p.Files = files;
  return p;
}

// Snap("docs", 3) lists docs/f0, docs/f1 and docs/f2. Where a test passes both a payload and a
// snapshot, it keeps the number of paths equal to the payload's Files.
Snapshot Snap(const std::string& folder = "docs", int64_t files = 2) {
  Snapshot s{.RootID = "1:2"};
  for (int64_t i = 0; i < files; i++) s.Paths.push_back(folder + "/f" + std::to_string(i));
  return s;
}

class QueueTest : public ::testing::Test {
 protected:
  fs::path File() const { return dir_ / "queue.json"; }
  // A failed opening is recorded with EXPECT and not ASSERT, because ASSERT returns without a
  // value and cannot stand in a function that has to return one.
  std::unique_ptr<Store> Open() {
    auto store = Store::Open(File(), clock_);
    EXPECT_THAT(store, IsOk());
    return store ? std::move(*store) : nullptr;
  }
  // Operation, URL and root are fixed, so two calls differ in payload and snapshot alone. The
  // default snapshot fits the default Payload(); for another folder or file count a test passes
  // its own snapshot or nullopt.
  base::Result<Intent> Add(Store& s, const cv1::RepoAnchorQueuePayload& p, std::optional<Snapshot> snap = Snap()) {
    return s.EnqueueSnapshot(p, "op-1", "svn+ssh://h/r", "/home/u/docs", snap);
  }
  // Reads the file anew at each call, so assertions made on it see what was saved and not what the
  // store holds in memory.
  json::Value OnDisk() const {
    auto v = json::Decode(ReadFile(File()));
    EXPECT_THAT(v, IsOk());
    return v ? *v : json::Value();
  }

  TempDir dir_;
  // Handed to each store a test opens, so a reopened store reads the same clock and a test sets
  // the age of an intent by calling Advance.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
};

// The file is compact JSON in its fixed key order, owner-only, and a
// repeated confirmation answers the stored intent without writing.
TEST_F(QueueTest, AnAddedIntentIsSavedCompactOwnerOnlyAndAnsweredAgainUnchanged) {
  auto store = Open();
  EXPECT_FALSE(fs::exists(File())) << "an empty queue writes nothing";
  const auto p = Payload();
  auto added = Add(*store, p);
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ(added->Result.RepoAnchorBatchResult.State, "queued");

  const std::string text = ReadFile(File());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The mask keeps the nine permission bits. Comparing for equality, rather than testing the two
  // expected bits, also proves that group and others have none: the mode is 0600.
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const json::Value doc = OnDisk();
  // ElementsAre compares order as well as names, so a key that is moved, added or missing fails
  // the test.
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc["intents"][0].items()) keys.push_back(k);
  EXPECT_THAT(
      keys, ::testing::ElementsAre("payload", "operation_id", "repo_url", "root", "snapshot", "created_at", "result"));
  keys.clear();
  for (const auto& [k, _] : doc["intents"][0]["payload"].items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("server_id", "repo_id", "path", "action", "fingerprint", "intent_id", "files"));

  // The state moves on before the confirmation is repeated. An answer of "running" can then come
  // only from the stored intent, since a fresh one would say "queued".
  ASSERT_THAT(store->Set(p.IntentID, "queued", {.State = "running"}), IsOk());
  const std::string running = ReadFile(File());
  auto again = Add(*store, p, std::nullopt);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Result.RepoAnchorBatchResult.State, "running");
  EXPECT_EQ(ReadFile(File()), running);
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename(), "queue.json") << "no temporary file is left";
  }
}

// Each row repeats the stored identifier with one part of the confirmation changed. The rows share
// one store, so a refused addition must leave the stored intent as it was, or the closing repeat
// of p would not be answered.
TEST_F(QueueTest, TheSameIdentifierWithAnotherConfirmationConflicts) {
  auto store = Open();
  const auto p = Payload();
  ASSERT_THAT(Add(*store, p), IsOk());
  struct row {
    std::string name;
    // A function and not a ready result, so the additions run in the loop, one after another, each
    // reported under its row's name.
    std::function<base::Result<Intent>()> add;
  };
  const std::vector<row> rows = {
      {"fingerprint",
       [&] {
         auto q = p;
         q.RepoAnchorBatchPayload.Fingerprint = std::string(64, 'b');
         return Add(*store, q);
       }},
      {"file count",
       [&] {
         auto q = p;
         // The snapshot grows to three paths along with the count. The two agree with each other,
         // and the difference from the stored confirmation is all that is left to refuse.
         q.Files = 3;
         return Add(*store, q, Snap("docs", 3));
       }},
      {"root", [&] { return store->EnqueueSnapshot(p, "op-1", "svn+ssh://h/r", "/home/u/other", Snap()); }},
      {"snapshot",
       [&] {
         Snapshot s = Snap();
         // Folder and number of paths stay the same; docs/f1 alone becomes docs/g, so comparing
         // counts would not be enough to notice it.
         s.Paths[1] = "docs/g";
         return Add(*store, p, s);
       }},
  };
  for (const row& r : rows) EXPECT_THAT(r.add(), FailsWith(ErrConflict().Message())) << r.name;
  EXPECT_THAT(Add(*store, p, std::nullopt), IsOk()) << "no snapshot: the stored one answers";
}

TEST_F(QueueTest, ConfirmationsThatBreakARuleAreRefused) {
  auto store = Open();
  struct row {
    std::string name;
    cv1::RepoAnchorQueuePayload payload;
    std::optional<Snapshot> snap;
  };
  // One file and no snapshot, a shape the queue accepts for an ordinary folder, so the path is
  // what these rows are refused for.
  auto with_path = [](const std::string& path) { return Payload(path, 1); };
  auto upper = Payload();
  // A UUID parser may read both spellings as one value; the queue takes the lower-case text only,
  // so an identifier has a single spelling to compare.
  upper.IntentID = base::ToUpper(upper.IntentID);
  Snapshot twins = Snap();
  // Still two paths for two files, but where names ignore case they would be one and the same
  // file.
  twins.Paths = {"docs/a", "docs/A"};
  Snapshot outside = Snap();
  // "else/b" is well formed and the count is still two; its one fault is that it does not lie
  // under "docs".
  outside.Paths = {"docs/a", "else/b"};
  auto pin = Payload();
  pin.RepoAnchorBatchPayload.RepoAnchorPlanPayload.Action = "download";
  const std::vector<row> rows = {
      {"no files", Payload("docs", 0), std::nullopt},
      {"too many files", Payload("docs", 20001), std::nullopt},
      {"dot dot", with_path("docs/../x"), std::nullopt},
      {"trailing slash", with_path("docs/"), std::nullopt},
      {".svn in any case", with_path("docs/.SVN"), std::nullopt},
      {"component ending in a dot", with_path("docs."), std::nullopt},
      {"drive colon", with_path("c:docs"), std::nullopt},
      {"upper-case identifier", upper, std::nullopt},
      {"not a release", pin, std::nullopt},
      {"paths differing in case only", Payload(), twins},
      {"path outside the folder", Payload(), outside},
  };
  for (const row& r : rows) {
    EXPECT_THAT(Add(*store, r.payload, r.snap), FailsWith("invalid release confirmation")) << r.name;
  }
  // The upper limit is inclusive: 20000 files are taken, where the 20001 of the table are refused.
  EXPECT_THAT(Add(*store, Payload("docs", 20000), std::nullopt), IsOk());
  EXPECT_THAT(Add(*store, Payload(".", 2), Snap("x")), IsOk()) << "the root holds any path";
}

TEST_F(QueueTest, ThirtyTwoWaitingIntentsFillTheQueue) {
  auto store = Open();
  for (int i = 0; i < 31; i++) ASSERT_THAT(Add(*store, Payload("d" + std::to_string(i), 1), std::nullopt), IsOk());
  ASSERT_THAT(Add(*store, Payload("other", 1), std::nullopt), IsOk()) << "the 32nd";
  auto more = Payload("else", 1);
  // A different repository, so the refusal shows that the 32 are counted over the whole store and
  // not for each repository.
  more.RepoAnchorBatchPayload.RepoAnchorPlanPayload.RepoID = "another-repo";
  EXPECT_THAT(Add(*store, more, std::nullopt), FailsWith(ErrFull().Message()));
  EXPECT_EQ(store->List().size(), 32u);
}

// A full store of 128 makes room only by dropping the oldest superseded,
// settled intent older than a day; this very addition's supersession counts.
TEST_F(QueueTest, AFullStoreDropsOnlyAnOldSupersededSettledIntent) {
  auto store = Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 128; i++) {
    auto p = Payload("d" + std::to_string(i), 1);
    ASSERT_THAT(Add(*store, p, std::nullopt), IsOk());
    // Settling each intent at once keeps it from waiting, so the limit of 32 waiting intents does
    // not stop the loop on its way to 128.
    ASSERT_THAT(store->Set(p.IntentID, "queued", {.State = "failed", .FailureCode = "X", .FailureKey = "k"}), IsOk());
    ids.push_back(p.IntentID);
  }
  EXPECT_THAT(Add(*store, Payload("new", 1), std::nullopt), FailsWith(ErrFull().Message())) << "none superseded";
  EXPECT_THAT(Add(*store, Payload("d5", 1), std::nullopt), FailsWith(ErrFull().Message())) << "too young";
  // 25 hours is past the one-day limit, so the folder refused a moment ago now goes in.
  // Payload("d5", 1) makes a new identifier each time, which makes this an addition and not a
  // repeat of ids[5].
  clock_->Advance(25h);
  ASSERT_THAT(Add(*store, Payload("d5", 1), std::nullopt), IsOk());
  const auto list = store->List();
  // 128 less the dropped intent plus the new one is 128 again. The size cannot tell which one
  // went, so the next check looks for ids[5] by its identifier.
  ASSERT_EQ(list.size(), 128u);
  EXPECT_TRUE(std::ranges::none_of(list, [&](const Intent& in) { return in.Payload.IntentID == ids[5]; }));
}

// The file a stop left: every rule of the document holds or the whole
// file is refused; an intent left running is settled as interrupted.
// (A bad intent inside a good document costs only itself: below.)
TEST_F(QueueTest, OpeningRefusesAnythingButAValidDocument) {
  auto store = Open();
  const auto p = Payload();
  ASSERT_THAT(Add(*store, p), IsOk());
  // Taken from a file the store itself wrote, so whatever an edit changes is the document's only
  // departure from a valid one.
  const json::Value good = OnDisk();
  // Works on a copy of good, so no row builds on the edit of another.
  auto edited = [&](const std::function<void(json::Value&)>& edit) {
    json::Value v = good;
    edit(v);
    return json::Encode(v);
  };
  // The stored intent and 128 copies make 129, one more than the store holds. The copies also
  // repeat an identifier, but a repeat alone would cost just that intent; here the number condemns
  // the whole document.
  json::Value many = good;
  for (int i = 0; i < 128; i++) many["intents"].push_back(good["intents"][0]);
  struct row {
    std::string name;
    std::string text;
    std::string error;  // a part of the refusal
  };
  const std::string dup = ReadFile(File());
  // The duplicate member is written out as text, because a decoded object holds a key once and
  // could not be edited into that shape.
  const std::vector<row> rows = {
      {"empty file", "", "json: "},
      {"trailing data", dup + " {}", "release queue has trailing data"},
      {"unknown key in the document", edited([](json::Value& v) { v["extra"] = 1; }), "unknown key"},
      {"duplicate member", "{\"schema\":\"tavrel.anchor-release-queue/v1\",\"schema\":\"x\",\"intents\":[]}",
       "duplicate member"},
      {"other schema", edited([](json::Value& v) { v["schema"] = "tavrel.anchor-release-queue/v2"; }),
       "invalid release queue"},
      {"129 intents", json::Encode(many), "invalid release queue"},
  };
  for (const row& r : rows) {
    WriteFile(File(), r.text);
    EXPECT_THAT(Store::Open(File(), clock_), FailsContaining(r.error)) << r.name;
  }
  EXPECT_THAT(Store::Open("queue.json", clock_), FailsWith("release queue path must be absolute"));
  // A missing file opens as an empty queue, unlike the file of zero bytes in the first row, which
  // is refused.
  fs::remove(File());
  auto missing = Store::Open(File(), clock_);
  ASSERT_THAT(missing, IsOk());
  EXPECT_TRUE((*missing)->List().empty());

  // What a process stopped in the middle of an execution leaves behind: a state of "running" with
  // nothing running it.
  WriteFile(File(), edited([](json::Value& v) { v["intents"][0]["result"]["state"] = "running"; }));
  // The settlement takes a new time from the clock; if the clock stood still, the comparison of
  // updated_at below could not tell it from the old one.
  clock_->Advance(1s);
  auto reopened = Open();
  // Opening has to save the settlement by itself, so the file is examined first and the store's
  // own list after it.
  const json::Value settled = OnDisk()["intents"][0]["result"];
  EXPECT_EQ(settled["state"], "failed");
  EXPECT_EQ(settled["failure_code"], "HEAD-2025");
  EXPECT_EQ(settled["failure_key"], "head.release_queue_interrupted");
  EXPECT_NE(settled["updated_at"], good["intents"][0]["result"]["updated_at"]);
  EXPECT_EQ(reopened->List()[0].Result.RepoAnchorBatchResult.State, "failed");
}

// One bad intent among good ones is dropped with its reason, every good
// one is kept as it was, and the file is saved without the bad one, so a
// second opening has nothing more to tell.
TEST_F(QueueTest, ABadIntentIsDroppedAndTheOthersKept) {
  auto store = Open();
  // The good intents stand before and after the one to be spoiled, so dropping it may neither end
  // the reading early nor change the order of the rest.
  const auto first = Payload("a");
  const auto last = Payload("b");
  ASSERT_THAT(Add(*store, first, Snap("a")), IsOk());
  ASSERT_THAT(Add(*store, Payload("c"), Snap("c")), IsOk());
  ASSERT_THAT(Add(*store, last, Snap("b")), IsOk());
  const json::Value good = OnDisk();
  struct row {
    std::string name;
    std::function<void(json::Value&)> spoil;  // of the middle intent
    std::string why;                          // a part of the reason told
  };
  const std::vector<row> rows = {
      {"unknown key", [](json::Value& v) { v["payload"]["extra"] = 1; }, "unknown key \"extra\""},
      {"a number as text", [](json::Value& v) { v["payload"]["files"] = "2"; }, "files"},
      {"not an object", [](json::Value& v) { v = "intent"; }, "must be an object"},
      {"no result", [](json::Value& v) { v.erase("result"); }, "lacks its payload or result"},
      {"completed beyond total", [](json::Value& v) { v["result"]["completed"] = 9; }, "result fields"},
      {"failed without a code", [](json::Value& v) { v["result"]["state"] = "failed"; }, "result of a failed intent"},
      {"upper-case identifier",
       [](json::Value& v) { v["payload"]["intent_id"] = base::ToUpper(v["payload"]["intent_id"].get<std::string>()); },
       "intent identifier"},
      {"the first one's identifier again", [&](json::Value& v) { v = good["intents"][0]; },
       "intent identifier repeated"},
  };
  for (const row& r : rows) {
    json::Value doc = good;
    r.spoil(doc["intents"][1]);
    WriteFile(File(), json::Encode(doc));
    auto opened = Store::Open(File(), clock_);
    ASSERT_THAT(opened, IsOk()) << r.name;
    // ElementsAre with one matcher demands exactly one reason. The reason counts intents from one,
    // so index 1 of the array is told as intent 2.
    EXPECT_THAT((*opened)->Dropped(),
                ::testing::ElementsAre(
                    ::testing::AllOf(::testing::HasSubstr("invalid release intent 2"), ::testing::HasSubstr(r.why))))
        << r.name;
    const auto kept = (*opened)->List();
    ASSERT_EQ(kept.size(), 2u) << r.name;
    EXPECT_EQ(kept[0].Payload.IntentID, first.IntentID) << r.name;
    EXPECT_EQ(kept[1].Payload.IntentID, last.IntentID) << r.name;
    const json::Value saved = OnDisk();
    ASSERT_EQ(saved["intents"].size(), 2u) << r.name;
    // Whole intents are compared, times included, so a kept one may not be touched while the file
    // is rewritten. The last moves from index 2 to index 1.
    EXPECT_EQ(saved["intents"][0], good["intents"][0]) << r.name;
    EXPECT_EQ(saved["intents"][1], good["intents"][2]) << r.name;
    auto again = Store::Open(File(), clock_);
    ASSERT_THAT(again, IsOk()) << r.name;
    EXPECT_TRUE((*again)->Dropped().empty()) << r.name << ": told once";
  }

  // Every intent bad: an empty queue that still opens.
  json::Value doc = good;
  // "unknown" is not a state the queue accepts. Three bad intents give three reasons and the
  // opening still succeeds, where a fault of the document itself would refuse it.
  for (json::Value& in : doc["intents"]) in["result"]["state"] = "unknown";
  WriteFile(File(), json::Encode(doc));
  auto emptied = Store::Open(File(), clock_);
  ASSERT_THAT(emptied, IsOk());
  EXPECT_EQ((*emptied)->Dropped().size(), 3u);
  EXPECT_TRUE((*emptied)->List().empty());
  EXPECT_TRUE(OnDisk()["intents"].empty());
}

// A save that fails (here: the file's folder has gone) changes nothing in
// memory or on disk and poisons the store until it is opened again.
TEST_F(QueueTest, AFailedSaveLeavesTheFileAndPoisonsTheStore) {
  auto store = Open();
  const auto p = Payload();
  ASSERT_THAT(Add(*store, p), IsOk());
  const std::string before = ReadFile(File());
  // Moving the folder away makes the save fail for root too, which taking away write permission
  // would not. The parked name lies beside the folder, so both renames stay within one file
  // system.
  const fs::path parked = dir_.path().string() + ".parked";
  fs::rename(dir_.path(), parked);
  EXPECT_FALSE(store->Set(p.IntentID, "queued", {.State = "running"}));
  // The folder is back and a save could work again; that the next Set is refused all the same is
  // due to the poisoning.
  fs::rename(parked, dir_.path());
  EXPECT_FALSE(store->Fault().empty());
  EXPECT_THAT(store->Set(p.IntentID, "queued", {.State = "running"}), FailsWith(ErrPoisoned().Message()));
  EXPECT_THAT(Add(*store, Payload()), FailsWith(ErrPoisoned().Message()));
  // A poisoned store can still be read: it answers the last state that was saved, not the
  // "running" whose save failed.
  EXPECT_EQ(store->List()[0].Result.RepoAnchorBatchResult.State, "queued");
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_TRUE(Open()->Fault().empty()) << "a new opening is healthy";
}

// The second argument of Set is the state the caller believes the intent to be in. Once it is
// "running", a second move from "queued" conflicts, so an intent cannot be started twice from the
// same reading of the queue.
TEST_F(QueueTest, SetMovesOnlyFromAWaitingState) {
  auto store = Open();
  const auto p = Payload();
  ASSERT_THAT(Add(*store, p), IsOk());
  ASSERT_THAT(store->Set(p.IntentID, "queued", {.State = "running"}), IsOk());
  EXPECT_THAT(store->Set(p.IntentID, "queued", {.State = "running"}), FailsWith(ErrConflict().Message()));
  ASSERT_THAT(store->Set(p.IntentID, "running", {.State = "attached", .Completed = 2}), IsOk());
  // Here the expected state does match the stored one. The refusal comes from "attached" being
  // settled, a state no move leads out of.
  EXPECT_THAT(store->Set(p.IntentID, "attached", {.State = "attached", .Completed = 2}),
              FailsWith(ErrConflict().Message()));
  // A well-formed identifier that no intent carries, so the failure is not about its form.
  EXPECT_FALSE(store->Set("11111111-1111-4111-8111-111111111111", "queued", {.State = "running"}));
}

TEST(Diagnostic, CutsToTheFirst4096CodePoints) {
  const base::Error long_error = base::Error::New(std::string(5000, 'x'));
  EXPECT_EQ(Diagnostic(&long_error).size(), 4096u);
  // 4100 letters with a two-byte character after them: the cut falls before that character, and
  // 4096 letters remain.
  const base::Error wide = base::Error::New(std::string(4100, 'y') + "\xc3\xa9");
  EXPECT_EQ(Diagnostic(&wide), std::string(4096, 'y'));
  std::string runes;
  // 4097 characters of two bytes each. Cutting by code point leaves 4096 of them, or 8192 bytes;
  // cutting by bytes would leave 2048.
  for (int i = 0; i < 4097; i++) runes += "\xc3\xa9";
  const base::Error accented = base::Error::New(runes);
  EXPECT_EQ(Diagnostic(&accented).size(), 4096u * 2);
  EXPECT_EQ(Diagnostic(nullptr), "");
}

// What one pass stores for each answer of the execution.
TEST_F(QueueTest, APassStoresWhatTheExecutionAnswered) {
  // The first row wraps this error, so the pass has to find it with base::Is inside the wrapping
  // and not by comparing texts.
  const base::Error busy = base::Error::New("working copy writer is busy");
  struct row {
    std::string name;
    base::Result<cv1::RepoAnchorBatchResult> ran;
    std::string state;
    std::string code;
    int64_t completed;
    // Whether Tick itself returns an error. A busy or partial answer is stored and the pass still
    // succeeds; an execution that failed is both stored and returned.
    bool pass_fails;
  };
  const std::vector<row> rows = {
      {"busy", base::Fail(base::Wrap(busy, "first file")), "queued", "", 0, false},
      {"error", base::Fail("helper gone"), "failed", "HEAD-2025", 0, true},
      {"partial",
       cv1::RepoAnchorBatchResult{.State = "partial", .Completed = 1, .FailureCode = "HEAD-2015", .FailureKey = "k"},
       "failed", "HEAD-2015", 1, false},
      {"done", cv1::RepoAnchorBatchResult{.State = "attached", .Completed = 2}, "attached", "", 2, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one folder, so each begins without the last one's file. In the first round
    // nothing is there, which fs::remove accepts without throwing.
    fs::remove(File());
    auto store = Open();
    const auto p = Payload();
    ASSERT_THAT(Add(*store, p), IsOk());
    Runner runner;
    std::string seen_state;
    base::Status pass = Tick(
        runner, base::Context::Background(), *store, busy, [](const Intent&) -> base::Result<bool> { return true; },
        [&](const base::Context&, const Intent&) {
          // Read from within the execution, which shows that "running" is stored before the work
          // begins.
          seen_state = store->List()[0].Result.RepoAnchorBatchResult.State;
          return r.ran;
        });
    EXPECT_EQ(!pass, r.pass_fails) << base::ErrorText(pass);
    EXPECT_EQ(seen_state, "running");
    // A new store reads the file, so the outcome checked is the one saved. The list is kept in a
    // variable because got refers into it.
    const auto reopened = Open()->List();
    const auto& got = reopened[0].Result.RepoAnchorBatchResult;
    EXPECT_EQ(got.State, r.state);
    EXPECT_EQ(got.FailureCode, r.code);
    EXPECT_EQ(got.Completed, r.completed);
    if (r.name == "error") {
      EXPECT_EQ(got.FailureDetail, "helper gone");
    }
  }
}

// A pass starts the first ready intent only; one not ready, or busy, lets
// the next run; a readiness error ends the pass with nothing changed.
TEST_F(QueueTest, APassStartsTheFirstReadyIntentOnly) {
  const base::Error busy = base::Error::New("working copy writer is busy");
  auto store = Open();
  std::vector<cv1::RepoAnchorQueuePayload> ps;
  for (const char* folder : {"a", "b", "c", "d"}) {
    ps.push_back(Payload(folder, 1));
    ASSERT_THAT(Add(*store, ps.back(), std::nullopt), IsOk());
  }
  Runner runner;
  std::vector<std::string> ran;
  auto execute = [&](const base::Context&, const Intent& in) -> base::Result<cv1::RepoAnchorBatchResult> {
    ran.push_back(in.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload.Path);
    return cv1::RepoAnchorBatchResult{.State = "attached", .Completed = 1};
  };
  auto ready = [&](const Intent& in) -> base::Result<bool> {
    const std::string& f = in.Payload.RepoAnchorBatchPayload.RepoAnchorPlanPayload.Path;
    if (f == "a") return false;
    if (f == "b") return base::Fail(base::Wrap(busy, "b"));
    return true;
  };
  // "a" is not ready, "b" is busy, "c" runs, and the pass ends there with "d" still queued.
  ASSERT_THAT(Tick(runner, base::Context::Background(), *store, busy, ready, execute), IsOk());
  EXPECT_THAT(ran, ::testing::ElementsAre("c"));
  // "a" and "b" are passed over again, "c" is attached and no longer queued, so "d" is the next to
  // run.
  ASSERT_THAT(Tick(runner, base::Context::Background(), *store, busy, ready, execute), IsOk());
  EXPECT_THAT(ran, ::testing::ElementsAre("c", "d"));
  // Unlike busy, this error ends the pass at "a", the first queued intent, before anything is set
  // to "running".
  const auto refuse = [](const Intent&) -> base::Result<bool> { return base::Fail("lifecycle unreadable"); };
  EXPECT_THAT(Tick(runner, base::Context::Background(), *store, busy, refuse, execute),
              FailsWith("lifecycle unreadable"));
  EXPECT_EQ(store->List()[0].Result.RepoAnchorBatchResult.State, "queued");
}

TEST_F(QueueTest, ASecondPassWhileOneRunsDoesNothing) {
  const base::Error busy = base::Error::New("working copy writer is busy");
  auto store = Open();
  ASSERT_THAT(Add(*store, Payload("a", 1), std::nullopt), IsOk());
  ASSERT_THAT(Add(*store, Payload("b", 1), std::nullopt), IsOk());
  // Both passes must share this runner, since its mutex is what makes the second one step aside.
  Runner runner;
  // inside tells the test that the first pass has reached its execution, and go_on keeps it there,
  // so the overlap is certain and not a matter of timing.
  base::Signal inside, go_on;
  std::atomic<int> runs{0};
  auto execute = [&](const base::Context&, const Intent&) -> base::Result<cv1::RepoAnchorBatchResult> {
    runs++;
    inside.Fire();
    go_on.WaitForever();
    return cv1::RepoAnchorBatchResult{.State = "attached", .Completed = 1};
  };
  auto ready = [](const Intent&) -> base::Result<bool> { return true; };
  base::Signal first_done;
  runtime::Go(base::Context::Background(), "first pass", [&] {
    // EXPECT and not ASSERT: a failed ASSERT would leave the lambda before first_done fires, and
    // the test would wait for ever.
    EXPECT_THAT(Tick(runner, base::Context::Background(), *store, busy, ready, execute), IsOk());
    first_done.Fire();
  });
  inside.WaitForever();
  // Has to return without executing. Had it started "b", it would wait for go_on, which is fired
  // only after this call.
  EXPECT_THAT(Tick(runner, base::Context::Background(), *store, busy, ready, execute), IsOk());
  EXPECT_EQ(runs.load(), 1);
  go_on.Fire();
  // The first pass uses the runner, the store and the signals by reference, so the test must not
  // end before it has.
  first_done.WaitForever();
  EXPECT_EQ(store->List()[1].Result.RepoAnchorBatchResult.State, "queued");
}

}  // namespace
}  // namespace tavrel::anchorqueue
