// The service "server.virtual_folders" over a real preference file, real
// client profiles and a real lifecycle store in a temporary data root: reads,
// changes, and every refusal.
#include "pkg/virtualfolders/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::virtualfolders {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Holds no closing brace, so each test completes it: appending "}\n" gives a file with the schema
// alone, and appending ",\"servers\":{...}}\n" gives one with servers.
constexpr char kV2[] = "{\"schema\":\"tavrel.virtual-folders/v2\"";

// A lock in the provisioner's manner: tried once, never waited for.
struct FakeLocalIntent {
  // True from a successful try until the turn's last copy is destroyed.
  std::atomic<bool> held{false};
  // Counts refused tries as well as successful ones, so a test can expect 0 to show that a call
  // was turned down before it reached the lock.
  std::atomic<int> tries{0};
  localIntentTurn Try() {
    tries.fetch_add(1);
    bool expected = false;
    // Test and set in one step, so of several simultaneous callers only one gets a turn. The
    // strong form does not fail spuriously, which a caller would take for a held lock.
    if (!held.compare_exchange_strong(expected, true)) return nullptr;
    // The turn points at the lock itself, and its deleter frees no memory but clears the flag. The
    // lock must therefore outlive every turn it hands out.
    return localIntentTurn(this, [](void* self) { static_cast<FakeLocalIntent*>(self)->held.store(false); });
  }
};

