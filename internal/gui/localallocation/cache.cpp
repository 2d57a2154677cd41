// cache.cpp: reading and writing the meter's cache file.
#include "internal/gui/localallocation/cache.hpp"

#include <optional>

#include "internal/gui/localallocation/paths.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::localallocation {
namespace {

using Json = base::json::Value;

// LoadCache demands exactly this number, so raising it makes an existing file load as empty and
// its folders are measured anew.
constexpr int64_t kVersion = 1;
// Stands in the file for an entry without a time, so "at" can stay a required member. readEntry
// turns it back into an empty At.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

Json valueJson(const localallocation::Value& v) {
  Json o = Json::object();
  o["bytes"] = v.Bytes;
  o["known"] = v.Known;
  o["state"] = v.State;
  // Left out when empty; readValue asks for it as optional and gets the empty string back, so the
  // value survives a save and a load unchanged.
  if (!v.MeasuredAt.empty()) o["measured_at"] = v.MeasuredAt;
  return o;
}

Json recordJson(const Record& r) {
  Json dirs = Json::object();
  for (const auto& [rel, d] : r.Directories) {
    Json e = Json::object();
    e["bytes"] = d.Bytes;
    e["stamp"] = d.Stamp;
    e["at"] = d.At ? base::FormatRFC3339Nano(base::LocalZoned(*d.At)) : std::string(kZeroTime);
    if (!d.Children.empty()) e["children"] = d.Children;
    dirs[rel] = std::move(e);
  }
  Json o = Json::object();
  o["directories"] = std::move(dirs);
  o["value"] = valueJson(r.Result);
  if (!r.Hints.empty()) o["hints"] = r.Hints;
  return o;
}

// The members of o; a member of another kind than asked leaves the record
// unusable.
struct Members {
  // Only a reference, so the pointers member returns are good for as long as the parsed document
  // lives.
  const Json& o;
  // Goes from true to false and never back. A reader can therefore fetch several members in a row
  // and test it once, before it uses what they returned.
  bool ok = true;

  const Json* member(std::string_view name, bool required) {
    auto it = o.find(name);
    if (it == o.end()) {
      ok = ok && !required;
      return nullptr;
    }
    return &*it;
  }
  int64_t integer(std::string_view name) {
    const Json* v = member(name, true);
    // The comma sets ok to false and returns 0. That 0 is a placeholder, which the callers throw
    // away when they see ok.
    if (v == nullptr || !v->is_number_integer()) return ok = false, 0;
    return v->get<int64_t>();
  }
  std::string text(std::string_view name, bool required) {
    const Json* v = member(name, required);
    // An absent optional member gives an empty string and leaves ok alone, while one that is
    // present but not a string clears ok even when optional.
    if (v == nullptr) return {};
    if (!v->is_string()) return ok = false, std::string();
    return v->get<std::string>();
  }
  bool flag(std::string_view name) {
    const Json* v = member(name, true);
    if (v == nullptr || !v->is_boolean()) return ok = false, false;
    return v->get<bool>();
  }
};

std::optional<localallocation::Value> readValue(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  Members m{o};
  localallocation::Value v{.Bytes = m.integer("bytes"),
                           .Known = m.flag("known"),
                           .State = m.text("state", true),
                           .MeasuredAt = m.text("measured_at", false)};
  if (!m.ok || v.Bytes < 0) return std::nullopt;
  return v;
}

// Only Bytes has a lower bound. Stamp may be negative, as for a folder last written before the
// epoch.
std::optional<DirEntry> readEntry(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  Members m{o};
  DirEntry d{.Bytes = m.integer("bytes"), .Stamp = m.integer("stamp"), .At = std::nullopt, .Children = {}};
  const std::string at = m.text("at", true);
  if (!m.ok || d.Bytes < 0) return std::nullopt;
  if (!base::IsZeroTimeText(at)) {
    auto t = base::ParseRFC3339(at);
    if (!t) return std::nullopt;
    d.At = t->time;
  }
  if (const Json* children = m.member("children", false)) {
    if (!children->is_array()) return std::nullopt;
    for (const Json& c : *children) {
      if (!c.is_string() || !SafeRel(c.get_ref<const std::string&>())) return std::nullopt;
      d.Children.push_back(c.get<std::string>());
    }
  }
  return d;
}

// All or nothing: one bad entry, child or hint discards the whole record, so a total never stands
// beside an incomplete set of folders.
std::optional<Record> readRecord(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  Record r;
  auto dirs = o.find("directories");
  auto value = o.find("value");
  if (dirs == o.end() || !dirs->is_object() || value == o.end()) return std::nullopt;
  auto v = readValue(*value);
  if (!v) return std::nullopt;
  r.Result = std::move(*v);
  for (const auto& [rel, entry] : dirs->items()) {
    auto d = readEntry(entry);
    if (!SafeRel(rel) || !d) return std::nullopt;
    r.Directories.emplace(rel, std::move(*d));
  }
  if (auto hints = o.find("hints"); hints != o.end()) {
    if (!hints->is_object()) return std::nullopt;
    for (const auto& [k, h] : hints->items()) {
      if (!h.is_string()) return std::nullopt;
      r.Hints.emplace(k, h.get<std::string>());
    }
  }
  return r;
}

}  // namespace

