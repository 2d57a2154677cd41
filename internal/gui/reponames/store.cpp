// store.cpp: the name rules, the file's text and its atomic replacement.
#include "internal/gui/reponames/store.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::reponames {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Keeps chosen repository names in memory and in a JSON file, keyed by server and repository id.
// Open decodes the file into a map, and Name looks names up under a shared lock. Set works under
// the exclusive lock: it changes a copy of the map, writes that copy out whole and only then puts
// it in place of the old one. Names from the file and names given to Set pass through the same
// Normalize rules.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// The names of a file's text; fails when the text is not the document.
base::Result<std::map<std::string, std::string>> decodeNames(std::string_view text) {
  json::DecodeOptions opts;
  opts.max_bytes = kMaxFileBytes;
  opts.reject_duplicate_keys = true;
  const json::Value doc = TAVREL_TRY(json::Decode(text, opts));
  json::ObjectReader top(doc, "repository names");
  const std::string schema = TAVREL_TRY(top.String("schema"));
  if (schema != kSchema) return base::Fail(base::Sprintf("schema %q", schema));
  const json::Value* entries = TAVREL_TRY(top.OptionalArray("names"));
  TAVREL_TRY(top.Finish(true));
  std::map<std::string, std::string> names;
  // A document without a names array is valid and simply holds no names.
  if (entries == nullptr) return names;
  for (const json::Value& e : *entries) {
    json::ObjectReader entry(e, "repository name");
    const std::string server_id = TAVREL_TRY(entry.OptionalString("server_id")).value_or("");
    const std::string repo_id = TAVREL_TRY(entry.OptionalString("repo_id")).value_or("");
    const std::string raw = TAVREL_TRY(entry.OptionalString("name")).value_or("");
    TAVREL_TRY(entry.Finish(true));
    auto [name, valid] = Normalize(raw);
    // What Set would never have written is dropped, not refused: the other
    // names of the file still count.
    if (!valid || name.empty() || server_id.empty() || repo_id.empty()) continue;
    // Duplicate key rejection covers the members of a JSON object, not array entries, so when two
    // entries name the same pair the later one wins.
    names[NameKey(server_id, repo_id)] = std::move(name);
  }
  return names;
}

}  // namespace

const base::Error& ErrInvalidName() {
  static const base::Error err =
      base::Error::New(base::Sprintf("repository name must be one line of at most %d characters", kMaxNameLength));
  return err;
}

// Trims first, then checks, and returns the trimmed text even when it is refused. Length counts
// code points, not bytes, so a two-byte letter counts once. Blank input gives an empty, valid
// name, which Set takes as a removal and decodeNames skips.
std::pair<std::string, bool> Normalize(std::string_view name) {
  std::string trimmed(base::TrimSpace(name));
  if (!base::ValidUTF8(trimmed)) return {std::move(trimmed), false};
  size_t runes = 0;
  for (std::string_view rest = trimmed; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    // A line break or tab inside the name is a control character and refuses it, while one at
    // either end has already been trimmed. Exactly kMaxNameLength characters still pass.
    if (isControl(r.rune) || ++runes > kMaxNameLength) return {std::move(trimmed), false};
    rest.remove_prefix(r.size);
  }
  return {std::move(trimmed), true};
}

fs::path PathBeside(const fs::path& activation_state) {
  const fs::path cleaned(base::CleanPath(activation_state.native()));
  // For example, /a/state.json gives the directory /a/gui, with kFileName inside it.
  return cleaned.parent_path() / "gui" / kFileName;
}

std::string NameKey(std::string_view server_id, std::string_view repo_id) {
  std::string key(server_id);
  // The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" with "c"
  // and "a" with "bc". Since write splits at the first NUL, a server id must not contain one.
  key += '\0';
  key += repo_id;
  return key;
}

