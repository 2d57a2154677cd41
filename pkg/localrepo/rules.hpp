// rules.hpp: the pure rules of lifecycle records, shared by the store's
// operations and reached by the tests: the record invariants, the path
// overlap rule and the file's encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::localrepo::detail {

// "error", "detached", "deleted" and "abandoned": records that count as
// active neither for the one-record-per-repository rule nor for overlaps.
bool terminal(std::string_view state);

// Whether an identifier holds none of the characters refused in server and
// repository identifiers ("/", backslash, NUL, CR, LF, tab, blank).
bool cleanID(std::string_view id);

// Lexical cleaning of a local path ("/" separators).
std::string cleanPath(std::string_view path);

// Whether two paths overlap: one is, contains or lies inside the other,
// elements compared without regard to letter case; a blank path overlaps
// nothing.
bool pathsOverlap(std::string_view a, std::string_view b);

// The display name of an attachment: the last element of the cleaned path,
// empty for a blank path or the root.
std::string folderName(std::string_view local_path);

// Whether path lies on a folder of record that waits for its metadata
// clean-up after the server withdrew the repository.
bool remoteCleanupOverlaps(std::string_view path, const Record& record);

// The conversion reservation rules of a record (nothing to check without a
// conversion identifier).
[[nodiscard]] base::Status validateConversionLifecycle(const Record& record);

// The records of the file's bytes in file order, decoded strictly, the
// schema checked; neither completed nor validated.
[[nodiscard]] base::Result<std::vector<Record>> decodeDocument(std::string_view bytes);

}  // namespace tavrel::localrepo::detail

namespace tavrel::localrepo {

// Every invariant of a stored record, in a fixed order; the first that fails
// gives the error.
[[nodiscard]] base::Status Validate(const Record& record);

// The file's bytes for the records (sorted by operation identifier here),
// ending with one line feed.
std::string EncodeDocument(const std::vector<Record>& records);

}  // namespace tavrel::localrepo