// Fixture in which the order of preparation matters: a test first writes the preference file and
// attaches anchors, then calls Service(), which loads both at that moment. Later edits to the file
// are not seen by a service already built.
class VirtualFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these three servers have a profile from the start. A test that uses another identifier,
    // such as "s9", gets the refusal for a server not activated here.
    for (const char* id : {"s1", "s2", "s3"}) Activate(id);
    auto store = localrepo::Store::Open(tmp_ / localrepo::kLifecycleFileName);
    ASSERT_THAT(store, IsOk());
    lifecycle_ = *store;
  }

  fs::path profiles() const { return tmp_ / "tavrel" / "servers"; }
  // Lies beside the "servers" folder, so a listing of the parent folder shows these two names and
  // any temporary file a write left behind.
  fs::path file() const { return tmp_ / "tavrel" / "virtual-folders.json"; }

  // A client profile of the server in its folder under the profiles root.
  void Activate(const std::string& id, const std::string& profile_id = "") {
    clientprofile::Profile p;
    p.Schema = std::string(clientprofile::kSchema);
    // A different profile_id puts a profile that names one server into the folder of another,
    // which the service must refuse.
    p.ServerID = profile_id.empty() ? id : profile_id;
    p.DisplayName = "Server " + id;
    p.Address = "nas.example.org";
    p.ClientID = "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c30";
    p.IdentityFile = (tmp_ / "keys" / "id_ed25519").string();
    p.KnownHosts = (tmp_ / "keys" / "known_hosts").string();
    p.SSHPort = 2222;
    p.ServiceURL = "svn+ssh://nas.example.org/service";
    p.ServiceWC = (tmp_ / "service-wc").string();
    p.RelativeViewPath = "view.json";
    p.CachePath = (tmp_ / "cache").string();
    p.PollInterval = std::chrono::seconds(30);
    auto dir = clientprofile::ServerDir(profiles(), id);
    // A failed ASSERT in a helper returns from the helper only; the calling test is marked failed
    // but goes on.
    ASSERT_THAT(dir, IsOk());
    ASSERT_THAT(clientprofile::Store(*dir / clientprofile::kProfileFileName, p), IsOk());
  }

  // An attached anchor of the server in the lifecycle store.
  void AttachAnchor(const std::string& server, const std::string& repo) {
    // Attaching takes three steps in this order. The first returns the operation ID by which the
    // approval and the final mark refer to the same attach.
    auto r = lifecycle_->BeginAnchorAttach(server, repo, (tmp_ / "points" / repo).string(), false);
    ASSERT_THAT(r, IsOk());
    ASSERT_THAT(lifecycle_->ApproveAttach(r->OperationID, server, repo, "svn+ssh://nas.example.org/" + repo, "rw"),
                IsOk());
    ASSERT_THAT(lifecycle_->MarkAttached(r->OperationID, repo), IsOk());
  }

  // The service over the preference loaded now from the file.
  std::shared_ptr<virtualFoldersService> Service() {
    // The list of anchors matters for a v1 file, which has one flag for all servers: the attached
    // anchors decide which servers that flag turns on. Anchors must be attached before this call
    // to count.
    options_ = loadAnchorOptions(file(), lifecycle_->List());
    return std::make_shared<virtualFoldersService>(Deps());
  }
  // Passes options_ as it stands, which is null until a test loads it. The callbacks capture the
  // fixture, so a service built from these must not be called after the fixture is gone.
  virtualFoldersDeps Deps() {
    return virtualFoldersDeps{
        .options = options_,
        .profiles = profiles(),
        .lifecycle = lifecycle_,
        .tryLocalIntent = [this] { return lock_.Try(); },
        .changed = [this](const std::string& id, bool on) { changes_.push_back(id + (on ? "=on" : "=off")); },
    };
  }

  base::Result<cv1::VirtualFoldersStatus> Set(virtualFoldersService& s, const std::string& id, bool on) {
    return s.VirtualFolders(ctx_, id, on);
  }
  base::Result<cv1::VirtualFoldersStatus> Get(virtualFoldersService& s, const std::string& id) {
    // No wanted state is what makes the call a read; passing false instead would ask to turn the
    // server off.
    return s.VirtualFolders(ctx_, id, std::nullopt);
  }
  // The answer an error carries.
  static cv1::VirtualFoldersStatus AnswerOf(const base::Result<cv1::VirtualFoldersStatus>& r) {
    // EXPECT and a fallback value stand here because ASSERT cannot be used in a function that
    // returns a value. The empty status then fails the caller's comparison, since its server
    // identifier is empty.
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) return {};
    const auto* a = answerOf(r.error());
    EXPECT_NE(a, nullptr) << r.error().Message();
    return a ? *a : cv1::VirtualFoldersStatus{};
  }

  // Declared first and so destroyed last, after the lifecycle store whose file lies in it.
  TempDir tmp_;
  std::shared_ptr<localrepo::Store> lifecycle_;
  std::shared_ptr<anchorOptions> options_;
  FakeLocalIntent lock_;
  // One entry per call of the hook, in order, such as "s1=on"; a refused or needless change must
  // add none.
  std::vector<std::string> changes_;
  base::Context ctx_ = base::Context::Background();
};

// Builds an expected answer. For a single server the map stays empty; only the answer for all
// servers fills it, and there the enabled flag is false whatever the map holds.
cv1::VirtualFoldersStatus Status(std::string id, bool on, cv1::Map<bool> servers = {}) {
  return cv1::VirtualFoldersStatus{.ServerID = std::move(id), .Enabled = on, .Servers = std::move(servers)};
}

TEST_F(VirtualFolders, NoFileMeansAllOffAndTurningOnCreatesTheV2File) {
  auto s = Service();
  EXPECT_EQ(Get(*s, "").value(), Status("", false));
  EXPECT_EQ(Get(*s, "s1").value(), Status("s1", false));
  EXPECT_FALSE(s->virtualEnabled("s1"));
  // Reading must not create the file.
  EXPECT_FALSE(fs::exists(file()));

  EXPECT_EQ(Set(*s, "s1", true).value(), Status("s1", true));
  // Compares exact bytes, including the closing newline.
  EXPECT_EQ(ReadFile(file()), std::string(kV2) + ",\"servers\":{\"s1\":true}}\n");
  EXPECT_TRUE(s->virtualEnabled("s1"));
  EXPECT_EQ(Get(*s, "").value(), Status("", false, {{"s1", true}}));
  EXPECT_EQ(Get(*s, "s1").value(), Status("s1", true));
  EXPECT_THAT(changes_, ElementsAre("s1=on"));
  // The turn was given back.
  EXPECT_FALSE(lock_.held.load());
}

