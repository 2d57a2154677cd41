// identity.cpp: the working-copy identity file and the root guard.
#include "pkg/wcidentity/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::wcidentity {
namespace {

namespace fs = std::filesystem;

// An identity file is a few hundred bytes; anything far larger is not one.
constexpr size_t kIdentityReadLimit = 1 << 20;

// The one place that spells the path, so that the check, the read and the write all concern the
// same file. It is as relative as root is.
fs::path IdentityFile(const std::string& root) { return fs::path(root) / ".tavrel" / "state" / "working-copy.json"; }

base::Error NotPlain(const std::string& path) {
  return base::Error::New(base::Sprintf("working-copy identity requires a plain path: %s", path));
}

// Whitespace alone counts as blank, so " \t" is refused just like an empty field.
bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::json::Value ToJSON(const WorkingCopyIdentity& id) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = id.Schema;
  v["server_id"] = id.ServerID;
  v["repo_id"] = id.RepoID;
  v["repo_url"] = id.RepoURL;
  return v;
}

WorkingCopyIdentity ExpectedWorkingCopyIdentity(const std::string& server_id, const std::string& repo_id,
                                                const std::string& repo_url) {
  return {kWorkingCopyIdentitySchema, server_id, repo_id, repo_url};
}

// Climbs from the file to the root of the file system, one lstat a step. For root "/w" it looks at
// /w/.tavrel/state/working-copy.json, /w/.tavrel/state, /w/.tavrel, /w and /.
base::Status ValidateIdentityPath(const std::string& root) {
  std::error_code ec;
  // fs::absolute resolves no links, so lstat can still see them; a canonical path would have
  // hidden the very thing the walk looks for.
  fs::path p = fs::absolute(IdentityFile(root), ec);
  if (ec) return base::Fail(base::ErrnoError("absolute path", IdentityFile(root).string(), ec.value()));
  p = fs::path(base::CleanPath(p.string()));
  // True for the first step only: the lowest name must be a regular file, each one above it a
  // folder.
  bool file = true;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      // A missing name passes and the climb goes on. ENOTDIR passes too, because its cause lies
      // higher up: if .tavrel is a regular file, the two names below it give ENOTDIR and .tavrel
      // itself is then refused.
      if (errno != ENOENT && errno != ENOTDIR) return base::Fail(base::ErrnoError("lstat", p.string(), errno));
    } else if (S_ISLNK(st.st_mode) || (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
      return base::Fail(NotPlain(p.string()));
    }
    const fs::path parent = p.parent_path();
    // The parent of "/" is "/" itself, which ends the loop after the root has been checked as
    // well.
    if (parent == p || parent.empty()) return base::Ok();
    p = parent;
    file = false;
  }
}

base::Status ValidateWorkingCopyIdentity(const std::string& root, const WorkingCopyIdentity& expected) {
  TAVREL_TRY(ValidateIdentityPath(root));
  base::Result<std::string> bytes = base::ReadFileLimited(IdentityFile(root), kIdentityReadLimit);
  if (!bytes) {
    // Missing means not yet bound, which is no refusal; EnsureWorkingCopyIdentity relies on this
    // to reach its write.
    if (base::IsNotExist(bytes.error())) return base::Ok();
    return base::Fail(base::Errorf("read working-copy identity: %w", bytes.error()));
  }
  const base::Error invalid = base::Error::New("working-copy identity is invalid");
  auto decoded = base::json::Decode(*bytes, {.max_bytes = kIdentityReadLimit});
  if (!decoded) return base::Fail(invalid);
  WorkingCopyIdentity got;
  // A JSON null leaves got empty, so it fails the schema comparison below and is reported as
  // another attachment, not as invalid.
  if (!decoded->is_null()) {
    // Unknown members are another writer's business; a known one of the
    // wrong type makes the file unreadable.
    base::json::ObjectReader r(*decoded, "working-copy identity");
    // False only for a member that cannot be read as a string. An absent one becomes an empty
    // string and is left to the comparison.
    auto field = [&](std::string_view key, std::string& out) -> bool {
      auto v = r.OptionalString(key);
      if (!v) return false;
      out = v->value_or("");
      return true;
    };
    if (!field("schema", got.Schema) || !field("server_id", got.ServerID) || !field("repo_id", got.RepoID) ||
        !field("repo_url", got.RepoURL)) {
      return base::Fail(invalid);
    }
  }
  // Exact comparison with no normalising: a trailing slash in the URL or another letter case is
  // another attachment. The schema is held against the constant, so expected.Schema plays no part.
  if (got.Schema != kWorkingCopyIdentitySchema || got.ServerID != expected.ServerID || got.RepoID != expected.RepoID ||
      got.RepoURL != expected.RepoURL) {
    return base::Fail("working-copy identity belongs to another Tavrel attachment");
  }
  return base::Ok();
}

base::Status EnsureWorkingCopyIdentity(const std::string& root, const WorkingCopyIdentity& expected) {
  TAVREL_TRY(ValidateWorkingCopyIdentity(root, expected));
  const fs::path file = IdentityFile(root);
  struct stat st;
  // Validation passes both for a matching file and for none; this stat tells the two apart, and a
  // matching file is left untouched.
  if (::stat(file.c_str(), &st) == 0) return base::Ok();
  if (errno != ENOENT) return base::Fail(base::ErrnoError("stat", file.string(), errno));
  // Checked only when a file is about to be written, and before any folder is created, so a
  // refusal leaves no trace on disk.
  if (Blank(expected.ServerID) || Blank(expected.RepoID) || Blank(expected.RepoURL)) {
    return base::Fail("working-copy identity is incomplete");
  }
  WorkingCopyIdentity record = expected;
  // Overrides whatever schema the caller filled in, since validation would refuse a file carrying
  // any other.
  record.Schema = kWorkingCopyIdentitySchema;
  base::AtomicWriteOptions opts = base::StateFileStyle(".working-copy-");
  opts.mode = 0644;
  // On first use .tavrel/state may not exist yet.
  opts.create_dir = true;
  opts.dir_mode = 0755;
  return base::WriteFileAtomic(file, base::json::Encode(ToJSON(record), {.indent = 2, .trailing_newline = true}), opts);
}

base::Result<WorkingCopyGuard> AcquireWorkingCopyGuard(const std::string& root) {
  auto held = winlayer::HeldFolder::Open(root);
  if (!held) return base::Fail(base::Errorf("guard working-copy root %s: %w", root, held.error()));
  // The hold moves into the guard, which from then on is what releases it through Close.
  return WorkingCopyGuard(std::move(*held));
}

}  // namespace tavrel::wcidentity
