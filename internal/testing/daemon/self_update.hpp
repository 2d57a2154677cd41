// self_update.hpp: the fixture of the self-update road's end-to-end tests
// (test-only, header only): a daemon run from an installation folder of its
// own, laid out from this build tree's programs, whose update configuration
// reads a distribution repository served by svnserve on loopback, and the
// newer release of the same programs linked one patch version up.
//
// A test program that includes it links tavrel_releasegen and defines
// TAVREL_NEXT_VERSION (the newer release's version) and TAVREL_NEXT_BIN (the
// folder of its programs, build/bin-next).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/releasegen/bundle.hpp"
#include "internal/testing/releasegen/distribution.hpp"
#include "internal/testing/releasegen/release.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::testing::daemon {

inline const std::string kNextVersion = TAVREL_NEXT_VERSION;
inline const fs::path kNextBin = TAVREL_NEXT_BIN;
// The programs of a release, each built in this tree and one version up.
inline constexpr const char* kPrograms[] = {"tavrel", "tavrel-gui", "tavrel-cfapi"};

// The start files of an installation, which this build tree does not make:
// one text per release, so that a mixed set shows.
inline const std::vector<std::pair<std::string, std::string>> kStartFiles = {
    {"autostart/start-tavrel.sh", "start-tavrel.sh"},
    {"bin/tavrel-launch", "tavrel-launch"},
    {"autostart/tavrel.desktop", "tavrel.desktop"},
};

// Every regular file under dir (relative name -> SHA-256).
inline std::map<std::string, std::string> Digests(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), dir).string()] = base::Sha256Hex(ReadFile(e.path()));
    }
  }
  return out;
}

inline std::string ReadOrEmpty(const fs::path& p) { return fs::exists(p) ? ReadFile(p) : ""; }

