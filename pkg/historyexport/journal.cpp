// journal.cpp: the export records, their file format and their store.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/historyexport/runner.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::historyexport {
namespace {

namespace json = base::json;

// A record holds at most the selection (10000 files) and one skip or rename
// per name of the tree; far beyond that is not a record of ours.
constexpr size_t kMaxRecordBytes = size_t{64} << 20;
// Written for a time that is not set, so that moment, created_at and updated_at are present in
// every encoded record.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A default-constructed WallTime counts as not set and is written as the zero text, which ReadTime
// turns back into the default.
std::string TimeText(base::WallTime t) {
  if (t == base::WallTime{}) return std::string(kZeroTime);
  return base::FormatRFC3339Nano(t);
}

// An absent key and a zero text both give the default WallTime, while text that does not parse is
// an error. Only the instant is kept.
base::Result<base::WallTime> ReadTime(json::ObjectReader& r, std::string_view key) {
  auto text = TAVREL_TRY(r.OptionalString(key));
  if (!text || base::IsZeroTimeText(*text)) return base::WallTime{};
  auto t = TAVREL_TRY(base::ParseRFC3339(*text));
  return t.time;
}

// Appends to out, which must start empty to end up holding just the list. A null array leaves it
// untouched, and the first item that fails to decode ends the read with its error.
template <typename T, typename F>
base::Status ReadList(json::ObjectReader& r, std::string_view key, std::vector<T>& out, F decode) {
  const json::Value* arr = TAVREL_TRY(r.OptionalArray(key));
  if (arr == nullptr) return base::Ok();
  for (const auto& item : *arr) out.push_back(TAVREL_TRY(decode(item)));
  return base::Ok();
}

}  // namespace

// Keys written under a condition are left out when empty, zero or false, and DecodeRecord gives
// the same value back for an absent key. A new field needs a line in both functions, or the next
// update, which decodes and rewrites the whole record, would drop it.
std::string EncodeRecord(const Record& r) {
  json::Value j = json::Value::object();
  j["id"] = r.ID;
  j["server_id"] = r.ServerID;
  j["repo_id"] = r.RepoID;
  j["repo_name"] = r.RepoName;
  j["repo_url"] = r.RepoURL;
  j["repository_uuid"] = r.RepositoryUUID;
  j["revision"] = r.Revision;
  j["moment"] = r.Moment ? base::FormatRFC3339Nano(*r.Moment) : std::string(kZeroTime);
  if (!r.Subtree.empty()) j["subtree"] = r.Subtree;
  if (!r.Files.empty()) j["files"] = r.Files;
  j["parent"] = r.Parent;
  j["state"] = r.State;
  j["stage"] = r.Stage;
  if (!r.Final.empty()) j["final"] = r.Final;
  j["files_total"] = r.FilesTotal;
  j["files_done"] = r.FilesDone;
  j["bytes_total"] = r.BytesTotal;
  j["bytes_done"] = r.BytesDone;
  j["space_available"] = r.SpaceAvailable;
  if (!r.Renamed.empty()) j["renamed"] = r.Renamed;
  if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
  if (r.VozuvExcluded) j["vozuv_excluded"] = true;
  if (r.VozuvFiles != 0) j["vozuv_files"] = r.VozuvFiles;
  if (r.VozuvBytes != 0) j["vozuv_bytes"] = r.VozuvBytes;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.CleanupError.empty()) j["cleanup_error"] = r.CleanupError;
  j["created_at"] = TimeText(r.CreatedAt);
  j["updated_at"] = TimeText(r.UpdatedAt);
  return json::Encode(j, {.indent = 2, .escape_html = false, .trailing_newline = true});
}

// Only id and state are required; the other fields fall back to empty, zero, false or not set. A
// value that is present but cannot be read fails the whole record.
base::Result<Record> DecodeRecord(std::string_view bytes) {
  const json::Value doc = TAVREL_TRY(json::Decode(bytes, {.max_bytes = kMaxRecordBytes}));
  json::ObjectReader r(doc, "history export record");
  Record out;
  out.ID = TAVREL_TRY(r.String("id"));
  out.ServerID = TAVREL_TRY(r.OptionalString("server_id")).value_or("");
  out.RepoID = TAVREL_TRY(r.OptionalString("repo_id")).value_or("");
  out.RepoName = TAVREL_TRY(r.OptionalString("repo_name")).value_or("");
  out.RepoURL = TAVREL_TRY(r.OptionalString("repo_url")).value_or("");
  out.RepositoryUUID = TAVREL_TRY(r.OptionalString("repository_uuid")).value_or("");
  out.Revision = TAVREL_TRY(r.OptionalInt("revision")).value_or(0);
  // Unlike ReadTime, this keeps the whole parsed value and not just its time member.
  if (auto m = TAVREL_TRY(r.OptionalString("moment")); m && !base::IsZeroTimeText(*m)) {
    out.Moment = TAVREL_TRY(base::ParseRFC3339(*m));
  }
  out.Subtree = TAVREL_TRY(r.OptionalString("subtree")).value_or("");
  TAVREL_TRY(ReadList(r, "files", out.Files, DecodeNode));
  out.Parent = TAVREL_TRY(r.OptionalString("parent")).value_or("");
  out.State = TAVREL_TRY(r.String("state"));
  out.Stage = TAVREL_TRY(r.OptionalString("stage")).value_or("");
  out.Final = TAVREL_TRY(r.OptionalString("final")).value_or("");
  out.FilesTotal = TAVREL_TRY(r.OptionalInt("files_total")).value_or(0);
  out.FilesDone = TAVREL_TRY(r.OptionalInt("files_done")).value_or(0);
  out.BytesTotal = TAVREL_TRY(r.OptionalInt("bytes_total")).value_or(0);
  out.BytesDone = TAVREL_TRY(r.OptionalInt("bytes_done")).value_or(0);
  out.SpaceAvailable = TAVREL_TRY(r.OptionalInt("space_available")).value_or(0);
  TAVREL_TRY(ReadList(r, "renamed", out.Renamed, DecodeRename));
  TAVREL_TRY(ReadList(r, "skipped", out.Skipped, DecodeSkip));
  out.VozuvExcluded = TAVREL_TRY(r.OptionalBool("vozuv_excluded")).value_or(false);
  out.VozuvFiles = TAVREL_TRY(r.OptionalInt("vozuv_files")).value_or(0);
  out.VozuvBytes = TAVREL_TRY(r.OptionalInt("vozuv_bytes")).value_or(0);
  out.Error = TAVREL_TRY(r.OptionalString("error")).value_or("");
  out.CleanupError = TAVREL_TRY(r.OptionalString("cleanup_error")).value_or("");
  out.CreatedAt = TAVREL_TRY(ReadTime(r, "created_at"));
  out.UpdatedAt = TAVREL_TRY(ReadTime(r, "updated_at"));
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return out;
}

