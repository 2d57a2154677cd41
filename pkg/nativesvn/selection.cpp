// selection.cpp: the once-only helper selection and native-exec.
#include "pkg/nativesvn/selection.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/nativeruntime/archive.hpp"
#include "internal/nativeruntime/files.hpp"
#include "pkg/base/executable.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/nativesvn/cache.hpp"

namespace tavrel::nativesvn {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// Picks the Subversion helper in a fixed order: installed folder, explicit path, embedded archive,
// then an empty text for the svn command line. Installed and Embedded each compute once and keep
// the outcome, failures included, so an early Prepare and a later Select agree. Maintain works on
// the lease that Embedded stores, so it has to follow a successful Prepare or Select. The free
// functions forward to one process-wide NativeSVN, and creating it also installs the pinning that
// keeps a runtime from being swept while a client command uses it.
constexpr auto kSweepInterval = std::chrono::minutes(30);
constexpr auto kAcquireLimit = std::chrono::seconds(30);

// Flushes before returning because NativeSVNPath goes on to std::_Exit, which need not write out
// stdio buffers.
void WriteStderrLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::unique_ptr<NativeSVN>& ProcessSlot() {
  static std::unique_ptr<NativeSVN> slot;
  return slot;
}

std::once_flag& ProcessOnce() {
  static std::once_flag once;
  return once;
}

}  // namespace

NativeSettings NativeSettingsFromBuild(std::string_view manifest_b64) {
  NativeSettings s;
  s.manifest_b64 = std::string(manifest_b64);
  s.payload = nativeruntime::Payload();
  // A variable that is set but empty counts as unset, since the selection only tests for an empty
  // text.
  if (const char* v = std::getenv("TAVREL_NATIVE_SVN")) s.explicit_helper = v;
  return s;
}

NativeSVN::NativeSVN(NativeSettings settings) : settings_(std::move(settings)) {}

// The once flag makes the write of installed_ visible to each caller that returns from call_once,
// so the read at the end needs no lock.
Result<fs::path> NativeSVN::Installed() {
  std::call_once(installed_once_, [&] {
    installed_ = [&]() -> Result<fs::path> {
      const std::string manifest = TAVREL_TRY(base::json::Base64Decode(settings_.manifest_b64));
      fs::path exe = settings_.executable;
      if (exe.empty()) exe = TAVREL_TRY(base::ExecutablePath());
      return nativeruntime::VerifyFiles(nativeruntime::FilesRoot(exe.parent_path(), manifest), manifest);
    }();
  });
  return *installed_;
}

Result<fs::path> NativeSVN::Embedded() {
  std::call_once(embedded_once_, [&] {
    embedded_ = [&]() -> Result<fs::path> {
      const fs::path root = TAVREL_TRY(settings_.cache_root ? settings_.cache_root() : NativeCacheRoot());
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kAcquireLimit);
      auto lease = nativeruntime::Acquire(ctx, root / "Tavrel" / "native-svn", settings_.payload);
      cancel();
      if (!lease) return Fail(lease.error());
      fs::path path = lease->Path();
      // Maintain reads lease_ without passing through embedded_once_, possibly on another thread,
      // so the once flag alone would not protect this store.
      std::lock_guard lock(mu_);
      lease_ = std::move(*lease);
      return path;
    }();
  });
  return *embedded_;
}

// Returns the bare cause, while Select puts its "unavailable" prefix before the same error. An
// explicit helper is accepted here without a look at the file.
base::Status NativeSVN::Prepare() {
  if (!settings_.manifest_b64.empty()) {
    TAVREL_TRY(Installed());
    return base::Ok();
  }
  if (settings_.payload.empty() || !settings_.explicit_helper.empty()) return base::Ok();
  TAVREL_TRY(Embedded());
  return base::Ok();
}

Result<std::string> NativeSVN::Select() {
  if (!settings_.manifest_b64.empty()) {
    auto path = Installed();
    if (!path) return Fail(Errorf("installed native SVN unavailable: %v", path.error()));
    return path->string();
  }
  if (!settings_.explicit_helper.empty()) return settings_.explicit_helper;
  if (settings_.payload.empty()) return std::string();
  auto path = Embedded();
  if (!path) return Fail(Errorf("native SVN runtime unavailable: %v", path.error()));
  return path->string();
}

