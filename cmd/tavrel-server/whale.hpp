// whale.hpp: the server side of the large-file command "tavrel whale-v1".
//
// One exchange per command: a request frame on standard input, the result
// frame on standard output. PUT_WINDOW first answers "continue" at the
// durable offset, then takes exactly payload_size raw bytes (and the end of
// input) and answers the new durable offset; GET_WINDOW answers its result
// frame followed directly by the window's bytes. Every well-formed answer,
// refusals included, ends with exit status 0, so the client reads the
// refusal's key and not a failed session; a request that cannot be echoed
// (no frame, a body that does not decode, a request_id that is not a
// canonical UUID) is refused on the error stream with exit status 1.
//
// Who may: the active client of the key, for a repository of the registry
// (logical_repo_id) it may write (PUT) or read (GET) by Registry::AccessOf,
// the rules svnserve enforces; anything else, an unknown repository
// included, is "VOZUV-2002" "vozuv.access_denied". A deactivated client is
// refused with kDetachedClientRefusal like every other command.
//
// Uploads: the bytes of one generation live in the state folder under
// whales/<repo id>/<SHA-256 of the logical path>/<generation id>.data,
// beside <generation id>.json (WhaleGeneration), both owner-only; nothing
// of the logical path but its digest reaches the file system. A window is
// written, fdatasync'ed, and only then does the generation's durable offset
// move on (an atomic rewrite of its record), so a window counts once it is
// synced. A window at another offset than the durable one is
// "VOZUV-2003" "vozuv.offset_conflict" with details.offset; PUT_STATUS
// answers the durable offset (0 for a generation this server never saw).
// One generation of a path uploads at a time: while another unpublished
// generation of the same path holds durable bytes and moved within
// kWhalePathIdle, or while any exchange of the path holds it longer than
// kWhaleBusyWait, a PUT is "VOZUV-2001" "vozuv.path_busy" (queue_position
// "1"); an upload idle for longer is abandoned and removed by the next
// generation that starts. Content that would not fit the file system of the
// state folder is "VOZUV-2005" "vozuv.insufficient_space".
//
// PUT_COMMIT hashes the stored content: a size or SHA-256 other than the
// identity's is "VOZUV-2004" "vozuv.digest_mismatch" (and the generation's
// bytes are dropped, so it no longer holds the path). Otherwise it commits
// the record WhaleRecordPath(logical path), ".tavrel-whales/<SHA-256 of the
// logical path>.json", into the hosted repository with svnmucc over
// file://, and answers that revision. The record is "tavrel-server.whale-
// record/v1" with the whole identity (WhaleRecordJSON). A commit repeated
// for a published generation answers the same revision without a new one;
// a commit whose answer was lost after the revision was made finds its
// record at HEAD and answers the revision that wrote it. Publishing a
// generation drops the bytes of the one it replaces (its record stays, so
// its own repeated commit still answers).
//
// Downloads: GET_DISCOVER reads the record of the path at the snapshot
// revision and answers its identity and the revision that last wrote it;
// GET_QUOTE and GET_WINDOW require that the record at the request's revision
// names exactly the request's identity and that this server still holds its
// bytes; GET_RELEASE answers "ok" with state "local" for a generation this
// server knows. Quotes are not kept (no expires_at), and transfer
// identifiers and confirmation tokens are checked by the request rules only.
// Every refusal without a catalogue row of its own is "VOZUV-1001"
// "vozuv.operation_failed" with a readable message and details.detail.
//
// Result states: "partial" (durable bytes below the size), "complete" (all
// bytes durable, not yet published), "published", and "local" for a
// release.
//
// Faults for tests (configure --whale-fault, Settings::WhaleFaults):
//   lost-final-answer (once): the next PUT_WINDOW makes its window durable,
//     then ends with exit status 1 and no final frame;
//   offset-conflict (once): the next PUT_WINDOW is refused with the offset
//     conflict at the true durable offset, whatever offset it names;
//   wrong-bytes (always): every GET window's first byte is altered;
//   fail-exit (once): the next exchange answered "ok" ends with exit status 1
//     after its good final frame;
//   slow-windows (always): each window's bytes are paced in kSlowWindowSlices
//     slices kSlowWindowPause apart, so a window takes a few seconds.
// A fault that fires once is struck from the settings as it fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "internal/sshserver/server.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::server {

inline constexpr std::string_view kWhaleCommand = vozuv::v1::kCommand;

inline constexpr std::string_view kWhaleFaultLostFinalAnswer = "lost-final-answer";
inline constexpr std::string_view kWhaleFaultOffsetConflict = "offset-conflict";
inline constexpr std::string_view kWhaleFaultWrongBytes = "wrong-bytes";
inline constexpr std::string_view kWhaleFaultFailExit = "fail-exit";
inline constexpr std::string_view kWhaleFaultSlowWindows = "slow-windows";

// How long an unpublished upload holds its path after its last durable
// window; how long an exchange waits for another exchange of the same path.
inline constexpr std::chrono::minutes kWhalePathIdle{10};
inline constexpr std::chrono::seconds kWhaleBusyWait{2};
// slow-windows: a window in this many slices, each after this pause.
inline constexpr int kSlowWindowSlices = 10;
inline constexpr std::chrono::milliseconds kSlowWindowPause{300};

inline constexpr std::string_view kWhaleRecordSchema = "tavrel-server.whale-record/v1";
inline constexpr std::string_view kWhaleRecordsFolder = ".tavrel-whales";

// The fault names of a comma-separated list (empty items ignored; an empty
// list clears them). Error: "whale fault %q is unknown".
[[nodiscard]] base::Result<std::vector<std::string>> ParseWhaleFaults(std::string_view list);

// The repository-relative path of the record of a logical path.
std::string WhaleRecordPath(std::string_view logical_path);
// The record's bytes as committed: indented JSON with a final line feed.
std::string WhaleRecordJSON(const vozuv::v1::Identity& identity);

// The folder that holds the generations of one logical path of a repository.
std::filesystem::path WhalePathFolder(const State& state, std::string_view repo_id, std::string_view logical_path);
// The folder of every large file of one repository (repo_id a canonical
// UUID).
std::filesystem::path WhaleRepositoryFolder(const State& state, std::string_view repo_id);

// Serves one "tavrel whale-v1" exchange of the active client client_id,
// which ctx is the life of; returns the exit status.
int ServeWhale(const base::Context& ctx, const State& state, const std::string& client_id, sshserver::Streams& io,
               const std::shared_ptr<base::Clock>& clock);

}  // namespace tavrel::server
