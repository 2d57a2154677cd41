// delete_state.hpp: what an Explorer delete of a placeholder, and the
// work-item projection of a Subversion update, must know of one file
// before they touch it: its state as the cloud-files helper reports it,
// read strictly; whether that is a clean remote placeholder that holds no
// bytes; and whether an open file holds exactly the bytes of a SHA-1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::anchoredit {

// The most answer bytes a one-file state read takes.
inline constexpr size_t kDeleteStateMaxBytes = 16384;

inline constexpr std::string_view kErrDeleteStatePath = "invalid deletion metadata path";
inline constexpr std::string_view kErrDeleteStateTooLarge = "file deletion metadata exceeds limit";
inline constexpr std::string_view kErrDeleteStateTrailing = "file deletion metadata has trailing data";
inline constexpr std::string_view kErrDeleteStateIncomplete = "file deletion metadata is incomplete";
inline constexpr std::string_view kErrDeleteStateCounts = "file deletion byte counts are unavailable";

// The one row of a file-states answer, and whether it carried both byte
// counts (always true for a state this package returns).
struct AnchorDeleteFileState {
  anchorbridge::cfapiAnswer state;
  bool sizesKnown = false;
};

// Decodes one file-states answer for one path: at most 16 KiB; the top
// level holds only "schema" ("tavrel.cfapi/v1"), "ok" (true) and "states"
// (exactly one row); the row only members of the helper's answer record,
// with "on_disk" and "modified" present, not negative, and its own "ok".
// A member named twice or unknown at either level is refused, as is a
// second value.
[[nodiscard]] base::Result<AnchorDeleteFileState> DecodeAnchorDeleteFileState(std::string_view answer);

// Runs the helper's file-states for one path of the anchor folder root
// (the path on standard input), bound to ctx, and decodes its answer. The
// path must be a clean anchor path without NUL, CR, LF or TAB. A helper
// that fails or is killed gives its error.
[[nodiscard]] base::Result<AnchorDeleteFileState> InspectAnchorDeleteFileState(const base::Context& ctx,
                                                                               const std::filesystem::path& helper,
                                                                               const std::string& root,
                                                                               const std::string& path);

// True for a remote placeholder of identity that holds no bytes: the
// identity in its remote form, a state read whole (ok, sizes known), a
// placeholder, not a folder, not local, in sync, nothing on disk and
// nothing modified, the same identity, the identity's size and a canonical
// change number above 0.
bool AnchorDeleteRemoteState(const AnchorDeleteFileState& state, std::string_view identity);

// True when usn is the canonical decimal of a number from 1 to the largest
// signed 64-bit value (no sign, no leading zero).
bool AnchorCanonicalUSN(std::string_view usn);

// "file bytes differ from the published SVN BASE; deletion refused".
const base::Error& ErrAnchorDeleteBytesDiffer();

// Reads the open file fd from its current position through a duplicate,
// at most size plus one bytes, checking ctx before every read, and
// compares the count with size and the SHA-1 with sha1 (lower-case hex):
// ErrAnchorDeleteBytesDiffer when either differs, the read's error when
// reading fails, else ctx's error.
[[nodiscard]] base::Status VerifyAnchorDeleteContents(const base::Context& ctx, int fd, int64_t size,
                                                      std::string_view sha1);

}  // namespace tavrel::anchoredit