TEST_F(VirtualFolders, V1FileMigratesAndTheNextChangeWritesV2) {
  AttachAnchor("s1", "r1");
  AttachAnchor("s2", "r2");
  WriteFile(file(), R"({"schema":"tavrel.virtual-folders/v1","enabled":true})");
  auto s = Service();
  EXPECT_EQ(Get(*s, "s1").value(), Status("s1", true));
  EXPECT_EQ(Get(*s, "s2").value(), Status("s2", true));
  // s3 has a profile but no attached anchor, so the v1 flag does not turn it on.
  EXPECT_EQ(Get(*s, "s3").value(), Status("s3", false));
  EXPECT_EQ(Get(*s, "").value(), Status("", false, {{"s1", true}, {"s2", true}}));

  EXPECT_EQ(Set(*s, "s3", true).value(), Status("s3", true));
  // The first change writes the whole migrated set, not just s3; otherwise s1 and s2 would be lost
  // at the next load.
  EXPECT_EQ(ReadFile(file()), std::string(kV2) + ",\"servers\":{\"s1\":true,\"s2\":true,\"s3\":true}}\n");
}

TEST_F(VirtualFolders, V1FileSwitchedOffTurnsEveryServerOff) {
  AttachAnchor("s1", "r1");
  WriteFile(file(), R"({"schema":"tavrel.virtual-folders/v1","enabled":false})");
  auto s = Service();
  EXPECT_EQ(Get(*s, "s1").value(), Status("s1", false));
  EXPECT_EQ(Get(*s, "").value(), Status("", false));
}

TEST_F(VirtualFolders, FalseEntriesAreDroppedAtTheNextChange) {
  WriteFile(file(), std::string(kV2) + ",\"servers\":{\"s1\":false,\"s2\":true}}\n");
  auto s = Service();
  // An entry saved as false reads the same as a missing one.
  EXPECT_EQ(Get(*s, "s1").value(), Status("s1", false));
  EXPECT_EQ(Get(*s, "s2").value(), Status("s2", true));
  EXPECT_EQ(Set(*s, "s3", true).value(), Status("s3", true));
  EXPECT_EQ(ReadFile(file()), std::string(kV2) + ",\"servers\":{\"s2\":true,\"s3\":true}}\n");
}

TEST_F(VirtualFolders, TurningTheLastServerOffWritesTheSchemaOnly) {
  auto s = Service();
  ASSERT_THAT(Set(*s, "s1", true), IsOk());
  EXPECT_EQ(Set(*s, "s1", false).value(), Status("s1", false));
  // With nobody left on, the "servers" key is left out altogether rather than written as an empty
  // object.
  EXPECT_EQ(ReadFile(file()), std::string(kV2) + "}\n");
  EXPECT_EQ(Get(*s, "").value(), Status("", false));
  EXPECT_THAT(changes_, ElementsAre("s1=on", "s1=off"));
}

TEST_F(VirtualFolders, TurningOffNeedsTheServersAnchorsRetired) {
  WriteFile(file(), std::string(kV2) + ",\"servers\":{\"s1\":true,\"s2\":true}}\n");
  AttachAnchor("s1", "r1");
  AttachAnchor("s2", "r2");
  auto s = Service();
  // Kept to show that a refused change leaves the file byte for byte as it was.
  const std::string before = ReadFile(file());
  auto r = Set(*s, "s1", false);
  EXPECT_THAT(r, FailsWith("detach this server's virtual folders first; keeping the folder preserves only downloaded "
                           "files"));
  EXPECT_EQ(AnswerOf(r), Status("s1", true));
  EXPECT_EQ(ReadFile(file()), before);
  EXPECT_TRUE(s->virtualEnabled("s1"));
  EXPECT_THAT(changes_, IsEmpty());

  // Another server's anchors do not stand in the way: after s2's anchor is
  // detached, s2 may be turned off while s1's anchor stays.
  auto detach = lifecycle_->BeginDetach("s2", "r2", false);
  ASSERT_THAT(detach, IsOk());
  ASSERT_THAT(lifecycle_->CompleteDetach(detach->OperationID), IsOk());
  // Confirms that the store itself regards s2 as retired, so a refusal in the next step could only
  // come from the service.
  ASSERT_THAT(lifecycle_->CheckServerAnchorRetirement("s2"), IsOk());
  EXPECT_EQ(Set(*s, "s2", false).value(), Status("s2", false));
  EXPECT_EQ(ReadFile(file()), std::string(kV2) + ",\"servers\":{\"s1\":true}}\n");
}

