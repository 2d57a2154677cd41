// installer.hpp: the installation directory installer, which swaps the
// program files of the installation folder for a release's, with rollback.
//
// Every new file is written beside its target before anything is renamed,
// and the list of what the swap will touch is journaled (and synced) before
// the first rename, so that a process killed in the middle leaves a folder
// that the next start rolls back to the release it held before.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientupdate/stager.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::clientupdate {

// What the update service asks of the installer that is also its
// downloader. Every call names the resolved release.
class Installer {
 public:
  virtual ~Installer() = default;
  // The changes installing the release would make, and whether a restart is
  // needed after it.
  struct Planned {
    std::vector<contract::v1::UpdateChange> Changes;
    bool RestartRequired = false;
  };
  [[nodiscard]] virtual base::Result<Planned> Plan(const base::Context& ctx, const Resolved& release) = 0;
  [[nodiscard]] virtual base::Status Apply(const base::Context& ctx, const Resolved& release) = 0;
  [[nodiscard]] virtual base::Status Download(const base::Context& ctx, const Resolved& release) = 0;
  [[nodiscard]] virtual DownloadProgressReport DownloadProgress(const Resolved& release) = 0;
};

// Decides whether the Explorer points allow a release without their helper
// program (the repository lifecycle store).
class AnchorRetirementGuard {
 public:
  virtual ~AnchorRetirementGuard() = default;
  // Fails while an Explorer point or a conversion would need the helper.
  [[nodiscard]] virtual base::Status CheckAnchorRetirement() = 0;
  // The same check; when it passes no Explorer point is created until the
  // daemon restarts.
  [[nodiscard]] virtual base::Status RetireAnchors() = 0;
};

// Where the installation lies: InstallDir (absolute: the folder of the
// executable captured at start-up) and ConfigPath (blank or absolute).
struct DirectoryPaths {
  std::string InstallDir;
  std::string ConfigPath;
};

// The program files an update manages, in this order: bundle source,
// target name in the installation folder, detail, optional.
struct ManagedProgram {
  std::string_view Source;
  std::string_view Name;
  std::string_view Detail;
  bool Optional;
};
inline constexpr ManagedProgram kManagedPrograms[] = {
    {"bin/tavrel", "tavrel", "demon", false},
    {"bin/tavrel-gui", "tavrel-gui", "interfejs", false},
    {"autostart/start-tavrel.sh", "start-tavrel.sh", "nadzorca autostartu", false},
    {"bin/tavrel-launch", "tavrel-launch", "uruchamianie bez okna", false},
    {"autostart/tavrel.desktop", "tavrel.desktop", "uruchamianie bez okna (starsze skróty)", false},
    {"bin/tavrel-cfapi", "tavrel-cfapi", "punkt zaczepienia w Eksploratorze", true},
};

// The journal of an unfinished swap, in the installation folder.
inline constexpr std::string_view kApplyJournalName = ".tavrel-update-apply.json";
// The largest journal read back.
inline constexpr size_t kMaxApplyJournalBytes = 1 << 20;

// The installer of an installation that updates itself in place.
class DirectoryInstaller final : public Installer {
 public:
  BundleStager Stager;
  DirectoryPaths Paths;
  AnchorRetirementGuard* Anchors = nullptr;  // null: a release without the helper is refused
  // Source of the install stamp; null: the system clock.
  std::shared_ptr<base::Clock> Now;

  // Stages the bundle, checks it against the installation and lists the
  // changes (present files, retired files, native files, configuration);
  // the installation is not touched. Errors: the stager's,
  // "directory installer install_dir must be absolute", "directory
  // installer config_path must be absolute", "bundle missing %s: %w",
  // "bundle entry %s is not a regular file", "optional target %s is not a
  // regular file", "cannot verify Explorer points before installing a
  // release without their helper", the guard's and the native checks'.
  [[nodiscard]] base::Result<Planned> Plan(const base::Context& ctx, const Resolved& release) override;
  // Stages the bundle and installs it; the staging folder goes on every way
  // out. Beyond Plan's errors: "read %s from bundle: %w", "installation
  // target is not a regular file: %s", "journal update apply: %w", and a
  // rolled-back swap's "retire %s: %w" or "install %s: %w" followed by a
  // line per file the rollback could not move back.
  [[nodiscard]] base::Status Apply(const base::Context& ctx, const Resolved& release) override;
  [[nodiscard]] base::Status Download(const base::Context& ctx, const Resolved& release) override;
  [[nodiscard]] DownloadProgressReport DownloadProgress(const Resolved& release) override;

  // Installs an already staged bundle.
  [[nodiscard]] base::Status ApplyStaged(const std::filesystem::path& staged);
};

// Rolls back a swap that a killed process left unfinished, from its
// journal in the installation folder: every target it had moved aside is
// put back, every file it added is removed, its temporary files go, and the
// journal is removed once nothing failed. Answers whether there was one.
// The daemon calls it once at start, before anything runs a program of the
// folder. Errors: "directory installer install_dir must be absolute",
// "read update apply journal: %w", and the rollback's lines.
[[nodiscard]] base::Result<bool> RecoverUnfinishedApply(const DirectoryPaths& paths);

// Removes superseded copies in folder that are not of stamp and that no
// process runs (no /proc/<pid>/exe is the same file).
void ForgetOlderSupersededFiles(const std::filesystem::path& folder, std::string_view stamp);

// The install stamp of a moment: "YYYYMMDD-HHMMSS.nnnnnnnnn-<uuid v4>" in UTC.
std::string InstallStamp(base::Clock::WallTime at);

}  // namespace tavrel::clientupdate