// Blocks its caller until ctx ends, so it wants a thread of its own. The lease is looked up once:
// a call made before Embedded succeeded returns and does not wait for a later lease.
void NativeSVN::Maintain(const base::Context& ctx, const std::function<void(const base::Error&)>& report) {
  fs::path cache;
  {
    std::lock_guard lock(mu_);
    if (!lease_) return;
    // helper -> runtime folder -> managed-v1 -> cache folder
    cache = lease_->Path().parent_path().parent_path().parent_path();
  }
  while (true) {
    auto pass = nativeruntime::Sweep(ctx, cache);
    if (!pass.err && !ctx.IsDone()) report(pass.err.error());
    if (!ctx.Sleep(kSweepInterval)) return;
  }
}

int NativeSVN::RunHelper(const std::vector<std::string>& args) {
  auto selected = Select();
  if (!selected) {
    WriteStderrLine(selected.error().Message());
    return 1;
  }
  // The empty selection that stands for the svn command line is not absolute either, so it also
  // ends here with exit code 1.
  const fs::path helper = *selected;
  if (!helper.is_absolute()) {
    WriteStderrLine("native SVN runtime unavailable");
    return 1;
  }
  base::ProcessSpec spec;
  spec.program = helper;
  spec.args = args;
  // The helper shares the caller's terminal and process group: it reads the
  // caller's standard input directly, which a background group could not.
  // It still dies with this process (PR_SET_PDEATHSIG).
  spec.new_process_group = false;
  // The pin is taken before the start and given back only after Wait or a failed start; otherwise
  // a sweep could remove the runtime under a running helper.
  auto release = nativeruntime::PinCommand(spec);
  if (!release) {
    WriteStderrLine(release.error().Message());
    return 1;
  }
  base::StdioSpec io{base::Stdio::Inherit(), base::Stdio::Inherit(), base::Stdio::Inherit()};
  auto child = base::Child::Start(spec, io);
  if (!child) {
    (*release)();
    WriteStderrLine(child.error().Message());
    return 1;
  }
  auto status = child->Wait();
  (*release)();
  if (!status) {
    WriteStderrLine(status.error().Message());
    return 1;
  }
  // A normal exit code passes through unchanged; an end by signal 9 gives 128 + 9 = 137.
  if (status->exited) return status->code;
  // Killed by a signal: the shell's convention for such an end.
  return 128 + status->signal;
}

void InstallCommandPinning() { client::SetCommandPinner(nativeruntime::PinCommand); }

// Shares its once flag with ProcessNativeSVN, so whichever runs first decides. Settings that
// arrive later are dropped without an error.
void ConfigureNativeSVN(NativeSettings settings) {
  std::call_once(ProcessOnce(), [&] {
    ProcessSlot() = std::make_unique<NativeSVN>(std::move(settings));
    InstallCommandPinning();
  });
}

NativeSVN& ProcessNativeSVN() {
  // The empty manifest only rules out the installed folder; the embedded payload and
  // TAVREL_NATIVE_SVN still count.
  std::call_once(ProcessOnce(), [] {
    ProcessSlot() = std::make_unique<NativeSVN>(NativeSettingsFromBuild(""));
    InstallCommandPinning();
  });
  return *ProcessSlot();
}

std::string NativeSVNPath() {
  auto path = ProcessNativeSVN().Select();
  if (!path) {
    WriteStderrLine(path.error().Message());
    // Other tasks may still run; leave without running static destructors.
    std::_Exit(1);
  }
  return *path;
}

base::Status PrepareNativeSVN() { return ProcessNativeSVN().Prepare(); }

void MaintainNativeSVN(const base::Context& ctx, const std::function<void(const base::Error&)>& report) {
  ProcessNativeSVN().Maintain(ctx, report);
}

int RunNativeHelper(const std::vector<std::string>& args) { return ProcessNativeSVN().RunHelper(args); }

}  // namespace tavrel::nativesvn