TEST_F(VirtualFolders, TurningOffWithoutALifecycleStoreCannotBeConfirmed) {
  WriteFile(file(), std::string(kV2) + ",\"servers\":{\"s1\":true}}\n");
  // No anchors are needed here, because a v2 file names its servers itself.
  options_ = loadAnchorOptions(file(), {});
  auto deps = Deps();
  deps.lifecycle = nullptr;
  virtualFoldersService s(deps);
  auto r = Set(s, "s1", false);
  EXPECT_THAT(r, FailsWith("cannot confirm virtual folder retirement"));
  EXPECT_EQ(AnswerOf(r), Status("s1", true));
  // Turning on needs no lifecycle store.
  EXPECT_EQ(Set(s, "s2", true).value(), Status("s2", true));
}

TEST_F(VirtualFolders, SettingTheStateThatHoldsWritesNothing) {
  auto s = Service();
  // s1 is already off, so the call succeeds without creating a file.
  EXPECT_EQ(Set(*s, "s1", false).value(), Status("s1", false));
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_THAT(Set(*s, "s1", true), IsOk());
  // Replace the file behind the service's back: an unchanged preference
  // does not rewrite it.
  WriteFile(file(), "untouched");
  EXPECT_EQ(Set(*s, "s1", true).value(), Status("s1", true));
  EXPECT_EQ(ReadFile(file()), "untouched");
  EXPECT_THAT(changes_, ElementsAre("s1=on"));
  // Three calls, three tries: off, on and on again. A call that ends up changing nothing still
  // takes its turn of the lock, though only the second one wrote.
  EXPECT_EQ(lock_.tries.load(), 3);
}

TEST_F(VirtualFolders, AFailedLoadBlocksEveryChangeButReadsStillAnswer) {
  // The JSON is valid and turns s1 on; the kLimit trailing spaces alone push the file over the
  // limit. The reads below still say off, as nothing was taken from it.
  WriteFile(file(), std::string(kV2) + ",\"servers\":{\"s1\":true}}" + std::string(kLimit, ' '));
  auto s = Service();
  ASSERT_TRUE(options_->loadError());
  EXPECT_EQ(options_->loadError()->Message(), "virtual folder preference exceeds limit");
  const std::string before = ReadFile(file());

  EXPECT_EQ(Get(*s, "").value(), Status("", false));
  EXPECT_EQ(Get(*s, "s1").value(), Status("s1", false));
  // Turning off is refused too, although s1 already reads as off: the load error takes precedence
  // over the rule that an unchanged state succeeds.
  for (bool on : {true, false}) {
    auto r = Set(*s, "s1", on);
    EXPECT_THAT(r, FailsWith("cannot read the saved virtual folder preference")) << on;
    EXPECT_EQ(AnswerOf(r), Status("s1", false));
  }
  EXPECT_EQ(ReadFile(file()), before);
}