class SelfUpdateEndToEnd : public DaemonEndToEnd {
 protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    auto repo = releasegen::DistributionRepo::Start();
    ASSERT_TRUE(repo) << repo.error().Message();
    dist_.emplace(std::move(*repo));
    auto key = releasegen::SigningKey::BuildTestKey();
    ASSERT_TRUE(key) << key.error().Message();
    key_.emplace(std::move(*key));
    ASSERT_NO_FATAL_FAILURE(LayInstallation());
    ASSERT_NO_FATAL_FAILURE(ConfigureUpdates());
    UseDaemonProgram((install_ / "tavrel").string());
  }

  // The built programs, the helper folder and the start files of the
  // running release, copied into the installation folder.
  void LayInstallation() {
    const fs::path bin = fs::path(TavrelProgram()).parent_path();
    fs::create_directories(install_);
    for (const char* name : kPrograms) fs::copy_file(bin / name, install_ / name);
    if (fs::exists(bin / "native-svn"))
      fs::copy(bin / "native-svn", install_ / "native-svn", fs::copy_options::recursive);
    for (const auto& [source, name] : kStartFiles) WriteFile(install_ / name, "old " + name + "\n");
    for (const auto& [source, name] : kStartFiles) fs::permissions(install_ / name, fs::perms(0755));
    old_ = Digests(install_);
  }

  void ConfigureUpdates() {
    auto doc = base::json::Decode(ReadFile(home().config()));
    ASSERT_TRUE(doc) << doc.error().Message();
    (*doc)["update"] = {{"enabled", true},
                        {"repo_url", dist_->url()},
                        {"channel", "stable"},
                        {"state_path", StatePath().string()},
                        {"stage_root", (dir() / "update" / "stage").string()}};
    WriteFile(home().config(), base::json::Encode(*doc));
  }

  fs::path StatePath() const { return dir() / "update" / "state.json"; }

  // The bundle of the newer release: this tree's programs linked one patch
  // version up, and new start files.
  std::vector<releasegen::TarEntry> NextEntries() { return NextEntriesOf(kNextBin); }

  // A bundle of the same layout whose programs are a few bytes each: a
  // release refused before anything of it runs needs no real programs, and
  // packing, publishing and downloading the sanitized ones costs seconds
  // each time.
  std::vector<releasegen::TarEntry> SmallEntries() {
    const fs::path bin = dir() / "small-bin";
    for (const char* name : kPrograms) WriteFile(bin / name, std::string("#!/bin/sh\n# ") + name + "\n");
    return NextEntriesOf(bin);
  }

  std::vector<releasegen::TarEntry> NextEntriesOf(const fs::path& programs) {
    releasegen::BundleSources s = releasegen::BuildTreeSources(kNextVersion, fs::path(TavrelProgram()).parent_path());
    for (auto& [name, path] : s.programs) path = programs / fs::path(name).filename();
    const fs::path starts = dir() / "next-start";
    for (const auto& [source, name] : kStartFiles) {
      WriteFile(starts / name, "new " + name + "\n");
      s.programs.emplace_back(source, starts / name);
    }
    auto entries = releasegen::BundleEntries(s);
    EXPECT_TRUE(entries) << entries.error().Message();
    return entries ? *entries : std::vector<releasegen::TarEntry>{};
  }

  releasegen::ReleaseSpec NextSpec(std::vector<releasegen::TarEntry> entries) {
    releasegen::ReleaseSpec spec;
    spec.release_id = "tavrel-" + kNextVersion;
    spec.version = kNextVersion;
    spec.sequence = 7;
    auto gz = releasegen::PackTarGz(entries);
    EXPECT_TRUE(gz) << gz.error().Message();
    if (gz) spec.bundle = std::move(*gz);
    return spec;
  }

  void Publish(const base::Result<releasegen::Release>& release) {
    ASSERT_TRUE(release) << release.error().Message();
    const base::Status published = dist_->Publish(*release);
    ASSERT_TRUE(published) << published.error().Message();
  }

  // Each installed file's digest after an update, by its name.
  std::map<std::string, std::string> NewDigests() {
    std::map<std::string, std::string> out = old_;
    for (const char* name : kPrograms) out[name] = base::Sha256Hex(ReadFile(kNextBin / name));
    for (const auto& [source, name] : kStartFiles) out[name] = base::Sha256Hex("new " + name + "\n");
    return out;
  }

  // The managed files of the folder (superseded copies and the helper
  // folder aside).
  std::map<std::string, std::string> Managed() {
    std::map<std::string, std::string> out;
    for (const auto& [name, sum] : Digests(install_)) {
      if (name.find(".superseded-") == std::string::npos && name.find('/') == std::string::npos) out[name] = sum;
    }
    return out;
  }
  static std::map<std::string, std::string> TopLevel(const std::map<std::string, std::string>& all) {
    std::map<std::string, std::string> out;
    for (const auto& [name, sum] : all) {
      if (name.find('/') == std::string::npos) out[name] = sum;
    }
    return out;
  }

  std::optional<cv1::UpdateStatus> UpdateStatus() { return CallFor<cv1::UpdateStatus>("update.status", "{}"); }

  // Waits until the newer release's bundle lies in the stage.
  void WaitDownloaded() {
    ASSERT_TRUE(Eventually("the bundle is downloaded", std::chrono::seconds(300), [&] {
      auto st = UpdateStatus();
      return st && st->State == "available" && st->Download == "ready";
    })) << last();
  }

  std::string HelloVersion() {
    auto hello = CallFor<cv1::HelloResult>("system.hello", "{}");
    return hello ? hello->DaemonVersion : "";
  }

  // The daemon killed itself at its kill point; its successor is not started.
  void WaitKilledAtKillPoint() {
    ASSERT_TRUE(daemon_);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kAnswerLimit);
    auto st = daemon_->Wait(ctx);
    cancel();
    ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << last() << "\n" << Logs();
    EXPECT_EQ(st->signal, SIGKILL) << st->ToString() << "\n" << Logs();
    daemon_.reset();
  }

  // The daemon restarted by system.restart answers version. Its
  // predecessor is left unreaped until the successor answers: reaping it
  // ends its process group, where the successor runs.
  void WaitRestartedInto(const std::string& version) {
    ASSERT_TRUE(WaitUntil(
        "the successor answers " + version, kAnswerLimit, [&] { return HelloVersion() == version; },
        std::chrono::milliseconds(200), [] { return std::string(); }, [&] { return last() + "\n" + Logs(); }));
  }

  fs::path install_ = dir() / "install";
  std::map<std::string, std::string> old_;
  std::optional<releasegen::DistributionRepo> dist_;
  std::optional<releasegen::SigningKey> key_;
};

}  // namespace tavrel::testing::daemon
