// opjournal.hpp: the desktop program's operation journal.
//
// Failures of the desktop program itself that the user should find later (an
// activation step the daemon never answered, a restart that gave up waiting
// for its predecessor, a window without its small icon) become coded error
// lines of daemon.jsonl in the program's per-user log folder. Every line is
// appended between its own open and close, so any number of tasks and
// processes may write to the journal and none keeps it open.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/errmap/errmap.hpp"

namespace tavrel::opjournal {

// Scopes of the program's entries.
inline constexpr std::string_view kScopeActivation = "activation";
inline constexpr std::string_view kScopeInterface = "interface";

// The log folder: "tavrel-logs" inside $XDG_RUNTIME_DIR when that is an
// absolute path, else ~/.tavrel/logs; created owner-only (0700) with its
// missing parents. Errors: "user home folder is unknown", or the creation's.
[[nodiscard]] base::Result<std::filesystem::path> Dir();

// Dir()/daemon.jsonl.
[[nodiscard]] base::Result<std::filesystem::path> Path();

// A writer that appends each line to file (created 0600) in one write under
// an exclusive lock of the file. A line a killed writer left unfinished is
// ended first, so the new line never joins it. Errors: "open %s: ...",
// "lock %s: ...", "read %s: ...", "write %s: ...", "close %s: ...".
errmap::LineWriter AppendWriter(std::filesystem::path file);

// A sink with the given scope over AppendWriter(Path()), stamping local time
// with its offset, once the journal was opened (created when missing) and
// closed again to prove it writable.
[[nodiscard]] base::Result<std::shared_ptr<errmap::Sink>> Open(
    std::string scope, std::shared_ptr<base::Clock> clock = base::Clock::Real());

// Appends one "NET-4007" entry (severity "ERROR", hint "RETRY_LOCAL", no
// key) with the scope, the message and the cause's text as its details. No
// cause: nothing is written. Journal failures are swallowed: the entry is
// lost and the caller goes on.
void RecordFailure(std::string scope, std::string message, const std::optional<base::Error>& cause,
                   std::shared_ptr<base::Clock> clock = base::Clock::Real());

// The message of a failed activation step ("finish", ...).
std::string ActivationStepMessage(std::string_view step);

// The entry of an activation step that failed with cause: RecordFailure
// under "activation" with ActivationStepMessage(step).
void RecordActivationFailure(std::string_view step, const std::optional<base::Error>& cause,
                             std::shared_ptr<base::Clock> clock = base::Clock::Real());

}  // namespace tavrel::opjournal