// The journal lies beside the client profile root, not inside it.
std::string DefaultHistoryExportPath() {
  return (clientprofile::DefaultRoot().parent_path() / "history-exports").string();
}

namespace detail {

// The identifier becomes part of a file name, so only 32 lowercase hex digits pass: no separator,
// dot or uppercase letter can reach the path.
bool validID(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace detail

// Takes no lock itself; Get and update hold store_ around it. A malformed identifier and a missing
// file give the same error, while a file that exists but cannot be read or decoded reports its
// own.
base::Result<Record> Runner::load(const std::string& id) {
  if (!detail::validID(id)) return base::Fail(ErrUnknownOperation());
  const std::filesystem::path file = std::filesystem::path(cfg_.Journal) / (id + ".json");
  auto bytes = base::ReadFileLimited(file, kMaxRecordBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return base::Fail(ErrUnknownOperation());
    return base::Fail(bytes.error());
  }
  auto rec = DecodeRecord(*bytes);
  if (!rec) return base::Fail(base::Errorf("history export: journal %s: %w", id, rec.error()));
  // A record whose own identifier disagrees with its file name would let one
  // export act on another's folders.
  if (rec->ID != id) {
    return base::Fail(
        base::Errorf("history export: journal %s: %w", id, base::Errorf("record names the export %q", rec->ID)));
  }
  return rec;
}

// Takes no lock itself; update calls it with store_ held. The new UpdatedAt is set in the caller's
// record, so update returns the time that was stored.
base::Status Runner::save(Record& r) {
  r.UpdatedAt = now();
  // The flag is set only once EnsureDir has succeeded, so a failed attempt is repeated by the next
  // save.
  if (!journal_hardened_) {
    TAVREL_TRY_WRAP(privatefile::EnsureDir(cfg_.Journal), "history export: journal");
    journal_hardened_ = true;
  }
  base::AtomicWriteOptions opts = base::StateFileStyle(r.ID + ".json.");
  opts.create_dir = true;
  return base::WriteFileAtomic(std::filesystem::path(cfg_.Journal) / (r.ID + ".json"), EncodeRecord(r), opts);
}

// Load, change and save happen under one hold of store_, so that two updates cannot overwrite each
// other's changes. A change that fails leaves the file as it was. The change runs with the lock
// held.
base::Result<Record> Runner::update(const std::string& id, const std::function<base::Status(Record&)>& change) {
  std::lock_guard lock(store_);
  Record r = TAVREL_TRY(load(id));
  TAVREL_TRY(change(r));
  TAVREL_TRY(save(r));
  return r;
}

// Shares the lock with update, so a read cannot fall between an update's load and its save.
base::Result<Record> Runner::Get(const std::string& id) {
  std::lock_guard lock(store_);
  return load(id);
}

base::Result<std::vector<std::string>> detail::journalIDs(const std::string& journal) {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(journal, ec);
  // A journal folder that does not exist yet means no exports, not an error.
  if (ec == std::errc::no_such_file_or_directory) return ids;
  if (ec) return base::Fail(base::Errorf("history export: read journal: %s", ec.message()));
  // A failing increment sets ec and turns the iterator into the end iterator, so the loop just
  // stops; the check after it tells a broken listing from a complete one.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // 37 is the 32 characters of an identifier plus the 5 of ".json". Entries of any other shape
    // are passed over without an error.
    if (name.size() == 37 && name.ends_with(".json") && validID(std::string_view(name).substr(0, 32))) {
      ids.push_back(name.substr(0, 32));
    }
  }
  if (ec) return base::Fail(base::Errorf("history export: read journal: %s", ec.message()));
  // The directory gives its entries in no set order; sorting makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The lock is taken for one record at a time, so records may change between two reads. One that is
// unreadable, or gone since the identifiers were listed, fails the whole list.
base::Result<std::vector<Record>> Runner::List() {
  const std::vector<std::string> ids = TAVREL_TRY(detail::journalIDs(cfg_.Journal));
  std::vector<Record> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(TAVREL_TRY(Get(id)));
  return out;
}

}  // namespace tavrel::historyexport