TEST_F(VirtualFolders, AnInvalidFileBlocksChanges) {
  const std::string v2(kV2);
  // In order: a v1 field in a v2 file, a v2 field in a v1 file, text after the object, an unknown
  // field, a server identifier with a space, and a file cut off inside a key.
  const std::vector<std::string> texts = {
      v2 + ",\"enabled\":true}",
      "{\"schema\":\"tavrel.virtual-folders/v1\",\"enabled\":true,\"servers\":{}}",
      v2 + "} trailing",
      v2 + ",\"other\":1}",
      v2 + ",\"servers\":{\"s 1\":true}}",
      v2 + ",\"ser",
  };
  for (const std::string& text : texts) {
    WriteFile(file(), text);
    auto s = Service();
    EXPECT_TRUE(options_->loadError()) << text;
    EXPECT_THAT(Set(*s, "s1", true), FailsWith("cannot read the saved virtual folder preference")) << text;
    // The unreadable text must survive, since overwriting it would destroy whatever preference it
    // held.
    EXPECT_EQ(ReadFile(file()), text);
  }
}

TEST_F(VirtualFolders, ServerIDsThatAreRefused) {
  auto s = Service();
  for (const char* id : {"s 1", " s1", "s1 ", "a/b", "a\\b", "s1\n"}) {
    EXPECT_THAT(Get(*s, id), FailsWith("server activation is unavailable")) << id;
    EXPECT_THAT(Set(*s, id, true), FailsWith("server activation is unavailable")) << id;
  }
  // Not activated here, or the profile names another server.
  EXPECT_THAT(Set(*s, "s9", true), FailsWith("server activation is unavailable"));
  // The folder for s8 exists and its profile loads, but the profile says s7.
  Activate("s8", "s7");
  EXPECT_THAT(Set(*s, "s8", true), FailsWith("server activation is unavailable"));
  // A profile file that does not load.
  fs::create_directories(profiles() / "s6");
  WriteFile(profiles() / "s6" / "client-profile.json", "{}");
  EXPECT_THAT(Get(*s, "s6"), FailsWith("server activation is unavailable"));
  // "." and ".." name folders of their own ("+2E", ".+2E"), which hold no
  // profile.
  EXPECT_THAT(Set(*s, ".", true), FailsWith("server activation is unavailable"));
  EXPECT_THAT(Set(*s, "..", true), FailsWith("server activation is unavailable"));
  EXPECT_FALSE(fs::exists(file()));
  // No call so far has tried the lock: the profile check comes before it.
  EXPECT_EQ(lock_.tries.load(), 0);
  // An empty identifier asks for all: a change needs one.
  EXPECT_THAT(Set(*s, "", true), FailsWith("server ID is required"));
}

TEST_F(VirtualFolders, ARelativeProfilesRootIsNoActivation) {
  options_ = loadAnchorOptions(file(), {});
  auto deps = Deps();
  deps.profiles = "tavrel/servers";
  virtualFoldersService s(deps);
  EXPECT_THAT(Get(s, "s1"), FailsWith("server activation is unavailable"));
  // Asking for all servers names none, so the profiles root is not needed.
  EXPECT_EQ(Get(s, "").value(), Status("", false));
}

TEST_F(VirtualFolders, WithoutAPreferenceNothingIsAnswered) {
  auto deps = Deps();
  deps.options = nullptr;
  virtualFoldersService s(deps);
  EXPECT_THAT(Get(s, ""), FailsWith("virtual folders unavailable"));
  EXPECT_THAT(Get(s, "s1"), FailsWith("virtual folders unavailable"));
  EXPECT_THAT(Set(s, "s1", true), FailsWith("virtual folders unavailable"));
  // This method has no way to return an error, so a missing preference reads as off.
  EXPECT_FALSE(s.virtualEnabled("s1"));
}

TEST_F(VirtualFolders, AHeldLocalIntentLockRefusesAtOnce) {
  auto s = Service();
  auto turn = lock_.Try();  // a lifecycle operation holds it
  ASSERT_TRUE(turn);
  const auto start = std::chrono::steady_clock::now();
  auto r = Set(*s, "s1", true);
  // The limit is generous for a slow machine, yet would catch a call that waits for the lock,
  // because the turn is held throughout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_THAT(r, FailsWith("another local folder operation is running"));
  EXPECT_EQ(AnswerOf(r), Status("s1", false));
  EXPECT_FALSE(fs::exists(file()));
  // Reads take no lock.
  EXPECT_EQ(Get(*s, "s1").value(), Status("s1", false));
  EXPECT_EQ(Get(*s, "").value(), Status("", false));
  // Dropping the only copy runs the deleter and frees the lock, so the same change now goes
  // through.
  turn.reset();
  EXPECT_EQ(Set(*s, "s1", true).value(), Status("s1", true));
}

