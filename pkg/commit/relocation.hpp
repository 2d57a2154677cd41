// relocation.hpp: carrying an unfinished publication across a move of its working copy.
//
// A journal of the commit transaction names the root it was written for
// ("wc") and is only accepted there. When the user moves a working copy
// whose publication is held for recovery, the lifecycle operations take a
// proof of the journals and the native writer record before the move, and
// the repository start hands it back after the move: only when the same
// proof is found at the new root is "wc" rewritten, and each journal file
// keeps its original bytes beside it as an archive
// ("relocated-<proof>-<name>"). The proof always reads the journals as if
// they still named the old root, so it is the same before the move, after
// it and after the rebinding; every step can be repeated, and an
// interrupted rebinding resumes with the archive it already wrote.
//
// Both run while the repository's instance is stopped; there is no lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/client/operations.hpp"

namespace tavrel::commit {

// The native writer record read with the journals, and its longest form.
inline constexpr const char* kNativeWriterRecord = client::kWriterRecordPath;
inline constexpr size_t kNativeWriterRecordMax = 512;
inline constexpr const char* kNativeWriterSchema = "tavrel.native-writer/v1";

// The lowercase hex SHA-256 of the journals and writer record at root (where
// the working copy is now: source before the move, target after it).
// Refusals: see publicationRelocationState.
[[nodiscard]] base::Result<std::string> PublicationRelocationProof(const std::string& root, const std::string& source,
                                                                   const std::string& target,
                                                                   const std::string& repo_id,
                                                                   const std::string& repo_url);

// At the new root (target): checks the proof against expected_proof, keeps
// each journal file's original bytes as its archive and rewrites its "wc"
// to target. Refusals: "missing private relocation proof" (not 64
// characters), "publication changed after relocation snapshot", "relocation
// archive source differs", "relocation archive differs from publication",
// "rebound publication lacks original archive", those of
// publicationRelocationState, write errors as they are. Archives and
// journals rewritten before a failure stay; the next call reuses them.
[[nodiscard]] base::Status RebindRelocatedPublication(const std::string& source, const std::string& target,
                                                      const std::string& repo_id, const std::string& repo_url,
                                                      const std::string& expected_proof);

namespace detail {

// One journal file taken into a relocation: "transaction.json" or
// "previous-transaction.json", its bytes as read and its top-level members
// (name -> raw JSON text; of a repeated name the last one).
struct relocationIntent {
  std::string name;
  std::string raw;
  std::map<std::string, std::string> value;
};

struct relocationState {
  std::vector<relocationIntent> intents;  // "transaction.json" first
  std::string proof;
};

// The journals and the proof. Refusals, in this order: "invalid publication
// relocation roots" (a root not absolute or not clean, source == target, root
// neither of them); "receipted local mutation prevents publication
// relocation"; per journal file: "missing unfinished publication" (no
// "transaction.json"), "publication belongs to another working copy" ("wc"
// not text, neither root, or not the source while root is the source),
// "invalid relocation publication: %w" (the journal does not validate),
// "publication repository differs", "publication no longer requires
// relocation" ("transaction.json" is done); then "unproven native
// publication owner" (a writer record that is malformed or names no
// journal). The refusals of relocationRead and decode errors as they are.
[[nodiscard]] base::Result<relocationState> publicationRelocationState(const std::string& root,
                                                                       const std::string& source,
                                                                       const std::string& target,
                                                                       const std::string& repo_id,
                                                                       const std::string& repo_url);

// The file at rel ("/"-separated) under root, none when it does not exist.
// Every folder from the file's up to root must be a real folder, not a link:
// "publication relocation metadata parent is not plain"; a walk that reaches
// the top of the file system without meeting root: "metadata escaped
// relocation root"; a file that is not regular or larger than limit:
// "invalid publication relocation metadata"; other lookup errors as they are.
[[nodiscard]] base::Result<std::optional<std::string>> relocationRead(const std::string& root, const std::string& rel,
                                                                      size_t limit);

}  // namespace detail

}  // namespace tavrel::commit