std::map<std::string, Record> LoadCache(const std::filesystem::path& path, size_t maxDirectories) {
  std::map<std::string, Record> out;
  if (path.empty()) return out;
  // The size limit applies to the read itself, so an oversized file never reaches the parser.
  auto bytes = base::ReadFileLimited(path, kMaxCacheBytes);
  if (!bytes) return out;
  auto doc = base::json::Decode(*bytes, {.max_bytes = kMaxCacheBytes, .reject_duplicate_keys = true});
  if (!doc || !doc->is_object()) return out;
  auto version = doc->find("version");
  auto records = doc->find("records");
  if (version == doc->end() || !version->is_number_integer() || version->get<int64_t>() != kVersion ||
      records == doc->end() || !records->is_object()) {
    return out;
  }
  for (const auto& [key, o] : records->items()) {
    // Counts the records taken, not those seen, so dropped records use up none of the limit.
    if (out.size() >= kMaxRecords) break;
    // Checked before readRecord builds any entries. It ends the loop rather than skipping: with a
    // limit of 2 and folder counts 2, 3, 2, only the first record is loaded.
    if (auto dirs = o.find("directories");
        o.is_object() && dirs != o.end() && dirs->is_object() && dirs->size() > maxDirectories) {
      break;
    }
    if (auto r = readRecord(o)) out.emplace(key, std::move(*r));
  }
  return out;
}

base::Status SaveCache(const std::filesystem::path& path, const std::map<std::string, Record>& records) {
  // Success, so that a meter without a cache clears its unsaved mark like any other.
  if (path.empty()) return base::Ok();
  Json all = Json::object();
  for (const auto& [key, r] : records) all[key] = recordJson(r);
  Json doc = Json::object();
  doc["version"] = kVersion;
  doc["records"] = std::move(all);
  const std::string bytes = base::json::Encode(doc);
  // Tested before the folder or the file is touched, so the earlier cache stays as it was.
  if (bytes.size() > kMaxCacheBytes) return base::Fail("allocation: cache exceeds its limit");
  TAVREL_TRY(privatefile::EnsureDir(path.parent_path()));
  base::AtomicWriteOptions opts = base::StateFileStyle(".allocation-", ".tmp");
  // Runs on the temporary file, so the cache never appears under its final name with wider
  // permissions.
  opts.before_rename = [](const std::filesystem::path& temp) { return privatefile::Harden(temp); };
  return base::WriteFileAtomic(path, bytes, opts);
}

}  // namespace tavrel::localallocation
