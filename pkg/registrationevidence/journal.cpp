// journal.cpp: the journal's byte form, its confined read and its replacement.
#include "pkg/registrationevidence/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::registrationevidence {

namespace json = base::json;

namespace {

// Rune by rune with the simple mapping, so that one root always gives one
// key whatever the length of a character's full lower-case form.
std::string lowerRunes(std::string_view s) {
  std::string out;
  // The reserve is only an estimate, since a lower-case rune may take more or fewer bytes than its
  // upper-case form; the string grows if it has to.
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    base::AppendRune(out, base::ToLowerRune(r.rune));
    // Moves on by the bytes just decoded, not by one, so a two-byte "Ü" is consumed whole before
    // the next rune is read.
    s.remove_prefix(r.size);
  }
  return out;
}

// Returns the text with its quotes and escapes, so callers can join it straight into JSON, as a
// value or as a member name.
std::string jsonString(std::string_view s) { return json::Encode(json::Value(std::string(s))); }

// Joined by hand so that the members keep exactly this order. The same text serves the journal's
// own lifecycle member and, through buildEntry, the one inside each new entry.
std::string encodeLifecycle(const registrationEvidenceLifecycle& l) {
  std::string out = "{\"operation\":" + jsonString(l.operation) + ",\"server\":" + jsonString(l.server) +
                    ",\"repo\":" + jsonString(l.repo) + ",\"state\":" + jsonString(l.state) +
                    ",\"root\":" + jsonString(l.root);
  if (!l.pending.empty()) out += ",\"pending\":" + jsonString(l.pending);
  return out + "}";
}

// An absent member reads as an empty string, so a pending path that encodeLifecycle left out comes
// back as the empty value it stood for. Unknown members pass because Finish is not strict.
base::Result<registrationEvidenceLifecycle> decodeLifecycle(const json::Value& v) {
  json::ObjectReader r(v, "evidence lifecycle");
  registrationEvidenceLifecycle l;
  l.operation = TAVREL_TRY(r.OptionalString("operation")).value_or("");
  l.server = TAVREL_TRY(r.OptionalString("server")).value_or("");
  l.repo = TAVREL_TRY(r.OptionalString("repo")).value_or("");
  l.state = TAVREL_TRY(r.OptionalString("state")).value_or("");
  l.root = TAVREL_TRY(r.OptionalString("root")).value_or("");
  l.pending = TAVREL_TRY(r.OptionalString("pending")).value_or("");
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return l;
}

// Keys are names this package made; anything else could leave the folder.
base::Status checkKey(const std::string& key) {
  // The key goes to openat and renameat relative to the folder, where a slash or ".." would
  // resolve elsewhere. A NUL byte would cut the name at c_str(), so "a\0b" would open "a" while
  // the messages show the longer name.
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("invalid evidence key %q", key));
  }
  return base::Ok();
}

base::Result<base::UniqueFd> openConfined(const std::filesystem::path& directory) {
  // O_NOFOLLOW covers only the last element; links further up the path are still followed. Callers
  // work relative to this descriptor, so they stay in the folder opened here even if its path is
  // later renamed or replaced.
  base::UniqueFd dirfd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) return base::Fail(base::ErrnoError("open", directory.string(), errno));
  return dirfd;
}

// The folder's names, counting at most limit of them.
base::Result<size_t> countNames(const std::filesystem::path& directory, size_t limit) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open", directory.string(), errno));
  base::ScopeExit close_dir([d] { ::closedir(d); });
  size_t n = 0;
  // Stopping at limit bounds the work in a crowded folder; the result then means "at least limit",
  // which is enough for the caller's comparison.
  while (n < limit) {
    // readdir answers null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::Fail(base::ErrnoError("readdirent", directory.string(), errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    ++n;
  }
  return n;
}

