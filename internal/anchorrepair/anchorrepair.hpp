// anchorrepair.hpp: finds the entries of an anchor folder whose cloud-files
// metadata cannot be read and removes them with the filter detached, and
// the command "tavrel anchor-repair" that runs this for one folder.
//
// The scan only reads and needs no rights; detaching and attaching the
// filter need the cloud-files service's admin rights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::anchorrepair {

inline constexpr const char* kSchema = "tavrel.anchor-repair/v1";
inline constexpr const char* kProviderName = "Tavrel";
inline constexpr const char* kUsage = "usage: tavrel anchor-repair --root <virtual folder> [--reattach]";

// At most this many entries are looked at per scan, and at most this many
// unreadable ones are collected.
inline constexpr size_t kMaxEntries = 500000;
inline constexpr size_t kMaxUnreadable = 20000;

// Failure codes of a Result.
inline constexpr const char* kCodeRefusedPath = "refused_path";
inline constexpr const char* kCodeNotAnchor = "not_anchor";
inline constexpr const char* kCodeScan = "scan";
inline constexpr const char* kCodeElevationRequired = "elevation_required";
inline constexpr const char* kCodeDetach = "detach";
inline constexpr const char* kCodeAttach = "attach";
inline constexpr const char* kCodeRemove = "remove";

// "administrator rights are required"
const base::Error& ErrElevationNeeded();
// "not a Tavrel virtual folder"
const base::Error& ErrNotAnchor();
// "refused path"
const base::Error& ErrRefusedPath();
// "folder is too large to inspect"
const base::Error& ErrTooLarge();

// One listed name of a folder.
struct Entry {
  std::string Name;
  bool Directory = false;
  bool Reparse = false;  // a link, a mount point, or a cloud entry
  bool Cloud = false;    // a cloud-files entry (a placeholder)
};

// One unreadable entry: its path relative to the anchor folder, segments
// joined with "/".
struct Damaged {
  std::string Path;
  bool Directory = false;
  bool operator==(const Damaged&) const = default;
};

// What the command prints; ToJSON gives its byte form.
struct Result {
  std::string Schema = kSchema;
  std::string Run;
  std::string Root;
  std::string Volume;
  int64_t Found = 0;
  std::vector<std::string> Removed;
  std::vector<std::string> Remaining;
  bool Detached = false;
  bool Reattached = false;
  std::string Error;
  std::string Detail;
};

// The operations needed of the system. Volumes are what VolumeOf answers.
class System {
 public:
  virtual ~System() = default;
  [[nodiscard]] virtual base::Status Attach(const std::string& volume) = 0;
  [[nodiscard]] virtual base::Status Detach(const std::string& volume) = 0;
  [[nodiscard]] virtual base::Result<std::vector<Entry>> List(const std::string& folder) = 0;
  [[nodiscard]] virtual base::Status RemoveCloudEntry(const std::string& anchor, const std::string& entry,
                                                      bool directory) = 0;
  [[nodiscard]] virtual base::Result<std::string> SyncRootProvider(const std::string& folder) = 0;
  [[nodiscard]] virtual base::Result<bool> Unreadable(const std::string& path) = 0;
};

// The volume of a folder: the filter is mounted per sync root, so it is the
// folder itself, which must be absolute, clean and not "/"
// (ErrRefusedPath otherwise).
[[nodiscard]] base::Result<std::string> VolumeOf(const std::string& folder);

// The unreadable entries below anchor, sorted by path (byte order).
[[nodiscard]] base::Result<std::vector<Damaged>> Scan(System& system, const std::string& anchor);
// Scans, detaches the filter, removes what was found and attaches it again.
Result Repair(System& system, const std::string& anchor, const std::string& run);
// Only attaches the filter again.
Result Reattach(System& system, const std::string& anchor, const std::string& run);

// {"schema":...,"run":...} compact, keys in the record's order, the empty
// optional members left out.
std::string ToJSON(const Result& result);
// The command's exit code for a result.
int ExitCode(const Result& result);

// The command: args are what follows "anchor-repair". Prints the result as
// one JSON line to out; a bad command line prints the usage line to err,
// nothing to out, and answers 2.
int RunAnchorRepair(const std::vector<std::string>& args, System& system, std::ostream& out, std::ostream& err);

}  // namespace tavrel::anchorrepair