TEST_F(VirtualFolders, WithoutALocalIntentLockEveryChangeIsRefused) {
  options_ = loadAnchorOptions(file(), {});
  auto deps = Deps();
  deps.tryLocalIntent = nullptr;
  virtualFoldersService s(deps);
  EXPECT_THAT(Set(s, "s1", true), FailsWith("another local folder operation is running"));
  EXPECT_EQ(Get(s, "s1").value(), Status("s1", false));
}

TEST_F(VirtualFolders, AnEndedContextStopsAChange) {
  auto s = Service();
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  auto r = s->VirtualFolders(ctx, "s1", true);
  EXPECT_THAT(r, FailsWith("context canceled"));
  ASSERT_FALSE(r.has_value());
  // The error still counts as a cancellation although it also carries an answer.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  EXPECT_EQ(AnswerOf(r), Status("s1", false));
  // The ended context is noticed before the lock is tried, but after the profile check, since the
  // error carries the server's state.
  EXPECT_EQ(lock_.tries.load(), 0);
  // A read does not look at the context.
  EXPECT_EQ(s->VirtualFolders(ctx, "s1", std::nullopt).value(), Status("s1", false));
}

TEST_F(VirtualFolders, AFailedWriteLeavesFileAndPreferenceAsTheyWere) {
  auto s = Service();
  ASSERT_THAT(Set(*s, "s1", true), IsOk());
  // A folder where the file goes: the rename fails.
  fs::remove(file());
  // Makes virtual-folders.json a folder with something in it, which a file cannot be renamed onto.
  fs::create_directories(file() / "blocked");
  auto r = Set(*s, "s2", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("rename "));
  EXPECT_EQ(AnswerOf(r), Status("s2", false));
  EXPECT_FALSE(s->virtualEnabled("s2"));
  // The set in memory keeps s1 and does not gain s2: a change counts only once the file has been
  // replaced.
  EXPECT_EQ(Get(*s, "").value(), Status("", false, {{"s1", true}}));
  EXPECT_THAT(changes_, ElementsAre("s1=on"));
  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("servers", "virtual-folders.json"));
}

// Readers during changes: every answer of "all" is a whole state the writer
// published, and reads never fail or wait while a change holds the lock.
TEST_F(VirtualFolders, ReadsDuringChanges) {
  WriteFile(file(), std::string(kV2) + ",\"servers\":{\"s2\":true}}\n");
  auto s = Service();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // The writer only switches s1, so these two maps are the only states a reader may see; any
      // other would be a mix or a loss.
      const cv1::Map<bool> off = {{"s2", true}};
      const cv1::Map<bool> on = {{"s1", true}, {"s2", true}};
      while (!stop.load()) {
        auto all = s->VirtualFolders(ctx_, "", std::nullopt);
        if (!all || (all->Servers != off && all->Servers != on) || all->Enabled || !all->ServerID.empty()) {
          bad.fetch_add(1);
        }
        // s2 is on from start to end, so even a brief false is an error.
        if (!s->virtualEnabled("s2")) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    // Even rounds turn s1 on and odd ones off, so each of the 60 calls is a real change. The last,
    // i = 59, turns it off, which is why the file ends with s2 alone.
    auto r = Set(*s, "s1", i % 2 == 0);
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->Enabled, i % 2 == 0);
  }
  while (reads.load() < 300) std::this_thread::yield();
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ReadFile(file()), std::string(kV2) + ",\"servers\":{\"s2\":true}}\n");
}

}  // namespace
}  // namespace tavrel::virtualfolders