// The line's members sorted by name, each compacted as written, with the
// daemon's three stamps in place of whatever the helper put there.
base::Result<std::string> buildEntry(std::string_view line, const registrationEvidenceStamp& stamp,
                                     const registrationEvidenceLifecycle& position) {
  // Values are taken as raw text rather than decoded, so a number such as 18446744073709551615
  // keeps all its digits.
  const auto raw = TAVREL_TRY(json::RawMembers(line, {.max_bytes = kEvidenceLineLimit, .reject_duplicate_keys = true}));
  // The map does two jobs: it sorts the names, and it lets the three assignments below overwrite
  // members of the same name that came with the line.
  std::map<std::string, std::string> members;
  // Only the spacing inside a value changes, not its member order: {"b":1,"a":[1, 2]} becomes
  // {"b":1,"a":[1,2]}.
  for (const auto& [name, text] : raw) members[name] = TAVREL_TRY(json::Reformat(text));
  members["daemon_version"] = jsonString(stamp.daemon_version);
  members["helper_sha256"] = jsonString(stamp.helper_sha256);
  members["lifecycle"] = encodeLifecycle(position);
  std::string out = "{";
  for (const auto& [name, text] : members) {
    // A size of one means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    out += jsonString(name) + ":" + text;
  }
  return out + "}";
}

// The flags of an evidence line, or nullopt when the line is not one.
struct lineFlags {
  // Both start false, which is also what a member that is absent or null counts as.
  bool healthy = false;
  bool anomaly = false;
};

std::optional<lineFlags> evidenceFlags(std::string_view line) {
  auto v = json::Decode(line, {.max_bytes = kEvidenceLineLimit, .reject_duplicate_keys = true});
  // The decoding error is dropped on purpose of the return type: the caller needs to know only
  // that the line is not evidence, not why.
  if (!v || !v->is_object()) return std::nullopt;
  const auto schema = v->find("schema");
  if (schema == v->end() || !schema->is_string() || schema->get<std::string>() != kEvidenceLineSchema) {
    return std::nullopt;
  }
  lineFlags flags;
  for (auto [key, out] : {std::pair{"healthy", &flags.healthy}, std::pair{"anomaly", &flags.anomaly}}) {
    const auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    // One flag of the wrong type rejects the whole line, even if the other flag was already read.
    if (!it->is_boolean()) return std::nullopt;
    *out = it->get<bool>();
  }
  return flags;
}

