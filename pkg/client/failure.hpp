// failure.hpp: failures of Subversion commands and their catalogue faults.
//
// A failed helper command becomes a NativeFailure that keeps everything the
// helper said; a known Subversion code in its error document (or in the
// diagnostic of the svn command line) wraps it in a coded catalogue fault.
// The predicates below classify any error of this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::client {

// One link of the helper's error chain: a Subversion or system error code
// and its message. The error document lists them outermost first.
struct NativeErrorEntry {
  int64_t Code = 0;
  std::string Message;
  friend bool operator==(const NativeErrorEntry&, const NativeErrorEntry&) = default;
};

// The failure of one helper command, carried as the payload of an error
// (find it with base::As<NativeFailure>). The error's causes are Exit (when
// present) and, for a commit the helper reports as not sent, ErrCommitNotSent,
// so base::Is sees a deadline, a cancellation or the marker through it.
struct NativeFailure {
  std::string Verb;
  // The error document's entries; empty when standard output was none.
  std::vector<NativeErrorEntry> Entries;
  // The process error joined with the end of the command's context; empty
  // when the process exited with 0.
  std::optional<base::Error> Exit;
  // An output cap was exceeded.
  bool Truncated = false;
  // Standard output, a line feed, standard error, trailing line feeds removed.
  std::string Output;
  // Standard error without leading and trailing white space.
  std::string Stderr;

  // The failure's text (see the forms in failure.cpp).
  std::string Text() const;
  // The entry codes in order.
  std::vector<int64_t> Codes() const;
  // True when the first entry is the helper's not-sent marker.
  bool CommitNotSent() const;
  // The failure as an error value.
  base::Error Err() const;
};

// "commit failed locally before anything was sent"
const base::Error& ErrCommitNotSent();

// The entries of an error document: only when the output decodes as an
// object with schema "tavrel.native-svn/v1", ok false and an errors list of
// {code, message}; otherwise none.
std::vector<NativeErrorEntry> ParseNativeErrors(std::string_view stdout_text);

// Every "svn: E<code>: <message>" of an svn diagnostic, in order; matches
// whose number does not read are skipped; messages are trimmed.
std::vector<NativeErrorEntry> ParseCLICodes(std::string_view diagnostic);

// The error chain of a failed command on either road: the helper's entries
// when err carries its NativeFailure, else the codes of err's text.
std::vector<NativeErrorEntry> ErrorEntries(const base::Error& err);

// The error of a failed helper command: an auth.failed fault when the
// failure's text shows an identity refusal, else the catalogue fault of the
// innermost known code (wrapper codes only when no entry is known), else the
// bare NativeFailure. Faults carry the details "detail" (the failure's text)
// and, for codes, "native_code" ("E155004"), with the failure as cause.
base::Error NativeFault(std::string_view verb, const std::optional<base::Error>& process_error, bool truncated,
                        std::string_view stdout_text, std::string_view stderr_text);

// The same mapping for an svn command-line failure: cause is the failure,
// diagnostic svn's standard error. Without a known code the cause comes back
// unchanged.
base::Error CliFault(const base::Error& cause, std::string_view diagnostic);

// The error's text shows that the server refused the installation identity
// ("permission denied (publickey" or "proof does not match one live staged
// or active client", any letter case).
bool IsIdentityRefused(const base::Error& err);
inline bool IsIdentityRefused(const base::Status& st) { return !st && IsIdentityRefused(st.error()); }

// The error's text shows that the tunnel refused the server's host key
// ("host key verification failed", the last line both ssh-exec and OpenSSH
// print for an unknown, changed or revoked key, any letter case). Subversion
// wraps that in E170013 like an unreachable server, but it is a trust
// failure: a server that may be an impostor is never retried as offline.
bool IsHostKeyRefused(const base::Error& err);

// The error's text shows a network failure (unreachable host, refused or
// timed-out connection, failed name resolution, E170013, E730047, or the
// command-line time-out text); never for an identity or host-key refusal.
bool IsNetworkError(const base::Error& err);
inline bool IsNetworkError(const base::Status& st) { return !st && IsNetworkError(st.error()); }

// Exit status of a Windows process that could not start because the window
// station was shutting down. Linux processes never exit with it, so the
// predicate below never holds for a real command here.
inline constexpr uint32_t kShutdownExitStatus = 0xC000026B;

// The error is, or wraps, a NativeFailure without entries, not truncated,
// whose process error is an exit with kShutdownExitStatus.
bool IsShutdownInterruption(const base::Error& err);

// Subversion's own working-copy lock (E155004, "Working copy ... locked")
// in a helper's failure: what a helper killed inside the library leaves,
// which a cleanup takes away. The helper's refusal of a second writer has
// the same number and means a live writer, so it never counts.
bool StaleWorkingCopyLock(const base::Error& err);

// Subversion's "previous operation has not finished" (E155037): a command
// killed inside the library (or stopped by a full disk) left its work queue
// behind, and every later command refuses until a cleanup runs it.
bool UnfinishedWorkQueue(const base::Error& err);

// A commit the client refused because one of its targets still stands in
// conflict in the working copy (E155015, "... remains in conflict"): what an
// update whose conflicts were never settled leaves, for instance when the
// daemon was killed between the two. Nothing was sent.
bool CommitRefusedForStandingConflict(const base::Error& err);

// A helper's commit that the repository itself refused: every entry is an
// out-of-date (E155011, E160028), conflict (E160024) or already-exists
// (E160020) refusal. The repository aborts such a transaction, so nothing
// of it was committed, unlike a commit whose answer was lost.
bool CommitRefusedByRepository(const base::Error& err);

}  // namespace tavrel::client
