// selection_test.cpp: the helper selection on each road, the sweep task and
// the cache root.
#include "pkg/nativesvn/selection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/nativeruntime/files.hpp"
#include "internal/nativeruntime/testdata/zip_builder.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/nativesvn/cache.hpp"

namespace tavrel::nativesvn {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

// Exercises the selection against real files in temporary folders, with small shell scripts as
// helpers. The Installation fixture publishes this file set with a matching manifest, and the
// Embedded fixture supplies a zip payload and a private cache root. Most cases build their own
// NativeSVN, because a result once computed stays for the life of the object. The sweep test
// drives Maintain with a fake clock, and the pinning test uses marker files to hold a child in
// mid-run while it sweeps.
const std::vector<std::pair<std::string, std::string>> kSet = {
    {"libsvn_subr-1.so.1", "subr library"},
    {"notices/DEPENDENCIES.json", "{}"},
    {"notices/LIBRARY-LICENSES.txt", "library licences"},
    {"notices/RUNTIME-NOTICE.txt", "runtime notice"},
    {"notices/Tavrel-LICENSE.txt", "licence"},
    {"tavrel-svn", "#!/bin/sh\nexit 0\n"},
};

// Builds the JSON by hand from kSet, so names, hashes and sizes cannot drift from the files
// written. The first entry has no leading comma and ends in "size":12, the length of "subr
// library".
std::string Manifest() {
  std::string out = "{\"schema\":\"tavrel.native-files/v1\",\"platform\":\"linux-amd64\",\"files\":[";
  for (size_t i = 0; i < kSet.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"name\":\"") + kSet[i].first + "\",\"sha256\":\"" +
           nativeruntime::ID(kSet[i].second) + "\",\"size\":" + std::to_string(kSet[i].second.size()) + "}";
  }
  return out + "]}";
}

// An installation: the main program's folder with native-svn/<ID> beside it.
class Installation : public ::testing::Test {
 protected:
  // Writes the set to a source folder and publishes it beside the program's folder. FilesRoot
  // derives the target from the manifest, the same way Installed finds it.
  void SetUp() override {
    for (const auto& [name, data] : kSet) WriteFile(src_ / name, data);
    ASSERT_TRUE(nativeruntime::PublishFiles(src_.path(), bin_.path(), manifest_));
    helper_ = nativeruntime::FilesRoot(bin_.path(), manifest_) / "tavrel-svn";
  }
  NativeSettings Settings() const {
    NativeSettings s;
    s.manifest_b64 = base::json::Base64Encode(manifest_);
    // No such file is created: Installed uses only the parent folder of this path.
    s.executable = bin_ / "tavrel";
    return s;
  }
  TempDir src_, bin_;
  const std::string manifest_ = Manifest();
  fs::path helper_;
};

// The explicit helper is a real program, so only the order of the checks in Select can make the
// installed path win.
TEST_F(Installation, InstalledHelperWinsOverExplicitOne) {
  NativeSettings s = Settings();
  s.explicit_helper = "/usr/bin/false";
  NativeSVN native(s);
  ASSERT_TRUE(native.Prepare());
  auto path = native.Select();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, helper_.string());
}

TEST_F(Installation, DamagedFolderStopsAndStaysDamagedForTheProcess) {
  // The changed text is 12 bytes long like the original, so the size still matches the manifest
  // and only the hash can tell them apart.
  WriteFile(helper_.parent_path() / "libsvn_subr-1.so.1", "subr librarx");
  NativeSVN native(Settings());
  auto prepared = native.Prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), "native hash mismatch: libsvn_subr-1.so.1");
  auto path = native.Select();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "installed native SVN unavailable: native hash mismatch: libsvn_subr-1.so.1");
  // The verification ran once: repairing the folder now is not noticed.
  WriteFile(helper_.parent_path() / "libsvn_subr-1.so.1", "subr library");
  EXPECT_FALSE(native.Select());
  // A new object has its own once flag, so it verifies again and sees the repaired folder.
  NativeSVN fresh(Settings());
  EXPECT_TRUE(fresh.Select());
}

TEST_F(Installation, BadBase64IsTheResult) {
  NativeSettings s = Settings();
  // The spaces and the exclamation mark lie outside the base64 alphabet, so decoding fails before
  // any folder is looked at.
  s.manifest_b64 = "not base64!";
  NativeSVN native(s);
  auto prepared = native.Prepare();
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().Message().starts_with("illegal base64 data")) << prepared.error().Message();
}

TEST(NativeSVNWithoutManifest, ExplicitHelperElseCommandLine) {
  // With manifest, explicit helper and payload all empty, Prepare has nothing to compute and
  // Select gives the empty text.
  NativeSVN none(NativeSettings{});
  EXPECT_TRUE(none.Prepare());
  auto path = none.Select();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "");

  NativeSettings s;
  s.explicit_helper = "relative/tavrel-svn";
  NativeSVN explicit_helper(s);
  // Select hands a relative path on unchanged; only RunHelper insists on an absolute one. The "?"
  // keeps a failed selection from passing as a path.
  EXPECT_EQ(explicit_helper.Select().value_or("?"), "relative/tavrel-svn");
  EXPECT_EQ(explicit_helper.RunHelper({"--version"}), 1) << "a relative helper is refused";
}