base::Status writeJournal(const std::filesystem::path& directory, const std::string& key, std::string_view bytes) {
  // Must be declared before remove_temp: locals are destroyed in reverse order, so the descriptor
  // is still open when the guard unlinks through it.
  base::UniqueFd dirfd = TAVREL_TRY(openConfined(directory));
  const std::string temp = "." + key + ".pending";
  const std::string temp_path = (directory / temp).string();
  // Also clears the leftover of a write that never finished, whose presence
  // fails this store's exclusive creation.
  base::ScopeExit remove_temp([&] { ::unlinkat(dirfd.get(), temp.c_str(), 0); });

  base::UniqueFd fd(::openat(dirfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open", temp_path, errno));
  // The umask may only narrow the mode; the journal is owner-only whatever it is.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::ErrnoError("chmod", temp_path, errno));
  TAVREL_TRY(base::WriteAll(fd.get(), bytes, temp_path));
  // The bytes must reach the disk before the rename; otherwise a crash could leave the journal's
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sync", temp_path, errno));
  // Closed by hand because a destructor could not report the error; Release gives up ownership, so
  // the descriptor is not closed twice.
  if (::close(fd.Release()) != 0) return base::Fail(base::ErrnoError("close", temp_path, errno));
  // The rename replaces the old journal in one step, so a reader finds either the old content or
  // the new. Afterwards the temporary name is gone and the guard's unlinkat has nothing to remove.
  if (::renameat(dirfd.get(), temp.c_str(), dirfd.get(), key.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", temp_path, errno));
  }
  // The new name survives a crash only once the folder is synced; folders
  // that cannot sync count as synced.
  if (::fsync(dirfd.get()) != 0 && errno != EINVAL && errno != ENOSYS) {
    // A failure here comes after the rename, so the new journal is already in place although the
    // caller gets an error.
    return base::Fail(base::ErrnoError("sync", directory.string(), errno));
  }
  return base::Ok();
}

}  // namespace

registrationEvidenceLifecycle lifecyclePosition(const localrepo::Record& record) {
  // The braces fill the struct by position, so this order has to follow its declaration. The
  // fields are all strings, and the compiler would not notice two of them swapped.
  return {record.OperationID, record.ServerID, record.RepoID, record.State, record.LocalPath, record.PendingLocalPath};
}

std::string encodeRegistrationEvidenceFile(const registrationEvidenceFile& file) {
  std::string out = "{\"schema\":" + jsonString(file.schema) +
                    ",\"daemon_version\":" + jsonString(file.daemon_version) +
                    ",\"helper_sha256\":" + jsonString(file.helper_sha256);
  if (file.lifecycle) out += ",\"lifecycle\":" + encodeLifecycle(*file.lifecycle);
  // Entries are spliced in unquoted, so each must already be a complete JSON object; buildEntry
  // and the decoder both supply such texts.
  if (!file.last_healthy.empty()) out += ",\"last_healthy\":" + file.last_healthy;
  if (!file.first_anomaly.empty()) out += ",\"first_anomaly\":" + file.first_anomaly;
  if (!file.before_anomaly.empty()) out += ",\"before_anomaly\":" + file.before_anomaly;
  // Unlike the members above, recent is written even when empty, as [].
  out += ",\"recent\":[";
  for (size_t i = 0; i < file.recent.size(); ++i) {
    if (i > 0) out += ',';
    out += file.recent[i];
  }
  return out + "]}";
}

base::Result<registrationEvidenceFile> decodeRegistrationEvidenceFile(std::string_view bytes) {
  const json::Value v = TAVREL_TRY(json::Decode(bytes, {.max_bytes = kJournalLimit, .reject_duplicate_keys = true}));
  json::ObjectReader r(v, "evidence journal");
  registrationEvidenceFile file;
  file.schema = TAVREL_TRY(r.OptionalString("schema")).value_or("");
  // Checked before the other members, so a journal of another schema gives this error and not a
  // complaint about a member whose type differs there. A missing schema reads as empty and fails
  // here too.
  if (file.schema != kJournalSchema) return base::Fail(std::string(kErrUnknownSchema));
  file.daemon_version = TAVREL_TRY(r.OptionalString("daemon_version")).value_or("");
  file.helper_sha256 = TAVREL_TRY(r.OptionalString("helper_sha256")).value_or("");
  if (const json::Value* l = TAVREL_TRY(r.OptionalObject("lifecycle")))
    file.lifecycle = TAVREL_TRY(decodeLifecycle(*l));
  for (auto [key, out] :
       {std::pair{"last_healthy", &file.last_healthy}, std::pair{"first_anomaly", &file.first_anomaly},
        std::pair{"before_anomaly", &file.before_anomaly}}) {
    // Encoding the parsed object again drops any spacing in the file, which keeps the stored texts
    // compact for the next write.
    if (const json::Value* e = TAVREL_TRY(r.OptionalObject(key))) *out = json::Encode(*e);
  }
  if (const json::Value* recent = TAVREL_TRY(r.OptionalArray("recent"))) {
    for (const json::Value& e : *recent) {
      if (!e.is_object()) return base::Fail("evidence journal: member \"recent\" must hold objects");
      file.recent.push_back(json::Encode(e));
    }
  }
  TAVREL_TRY(r.Finish(/*strict=*/false));
  return file;
}

std::string registrationEvidenceKey(std::string_view root) {
  // The path is cleaned first and lowered second: "/Home/ÜLLA//anchor/" becomes
  // "/Home/ÜLLA/anchor", then "/home/ülla/anchor". The result is hexadecimal digits and a suffix,
  // so it passes checkKey.
  return base::Sha256Hex(lowerRunes(base::CleanPath(root))) + ".json";
}

std::filesystem::path registrationEvidenceDirectory(const std::filesystem::path& profiles) {
  // Cleaning drops a trailing slash. Without that, parent_path of "/d/servers/" would be
  // "/d/servers", and the evidence folder would land inside the profiles instead of beside them.
  return std::filesystem::path(base::CleanPath(profiles.string())).parent_path() / kEvidenceFolderName;
}

base::Result<registrationEvidenceFile> readRegistrationEvidence(const std::filesystem::path& directory,
                                                                const std::string& key) {
  TAVREL_TRY(checkKey(key));
  base::UniqueFd dirfd = TAVREL_TRY(openConfined(directory));
  const std::string path = (directory / key).string();
  base::UniqueFd fd(::openat(dirfd.get(), key.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open", path, errno));
  // Reads one byte more than allowed, so that a journal of exactly 524288 bytes is accepted while
  // 524289 bytes show that the file is too long, however large it really is.
  const std::string bytes = TAVREL_TRY(base::ReadPrefix(fd.get(), path, kJournalLimit + 1));
  if (bytes.size() > kJournalLimit) return base::Fail(std::string(kErrExceedsLimit));
  return decodeRegistrationEvidenceFile(bytes);
}

base::Status saveRegistrationEvidence(const std::filesystem::path& directory, const std::string& key,
                                      std::string_view line, const registrationEvidenceStamp& stamp,
                                      const registrationEvidenceLifecycle& position) {
  if (line.size() > kEvidenceLineLimit) return base::Ok();
  // Decided before the disk is touched, so a line that is ignored does not even create the folder.
  const std::optional<lineFlags> flags = evidenceFlags(line);
  if (!flags) return base::Ok();
  TAVREL_TRY(checkKey(key));

  struct stat st {};
  // lstat looks at a link itself, so a link to a real directory is refused as well. If the call
  // fails, for instance because nothing is there yet, EnsureDir deals with the path.
  if (::lstat(directory.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return base::Fail(std::string(kErrNotPlainDirectory));
  }
  TAVREL_TRY(privatefile::EnsureDir(directory));

  registrationEvidenceFile journal;
  // Three outcomes: a readable journal is extended, a missing one starts empty if the folder has
  // room, and any other error ends the save with the file untouched. Names are counted only for a
  // missing journal, so known roots can still be updated in a full folder.
  if (auto existing = readRegistrationEvidence(directory, key)) {
    journal = std::move(*existing);
  } else if (!base::IsNotExist(existing.error())) {
    return base::Fail(existing.error());
  } else if (TAVREL_TRY(countNames(directory, kEvidenceRootLimit + 1)) >= kEvidenceRootLimit) {
    return base::Fail(std::string(kErrRootLimit));
  }
  // The header describes the latest save, while older entries keep the stamps and lifecycle they
  // were stored with.
  journal.schema = std::string(kJournalSchema);
  journal.daemon_version = stamp.daemon_version;
  journal.helper_sha256 = stamp.helper_sha256;
  journal.lifecycle = position;

  const std::string entry = TAVREL_TRY(buildEntry(line, stamp, position));
  // Runs before last_healthy is updated, so a line flagged both healthy and anomalous is paired
  // with the healthy entry before it, not with itself. A filled first_anomaly is not replaced:
  // after healthy 2 and anomalies 3 and 4, the pair stays 3 and 2.
  if (flags->anomaly && journal.first_anomaly.empty()) {
    journal.first_anomaly = entry;
    journal.before_anomaly = journal.last_healthy;
  }
  if (flags->healthy) journal.last_healthy = entry;
  journal.recent.push_back(entry);
  if (journal.recent.size() > kRecentEntries) {
    // Drops from the front, where the oldest entries are. With nine entries, end minus eight is
    // the second, so one goes; a longer list read from disk is cut to eight as well.
    journal.recent.erase(journal.recent.begin(), journal.recent.end() - kRecentEntries);
  }

  const std::string bytes = encodeRegistrationEvidenceFile(journal);
  // Checked before writing, so the previous journal stays as it was, and against the limit the
  // reader uses, so what is written can be read back.
  if (bytes.size() > kJournalLimit) return base::Fail(std::string(kErrSizeLimit));
  return writeJournal(directory, key, bytes);
}

}  // namespace tavrel::registrationevidence
