// daemon_vozuv.cpp: the daemon's large-file transfer manager and its wiring.
#include "cmd/tavrel/daemon_vozuv.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/contract/v1/records.hpp"
#include "pkg/reads/vozuv_service.hpp"
#include "pkg/whaleclient/operation.hpp"
#include "pkg/whaleclient/spool.hpp"

namespace tavrel::cmd::detail {

// Builds the transfer manager, hooks it to the contract server and takes the service out again on
// destruction. Open sets the hooks and the window size before it hands the manager to the service,
// so that no request meets a half-wired one. The window parser answers none for an unset or
// refused value, and Open then leaves the manager's own size alone.
std::optional<int64_t> vozuvWindowSetting(const char* value, const talk::Logger& log) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars skips no blanks and takes no plus sign. "256k" parses as 256 but stops at the k, so
  // the end check refuses it; overflow is reported in ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kVozuvMaxWindow) {
    log.Warnf("%s=%q ignored: not a byte count from 1 to %d", kVozuvWindowEnv, text, kVozuvMaxWindow);
    return std::nullopt;
  }
  return n;
}

base::Result<std::unique_ptr<daemonVozuv>> daemonVozuv::Open(ipcserver::Server& ipc,
                                                             const std::vector<clientprofile::Profile>& profiles,
                                                             const base::Context& daemon, const talk::Logger& log) {
  base::Result<std::unique_ptr<whaleclient::Manager>> made =
      whaleclient::NewManager(whaleclient::DefaultRoot().native(), profiles);
  if (!made) return base::Fail(made.error());
  // The private constructor rules out make_unique.
  std::unique_ptr<daemonVozuv> out(new daemonVozuv(ipc));
  out->manager_ = std::move(*made);
  whaleclient::Manager& m = *out->manager_;
  m.SpoolCandidates = [root = m.Root](const std::string& source) {
    return whaleclient::systemSpoolCandidates(root, source);
  };
  m.Admission = &ipc.OperationAdmission();
  // Runs under the manager's record lock: the projection and the emission
  // only read the record and queue the event.
  m.OnChange = [&ipc](const whaleclient::Operation& op) {
    // The hook holds ipc by reference, so the server must outlive the manager.
    ipc.NewRepoEvent(op.LogicalRepoID, std::string(kVozuvChangedEvent),
                     contract::v1::ToJSON(reads::ProjectVozuvOperation(op)));
  };
  if (std::optional<int64_t> window = vozuvWindowSetting(std::getenv(kVozuvWindowEnv), log)) {
    m.WindowSize = *window;
  }
  // Shares ownership of the manager, hence the unwiring in the destructor.
  ipc.SetVozuvService(reads::NewVozuvIPCService(out->manager_, daemon));
  return out;
}

daemonVozuv::~daemonVozuv() {
  // The service holds the manager too; without it this is the last owner.
  ipc_.SetVozuvService(nullptr);
  manager_.reset();
}

}  // namespace tavrel::cmd::detail
