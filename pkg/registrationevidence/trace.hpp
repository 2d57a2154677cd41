// trace.hpp: which one-shot verbs of the cloud-files helper are traced for
// registration evidence, within a per-process sampling budget, and how the
// evidence lines of a traced verb reach the root's journal.
//
// The one-shot verb runner calls prepare with the verb's arguments just
// before it starts the helper; when a trace comes back, the child gets the
// trace's environment and every byte of its standard error goes to the
// trace's Write (as it arrives, or all of it after the process ended). The
// trace never changes what the verb answers. The provisioner's relocation
// hook calls traceRelocation, which runs registration-snapshot through the
// same runner.
//
// Locks: the evidence state's one mutex is a leaf, held while a command is
// prepared and while one line is stored (journal reads and writes included).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/registrationevidence/journal.hpp"

namespace tavrel::registrationevidence {

// The most of the helper executable read for its digest.
inline constexpr size_t kHelperDigestLimit = 67108864;
// How long an unhealthy observation pauses the sampling of its root.
inline constexpr std::chrono::seconds kObservationRetry{60};
// The time the relocation snapshot is given.
inline constexpr std::chrono::seconds kRelocationSnapshotLimit{3};

// The trace modes of TAVREL_REGISTRATION_TRACE.
inline constexpr std::string_view kModeMutation = "mutation";
inline constexpr std::string_view kModeSample = "sample";
inline constexpr std::string_view kModeAnomaly = "anomaly";

// What the evidence state needs of the daemon.
struct registrationEvidenceDeps {
  // The per-user server-profile root; empty: nothing is traced.
  std::filesystem::path profiles;
  // The lifecycle store's records in its list order; empty: no store,
  // nothing is traced.
  std::function<std::vector<localrepo::Record>()> lifecycle;
  // The helper executable, read once for its digest.
  std::filesystem::path helper;
  // The daemon's version text, stamped on every entry.
  std::string daemon_version;
  // Null: the real clock.
  std::shared_ptr<base::Clock> clock;
  // 16 bytes of the system's secure random source; null: getrandom. A
  // failure leaves the command untraced.
  std::function<base::Result<std::string>()> random16;
  // The one-time warning about failed storage; null: logged at warning
  // level in the scope "anchor".
  std::function<void(const std::string& message)> warn;
};

// The standard-error writer of one traced command: collects lines and hands
// every finished one that is neither empty nor longer than
// kEvidenceLineLimit to accept. Bytes after the last line feed are never
// handed on.
class registrationEvidenceWriter {
 public:
  explicit registrationEvidenceWriter(std::function<void(std::string_view line)> accept) : accept_(std::move(accept)) {}
  // Consumes every byte and never fails.
  size_t Write(std::string_view bytes);

 private:
  std::function<void(std::string_view line)> accept_;
  std::string line_;
  bool overflow_ = false;
};

// One prepared, traced command.
class registrationTracedCommand {
 public:
  registrationTracedCommand(std::string mode, std::string operation, std::vector<std::string> env,
                            std::function<void(std::string_view line)> accept)
      : mode_(std::move(mode)), operation_(std::move(operation)), env_(std::move(env)), writer_(std::move(accept)) {}

  // "mutation", "sample" or "anomaly".
  const std::string& mode() const { return mode_; }
  // The 32 lower-case hexadecimal digits of TAVREL_REGISTRATION_OPERATION.
  const std::string& operation() const { return operation_; }
  // The child's whole environment ("K=V" entries): the daemon's without any
  // TAVREL_REGISTRATION_TRACE or TAVREL_REGISTRATION_OPERATION in any letter
  // case, then exactly one of each.
  const std::vector<std::string>& env() const { return env_; }
  // The child's standard error, in pieces or whole; lines of one command
  // must arrive in order, from one thread at a time.
  size_t Write(std::string_view bytes) { return writer_.Write(bytes); }

 private:
  std::string mode_;
  std::string operation_;
  std::vector<std::string> env_;
  registrationEvidenceWriter writer_;
};

// Runs one helper verb (arguments beginning with the verb) through the
// daemon's one-shot runner, which prepares its trace; the answer does not
// matter to the caller.
using registrationSnapshotCall = std::function<void(const base::Context& ctx, const std::vector<std::string>& args)>;

// The registration evidence of one daemon process (the anchor manager's
// field registration). Traces hold the state they need, so a trace may
// outlive this object.
class registrationEvidence {
 public:
  explicit registrationEvidence(registrationEvidenceDeps deps);
  ~registrationEvidence();
  registrationEvidence(const registrationEvidence&) = delete;
  registrationEvidence& operator=(const registrationEvidence&) = delete;

  // Decides whether the helper command with these arguments is traced:
  // only the verbs info, register, unregister, shell-register and
  // registration-snapshot whose --root names a known anchor (by LocalPath or
  // PendingLocalPath, cleaned, ignoring letter case), at most 128 roots per
  // process; info only while its root's journal holds no first anomaly and
  // outside the pause after an unhealthy observation, as "sample" the first
  // time in this process and "anomaly" after. Nullopt: run the command with
  // the daemon's environment unchanged.
  std::optional<registrationTracedCommand> prepare(const std::vector<std::string>& args);

  // Takes a registration snapshot of record's root for a relocation phase
  // ("move_before", "move_after" or "rollback"): the new folder for
  // "move_after", the current one otherwise; only for anchors, and not
  // without a server-profile root. Bounded to 3 seconds; any outcome is
  // ignored.
  void traceRelocation(const base::Context& ctx, std::string_view phase, const localrepo::Record& record,
                       const registrationSnapshotCall& call);

  // The journal of a root key, and one line stored in it (under the state's
  // lock, stamped with the daemon's version and the helper's digest).
  [[nodiscard]] base::Result<registrationEvidenceFile> read(const std::string& key);
  [[nodiscard]] base::Status save(const std::string& key, std::string_view line,
                                  const registrationEvidenceLifecycle& position);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::registrationevidence