Opened Store::Open(const fs::path& path, Options options) {
  // The one case that returns no store; the later failures return a store without loaded names
  // beside the error.
  if (!base::IsAbsPath(path.native())) return {nullptr, base::Fail("repository names path must be absolute")};
  std::shared_ptr<Store> store(new Store(fs::path(base::CleanPath(path.native())), std::move(options)));
  auto text = base::ReadFileLimited(store->path_, kMaxFileBytes);
  if (!text) {
    // A file that does not exist yet is the normal first start, not an error.
    if (base::IsNotExist(text.error())) return {std::move(store), base::Ok()};
    return {std::move(store), base::Fail(base::Errorf("read repository names: %w", text.error()))};
  }
  auto names = decodeNames(*text);
  if (!names) {
    base::Status refused =
        base::Fail(base::Sprintf("repository names file %s is not %s", store->path_.native(), kSchema));
    return {std::move(store), std::move(refused)};
  }
  store->names_ = std::make_shared<const Names>(std::move(*names));
  return {std::move(store), base::Ok()};
}

std::optional<std::string> Store::Name(std::string_view server_id, std::string_view repo_id) const {
  std::shared_lock lock(mu_);
  auto it = names_->find(NameKey(server_id, repo_id));
  if (it == names_->end()) return std::nullopt;
  // Returned as a copy, because Set may replace the map as soon as the lock is released.
  return it->second;
}

base::Status Store::Set(std::string_view server_id, std::string_view repo_id, std::string_view name) {
  const std::string_view server = base::TrimSpace(server_id);
  const std::string_view repo = base::TrimSpace(repo_id);
  if (server.empty() || repo.empty()) return base::Fail("repository names need a server and a repository");
  auto [normalised, valid] = Normalize(name);
  if (!valid) return base::Fail(ErrInvalidName());
  // Held from the copy to the swap, so two concurrent calls cannot start from the same map and
  // lose one of the changes. Lookups wait while the file is written.
  std::unique_lock lock(mu_);
  auto next = std::make_shared<Names>(*names_);
  // A blank name removes the entry. Erasing an absent key changes nothing, yet the file is still
  // written.
  if (normalised.empty()) {
    next->erase(NameKey(server, repo));
  } else {
    (*next)[NameKey(server, repo)] = std::move(normalised);
  }
  // A failed write returns here, before the swap, so lookups go on seeing the previous names.
  TAVREL_TRY(write(*next));
  names_ = std::move(next);
  return base::Ok();
}

base::Status Store::write(const Names& names) const {
  json::Value entries = json::Value::array();
  for (const auto& [key, name] : names) {
    const size_t nul = key.find('\0');
    // For the key of "s1" and "r1", nul is 2: the first two characters are the server id and the
    // text from index 3 is the repository id.
    entries.push_back(json::Value{{"server_id", key.substr(0, nul)}, {"repo_id", key.substr(nul + 1)}, {"name", name}});
  }
  const json::Value doc{{"schema", kSchema}, {"names", std::move(entries)}};
  json::EncodeOptions layout;
  layout.indent = 2;
  layout.trailing_newline = true;
  const std::string text = json::Encode(doc, layout);
  if (auto st = privatefile::EnsureDir(path_.parent_path()); !st) {
    return base::Fail(base::Errorf("prepare repository names: %w", st.error()));
  }
  base::AtomicWriteOptions opts = base::StateFileStyle(kTempPrefix, kTempSuffix);
  // Runs while the file still has its temporary name, so the new content has been through Harden
  // before it appears at the target path.
  opts.before_rename = [](const fs::path& temp) { return privatefile::Harden(temp); };
  opts.replace = [this](const fs::path& temp, const fs::path& target) { return replace(temp, target); };
  // The temporary file goes on every way out of the write.
  return base::WriteFileAtomic(path_, text, opts);
}

base::Status Store::replace(const fs::path& temp, const fs::path& target) const {
  int err = 0;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    // Pauses only between attempts, not before the first or after the last. Set holds mu_
    // meanwhile, so lookups wait through the pauses too.
    if (attempt > 0) std::this_thread::sleep_for(kRenamePause);
    // Both ways yield 0 for success or an error number. errno is read only when the system's
    // rename has failed, and the last attempt's number is the one reported.
    err = options_.rename ? options_.rename(temp, target) : (::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno);
    if (err == 0) return base::Ok();
  }
  return base::Fail(base::ErrnoError("rename", temp.native() + " -> " + target.native(), err));
}

}  // namespace tavrel::reponames