class Embedded : public ::testing::Test {
 protected:
  // The payload is a view of payload_ and the lambda captures this, so the settings must not
  // outlive the fixture.
  NativeSettings Settings() {
    NativeSettings s;
    s.payload = payload_;
    s.cache_root = [this]() -> base::Result<fs::path> { return cache_.path(); };
    return s;
  }
  fs::path Managed() const { return cache_ / "Tavrel" / "native-svn" / "managed-v1"; }
  TempDir cache_;
  // The helper proves that it runs with its inherited pin at descriptor 3.
  const std::string payload_ = nativeruntime::testdata::BuildZip(
      nativeruntime::testdata::LinuxRuntimeEntries("#!/bin/sh\n[ -e /proc/$$/fd/3 ] && exit 7\nexit 9\n"));
};

TEST_F(Embedded, UnpacksIntoTheCacheAndRunsPinned) {
  NativeSVN native(Settings());
  ASSERT_TRUE(native.Prepare());
  auto path = native.Select();
  ASSERT_TRUE(path) << path.error().Message();
  // The runtime's folder is named by the ID of the whole archive, not by that of the helper inside
  // it.
  EXPECT_EQ(*path, (Managed() / nativeruntime::ID(payload_) / "tavrel-svn").string());
  EXPECT_EQ(native.RunHelper({"--version"}), 7);
}

TEST_F(Embedded, ExplicitHelperSkipsTheArchive) {
  NativeSettings s = Settings();
  s.explicit_helper = "/usr/bin/true";
  NativeSVN native(s);
  ASSERT_TRUE(native.Prepare());
  EXPECT_EQ(native.Select().value_or("?"), "/usr/bin/true");
  // The missing folder shows that neither Prepare nor Select reached Embedded, which would have
  // unpacked below it.
  EXPECT_FALSE(fs::exists(cache_ / "Tavrel"));
  EXPECT_EQ(native.RunHelper({}), 0);
}

TEST_F(Embedded, UnusableCacheStopsWithRuntimeUnavailable) {
  NativeSettings s = Settings();
  // The failure comes before Acquire, so no lease is stored, and Select reports the error that
  // Prepare already met.
  s.cache_root = []() -> base::Result<fs::path> { return base::Fail("neither $XDG_CACHE_HOME nor $HOME are defined"); };
  NativeSVN native(s);
  EXPECT_FALSE(native.Prepare());
  auto path = native.Select();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "native SVN runtime unavailable: neither $XDG_CACHE_HOME nor $HOME are defined");
}

TEST_F(Embedded, MaintainSweepsNowAndEveryHalfHourUntilCancelled) {
  NativeSVN native(Settings());
  // Selecting first stores the lease; without it Maintain would return at once and no report would
  // come.
  ASSERT_TRUE(native.Select());
  // A runtime nobody holds, and one the sweep must keep and report.
  const std::string stale_zip = nativeruntime::testdata::BuildZip(nativeruntime::testdata::LinuxRuntimeEntries());
  auto stale = nativeruntime::Acquire(base::Context::Background(), cache_ / "Tavrel" / "native-svn", stale_zip);
  ASSERT_TRUE(stale);
  // Closing the lease leaves the unpacked files in place with no holder, which makes them due for
  // removal.
  stale->Close();
  // The name has 64 hexadecimal digits like a runtime ID, but the content is foreign. Each pass
  // therefore reports it once, which lets the reports count the passes.
  const std::string odd(64, 'd');
  WriteFile(Managed() / odd / "odd.txt", "x");
  WriteFile(Managed() / (".pin-" + odd), "");

  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock));
  std::atomic<int> reports{0};
  std::string last;
  std::mutex mu;
  std::thread task([&, ctx = ctx] {
    native.Maintain(ctx, [&](const base::Error& e) {
      std::lock_guard lock(mu);
      last = e.Message();
      ++reports;
    });
  });
  // Polls for up to 500 times 10 ms, about five seconds, and then lets one last check decide.
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  // Waiting for the pending timer matters: if the clock moved before Maintain went to sleep, the
  // half hour would be counted from the later time.
  ASSERT_TRUE(wait_for([&] { return reports.load() == 1 && clock->PendingTimers() > 0; }));
  EXPECT_FALSE(fs::exists(Managed() / nativeruntime::ID(stale_zip)));
  EXPECT_TRUE(fs::exists(Managed() / nativeruntime::ID(payload_))) << "the process's own runtime stays";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(last, "unrecognized runtime contents; kept");
  }
  clock->Advance(std::chrono::minutes(29));
  // The short real pause gives a pass that came too early the time to show up. After 29 minutes
  // there must still be one report; one more minute completes the 30.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reports.load(), 1);
  clock->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(wait_for([&] { return reports.load() == 2; }));
  cancel();
  task.join();
  EXPECT_EQ(reports.load(), 2);
}

