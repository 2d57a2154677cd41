// selection.hpp: which Subversion helper this process uses, and native-exec.
//
// The main program uses the helper of its installed folder when it was built
// with a native-file manifest, else an explicit helper from TAVREL_NATIVE_SVN,
// else the runtime of an embedded archive, else the svn command line. The
// choice is made once per process; the unpacked runtimes of other processes
// are swept while the daemon runs.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nativeruntime/lease.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::nativesvn {

// What the selection works from: the build settings and the surroundings.
struct NativeSettings {
  // The installation's native-file manifest in standard base64; empty when
  // this build has no installed helper.
  std::string manifest_b64;
  // The embedded runtime archive; empty when the build carries none.
  std::string_view payload;
  // TAVREL_NATIVE_SVN as it was at start (empty when unset).
  std::string explicit_helper;
  // The main program's executable; empty: the one captured at start-up
  // (base::ExecutablePath).
  std::filesystem::path executable;
  // The cache root of unpacked runtimes; empty: NativeCacheRoot.
  std::function<base::Result<std::filesystem::path>()> cache_root;
};

// The settings of this build and process: the given manifest, the embedded
// payload and TAVREL_NATIVE_SVN.
NativeSettings NativeSettingsFromBuild(std::string_view manifest_b64);

// One selection; the process uses one (ProcessNativeSVN), tests make their own.
class NativeSVN {
 public:
  explicit NativeSVN(NativeSettings settings);
  NativeSVN(const NativeSVN&) = delete;
  NativeSVN& operator=(const NativeSVN&) = delete;

  // The installed helper, verified against the manifest once; later calls
  // return the remembered result.
  [[nodiscard]] base::Result<std::filesystem::path> Installed();
  // The embedded archive's helper, unpacked into <cache root>/Tavrel/native-svn
  // once (within 30 seconds); its lease is held as long as this object lives.
  [[nodiscard]] base::Result<std::filesystem::path> Embedded();

  // Runs the computation the chosen road needs, so that failures show at start.
  [[nodiscard]] base::Status Prepare();

  // The helper path, or "" for the svn command line. The error is the text
  // that stops the process: "installed native SVN unavailable: %v" or
  // "native SVN runtime unavailable: %v".
  [[nodiscard]] base::Result<std::string> Select();

  // Sweeps the cache of the embedded runtime at once and every 30 minutes
  // until ctx ends, reporting each failed pass (not after ctx ended). Returns
  // at once when no embedded runtime is leased.
  void Maintain(const base::Context& ctx, const std::function<void(const base::Error&)>& report);

  // native-exec: runs the selected helper with args and this process's
  // standard streams, pinned for its life; returns the helper's exit code, or
  // 1 (with the reason on standard error) when it cannot run.
  int RunHelper(const std::vector<std::string>& args);

 private:
  NativeSettings settings_;
  std::once_flag installed_once_, embedded_once_;
  std::optional<base::Result<std::filesystem::path>> installed_, embedded_;
  std::mutex mu_;
  std::optional<nativeruntime::Lease> lease_;  // guarded by mu_
};

// Makes every helper command of the process's Subversion clients pin the
// runtime its helper lies in for the life of the child (PinCommand), so that
// no sweep removes a runtime while a helper started from it runs. The
// process's selection installs it; calling it again changes nothing.
void InstallCommandPinning();

// Sets up the process's selection; called once by main before any command.
void ConfigureNativeSVN(NativeSettings settings);
// The process's selection (configured from an empty build when main did not).
NativeSVN& ProcessNativeSVN();

// The helper path every Subversion client of the process is given, or "" for
// the svn command line. When the chosen helper is unavailable the process
// stops: the reason goes to standard error and the exit code is 1.
std::string NativeSVNPath();
// Prepare of the process's selection.
[[nodiscard]] base::Status PrepareNativeSVN();
// Maintain of the process's selection.
void MaintainNativeSVN(const base::Context& ctx, const std::function<void(const base::Error&)>& report);
// RunHelper of the process's selection.
int RunNativeHelper(const std::vector<std::string>& args);

}  // namespace tavrel::nativesvn
