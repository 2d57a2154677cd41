// errmap.hpp: error classification and the structured error log.
//
// Classify turns any error into one entry of the error catalogue: coded
// faults keep their own entry, plain errors (mostly Subversion and SSH texts)
// are recognised by fixed lower-case phrases. A Sink writes entries as lines
// of a working copy's errors.jsonl; the recovery helpers read those lines
// back to tell held commit recoveries from confirmed ones.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::errmap {

// A classified error.
struct Entry {
  errcat::Code Code;
  errcat::Key Key;
  errcat::Severity Severity;
  errcat::Hint Hint;
  // The entry's diagnostic sentence.
  std::string Msg;
  // The error's own text, or a longer diagnostic line chosen by the caller.
  std::string Details;

  // No code: the entry of no error; it is never written.
  bool IsNoop() const noexcept { return Code.empty(); }
  // Code "NET-4007" (net.unreachable): callers keep outages out of the log.
  bool IsNetwork() const noexcept { return Code.str() == "NET-4007"; }

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The catalogue entry of err. No error gives the empty entry; a fault in the
// chain gives its own entry (by code and key, else by key, else
// sync.unknown); any other error is matched by its lower-cased text, and
// anything unmatched is sync.unknown. Details is always the whole error's
// text. Never fails.
Entry Classify(const std::optional<base::Error>& err);

// Accepts one whole log line (line feed included) and appends it in one
// write. Its error is ignored by the sink.
using LineWriter = std::function<base::Status(std::string_view line)>;

// How a sink writes "ts", always to the second: in UTC with "Z" (the logs of
// the working copies), or in the machine's local time with its offset (the
// desktop program's journal, read by the user in their own zone).
enum class Stamp { kUTC, kLocal };

// The writer of one structured error log. Emit may be called from any
// thread; the lines of one sink never interleave.
class Sink {
 public:
  // scope: "commit:", "sync:", "passport:" or "anchor-delete:" followed by
  // the repository identifier. A sink without a writer writes nothing.
  Sink(LineWriter writer, std::string scope, std::shared_ptr<base::Clock> clock = base::Clock::Real(),
       Stamp stamp = Stamp::kUTC);

  // Writes the entry stamped with the clock's current wall time.
  void Emit(const Entry& entry);
  // Writes the entry with the given time. An entry without a code, a line
  // that cannot be encoded and a failed write are all dropped silently.
  void EmitAt(base::WallTime time, const Entry& entry);

  const std::string& scope() const noexcept { return scope_; }

 private:
  std::mutex mu_;  // serialises writes
  LineWriter writer_;
  std::string scope_;
  std::shared_ptr<base::Clock> clock_;
  Stamp stamp_;
};

// A sink over writer with the given scope.
std::shared_ptr<Sink> NewSink(LineWriter writer, std::string scope,
                              std::shared_ptr<base::Clock> clock = base::Clock::Real(), Stamp stamp = Stamp::kUTC);

// <working copy>/.tavrel/logs/errors.jsonl
std::filesystem::path LogPath(const std::filesystem::path& working_copy_root);

// A writer that, for every line, creates the file's folder (0700) when it is
// missing, opens the file for appending (created 0600), writes the line in
// one append and closes the file again. Errors: "create log folder %s: ...",
// "open %s: ...", "write %s: ...", "close %s: ...".
LineWriter AppendFileWriter(std::filesystem::path file);

// The transaction identifier of a commit-recovery line (key
// commit.recovery_held or commit.recovery_resolved), or "" when the key is
// another one, the details do not begin with the line's prefix, no blank
// follows the identifier, or the identifier is not 1 to 128 ASCII letters,
// digits and "-" (or is "unavailable").
std::string RecoveryTransactionID(const errcat::Key& key, std::string_view details);

// The answer of RecoveryPending: whether the transaction's last counting line
// is a hold, and the read error that cut the reading short, if any.
struct PendingAnswer {
  bool pending = false;
  std::optional<base::Error> error;
};

// Whether the log at path ends the story of transaction id with a hold. A
// missing file is not pending; other open failures are returned; lines that
// are not log lines are skipped; only lines whose scope begins with
// "commit:" count. A read failure, or a line longer than 128 KiB, gives the
// answer so far together with the error ("read %s: line longer than %d
// bytes" for the latter). An empty id is never pending.
PendingAnswer RecoveryPending(const std::filesystem::path& path, std::string_view id);

// A copy of lines (without their line feeds) in which every hold that a
// later confirmation of the same scope and transaction answers is rewritten
// as resolved: the commit.recovery_resolved entry, the hold's ts and scope,
// and details extended by "\nRecovery confirmed at <ts of the confirmation>".
// Each hold meets the first confirmation after it; other lines are copied
// unchanged.
std::vector<std::string> ResolveRecoveryLines(const std::vector<std::string>& lines);

}  // namespace tavrel::errmap