// A helper child keeps its runtime pinned while it runs, after every other
// holder let go: a sweep meanwhile leaves the runtime in place, and the first
// sweep after the child ended removes it. Both runners of the client pin: the
// general one and the one of the move verbs.
TEST(CommandPinning, HelperChildKeepsItsRuntimeWhileItRuns) {
  TempDir cache, wc;
  // The script signals with "started", waits for "go", and removes both so that the second run
  // starts afresh. Its last line is the JSON answer the client reads.
  const std::string zip = nativeruntime::testdata::BuildZip(nativeruntime::testdata::LinuxRuntimeEntries(
      "#!/bin/sh\n: > started\nwhile [ ! -e go ]; do sleep 0.02; done\nrm -f started go\n"
      "echo '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"state\":\"scheduled\"}'\n"));
  const fs::path root = cache / "native-svn";
  const auto ctx = base::Context::Background();
  auto lease = nativeruntime::Acquire(ctx, root, zip);
  ASSERT_TRUE(lease) << lease.error().Message();
  const fs::path helper = lease->Path();
  const fs::path runtime = helper.parent_path();
  // With this lease closed, only the pin taken for a child can keep the runtime from the sweep.
  lease->Close();

  InstallCommandPinning();
  client::Options o;
  o.NativeSVNPath = helper.string();
  client::FeatureCache features;
  client::ProcessBudget budget;
  client::ExecClient c(o, &features, &budget);
  const std::vector<std::pair<std::string, std::function<base::Status()>>> runs = {
      {"runner",
       [&]() -> base::Status {
         TAVREL_TRY(c.NativeRun(ctx, wc.path(), {"status", "--wc", wc.path().string()}));
         return base::Ok();
       }},
      {"move",
       [&]() -> base::Status {
         TAVREL_TRY(c.RecordMove(ctx, wc.path().string(), "a.txt", "b.txt"));
         return base::Ok();
       }},
  };
  for (const auto& [name, run] : runs) {
    base::Status result = base::Ok();
    std::thread child([&, run = run] { result = run(); });
    // Waits up to about five seconds for the marker, so that the sweep below meets a helper that
    // is really running.
    for (int i = 0; i < 1000 && !fs::exists(wc / "started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(fs::exists(wc / "started")) << name;
    auto pass = nativeruntime::Sweep(ctx, root);
    EXPECT_EQ(pass.removed, 0) << name;
    // A runtime in use is skipped without an error, so the pass succeeds with nothing removed.
    EXPECT_TRUE(pass.err) << name << ": " << pass.err.error().Message();
    EXPECT_TRUE(fs::exists(runtime)) << name;
    WriteFile(wc / "go", "");
    // The join has to come before result is read, since the child thread writes it.
    child.join();
    EXPECT_TRUE(result) << name << ": " << result.error().Message();
  }
  // The pinner is process-wide, so it is cleared here to keep it from reaching other tests.
  client::SetCommandPinner({});
  auto pass = nativeruntime::Sweep(ctx, root);
  EXPECT_EQ(pass.removed, 1);
  EXPECT_FALSE(fs::exists(runtime));
}

TEST(NativeSVNMaintain, ReturnsAtOnceWithoutEmbeddedRuntime) {
  NativeSVN native(NativeSettings{});
  int reports = 0;
  // The background context is not cancelled, so a Maintain that entered its loop would hang this
  // test instead of failing it.
  native.Maintain(base::Context::Background(), [&](const base::Error&) { ++reports; });
  EXPECT_EQ(reports, 0);
}

// Both outcomes are compared as one text, with errors marked by "error: ". The relative and the
// empty home fail the same absolute-path check, and the family alone decides which message
// results.
TEST(NativeCacheRoot, Table) {
  struct Case {
    std::string family;
    fs::path home;
    std::string want;  // path, or "error: ..."
  };
  const std::vector<Case> cases = {
      {"", "/home/u/.cache", "/home/u/.cache"},
      {"", ".cache", "error: neither $XDG_CACHE_HOME nor $HOME are defined"},
      {"Tavrel_abc123", "/home/u/.cache", "/home/u/.cache/Packages/Tavrel_abc123/LocalCache"},
      {"Tavrel_abc123", "", "error: LOCALAPPDATA is not set"},
  };
  for (const auto& c : cases) {
    auto r = NativeCacheRootFor(c.family, c.home);
    EXPECT_EQ(r ? r->string() : "error: " + r.error().Message(), c.want);
  }
  // This process has no package identity: the user's cache folder.
  auto family = CurrentPackageFamilyName();
  ASSERT_TRUE(family);
  EXPECT_EQ(*family, "");
}

}  // namespace
}  // namespace tavrel::nativesvn
