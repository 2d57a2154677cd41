// installer.cpp: see installer.hpp.
#include "pkg/clientupdate/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>

#include "internal/nativeruntime/files.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::clientupdate {

namespace fs = std::filesystem;
namespace json = base::json;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;
using contract::v1::UpdateChange;

namespace {

// Swaps the program files of an installation folder for those of a staged bundle, in a way that a
// failure or a killed process can be undone. Plan and ApplyStaged both start from CheckBundle;
// Plan then compares hashes and lists changes, while ApplyStaged copies the new files beside their
// targets and hands them to swap. That class writes the journal first, then gives old files a
// stamped name and renames new ones into place. RollBack works from the same kind of entries,
// whether they come from swap itself or from the journal through RecoverUnfinishedApply. Removing
// the journal marks the swap as finished.
constexpr std::string_view kSuperseded = ".superseded-";

struct installPaths {
  fs::path install;
  std::optional<fs::path> config;
};

// A blank config_path is allowed and leaves config unset; install_dir has no such exemption. The
// cleaned form matters later, because JournalPath compares the parent of a journaled path with
// this folder by plain equality.
Result<installPaths> NormalizedPaths(const DirectoryPaths& p) {
  installPaths out;
  const std::string dir = base::CleanPath(base::TrimSpace(p.InstallDir));
  if (!base::IsAbsPath(dir)) return Fail("directory installer install_dir must be absolute");
  out.install = dir;
  const std::string_view config = base::TrimSpace(p.ConfigPath);
  if (!config.empty()) {
    const std::string clean = base::CleanPath(config);
    if (!base::IsAbsPath(clean)) return Fail("directory installer config_path must be absolute");
    out.config = fs::path(clean);
  }
  return out;
}

std::vector<ManagedFile> ManagedFiles(const fs::path& install) {
  std::vector<ManagedFile> out;
  for (const ManagedProgram& m : kManagedPrograms) {
    out.push_back(ManagedFile{std::string(m.Source), install / m.Name, std::string(m.Detail), m.Optional});
  }
  return out;
}

// lstat: 0, ENOENT, or another errno as an error.
Result<std::optional<struct stat>> LinkStatus(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // Only ENOENT means absent. Another errno, such as EACCES, must not pass for a missing file, or
  // an optional program could be taken for retired.
  if (errno == ENOENT) return std::optional<struct stat>();
  return Fail(base::ErrnoError("lstat", p.string(), errno));
}

// Looks at the name itself, so a dangling symbolic link exists. Unlike LinkStatus it folds every
// lstat failure into "no".
bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Drops only optional files the bundle lacks. Required ones stay in the list even when absent, so
// that ValidateDirectoryBundle can name them as missing.
Result<std::vector<ManagedFile>> PresentFiles(const fs::path& staged, const std::vector<ManagedFile>& managed) {
  std::vector<ManagedFile> out;
  for (const ManagedFile& f : managed) {
    if (f.Optional) {
      const auto st = TAVREL_TRY(LinkStatus(staged / f.Source));
      if (!st) continue;
    }
    out.push_back(f);
  }
  return out;
}

Status ValidateDirectoryBundle(const fs::path& staged, const std::vector<ManagedFile>& managed) {
  std::vector<std::string> required = {"VERSION", "SHA256SUMS"};
  for (const ManagedFile& f : TAVREL_TRY(PresentFiles(staged, managed))) required.push_back(f.Source);
  // Sorting fixes which problem is reported first: with both VERSION and bin/tavrel missing, the
  // error names VERSION, as capitals sort before small letters.
  std::sort(required.begin(), required.end());
  for (const std::string& name : required) {
    struct stat st {};
    const fs::path p = staged / name;
    if (::stat(p.c_str(), &st) != 0) {
      return Fail(Errorf("bundle missing %s: %w", name, base::ErrnoError("stat", p.string(), errno)));
    }
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("bundle entry %s is not a regular file", name));
  }
  return base::Ok();
}

struct retired {
  std::vector<ManagedFile> files;
  // Set as soon as the bundle lacks an optional program, even when none is installed. In that case
  // files is empty, yet the Explorer check still has to run.
  bool lacks_optional = false;
};

Result<retired> RetiredFiles(const fs::path& staged, const std::vector<ManagedFile>& managed) {
  retired out;
  for (const ManagedFile& f : managed) {
    if (!f.Optional) continue;
    if (TAVREL_TRY(LinkStatus(staged / f.Source))) continue;
    out.lacks_optional = true;
    const auto target = TAVREL_TRY(LinkStatus(f.Target));
    if (!target) continue;
    // A directory or symbolic link under the name of an optional program stops the plan here,
    // before anything is listed for removal.
    if (!S_ISREG(target->st_mode)) return Fail(Errorf("optional target %s is not a regular file", f.Target));
    out.files.push_back(f);
  }
  return out;
}

// Passing this check also proves the guard is not null, which ApplyStaged relies on when it calls
// RetireAnchors right after.
Status ExplorerCheck(AnchorRetirementGuard* anchors) {
  if (anchors == nullptr) return Fail("cannot verify Explorer points before installing a release without their helper");
  return anchors->CheckAnchorRetirement();
}

Result<std::string> LocalFileSHA256(const fs::path& p) {
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::ErrnoError("open", p.string(), errno));
  base::Sha256Stream hash;
  // Files are hashed in pieces of 1 MiB, so memory use does not grow with the size of the program.
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::ErrnoError("read", p.string(), errno));
    if (n == 0) return hash.HexDigest();
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// Only a missing target is an answer, "add"; a missing or unreadable source is an error. With both
// present, equal hashes give "unchanged" and different ones "update".
Result<std::string> CompareFile(const fs::path& source, const fs::path& target) {
  const std::string want = TAVREL_TRY(LocalFileSHA256(source));
  auto have = LocalFileSHA256(target);
  if (!have) {
    if (base::IsNotExist(have.error())) return std::string("add");
    return Fail(have.error());
  }
  return std::string(*have == want ? "unchanged" : "update");
}

// Appends to the whole file name, so the result stays in the target's folder: "/opt/t/tavrel" with
// ".superseded-" and stamp "S" gives "/opt/t/tavrel.superseded-S".
fs::path Sibling(const fs::path& target, std::string_view infix, std::string_view stamp) {
  return target.string() + std::string(infix) + std::string(stamp);
}

// The renames count from one, each a kill point of its own, so that a crash
// test can end the process after any of them.
void KilledAfterRename(int n) { runtime::KillPoint(base::Sprintf("%s.%d", runtime::kKillUpdateRenamed, n)); }

// One entry of the rollback list, as journaled: the target, whether it
// existed before the swap, and the new content's temporary file.
struct swappedFile {
  fs::path target;
  bool existed = false;
  fs::path temp;
};

// Puts back what the swap of stamp did to entries, last first; answers the
// failures, one per file that could not be moved back.
std::vector<Error> RollBack(const std::vector<swappedFile>& entries, std::string_view stamp) {
  std::vector<Error> failures;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const fs::path& target = it->target;
    if (it->existed) {
      const fs::path superseded = Sibling(target, kSuperseded, stamp);
      // Without a superseded copy the swap never reached this file, or an earlier rollback already
      // restored it. Skipping it makes the rollback repeatable.
      if (!Exists(superseded)) continue;
      // One rename puts the old file back over whatever the swap left, so
      // the target is never missing, also when this rollback is killed.
      if (::rename(superseded.c_str(), target.c_str()) != 0) {
        failures.push_back(
            Errorf("rollback restore %s: %w", target, base::ErrnoError("rename", superseded.string(), errno)));
        continue;
      }
      // A swap killed before the new file went over the target left two
      // names of the old file, and a rename between them changes nothing.
      static_cast<void>(::unlink(superseded.c_str()));
    } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(Errorf("rollback new %s: %w", target, base::ErrnoError("remove", target.string(), errno)));
    }
  }
  return failures;
}

std::string EncodeJournal(std::string_view stamp, const std::vector<swappedFile>& entries) {
  json::Value files = json::Value::array();
  for (const swappedFile& e : entries) {
    json::Value f = json::Value::object();
    f["target"] = e.target.string();
    f["existed"] = e.existed;
    // Retired files have no new content. The key is left out instead of written empty, because
    // DecodeJournal would reject an empty path.
    if (!e.temp.empty()) f["temp"] = e.temp.string();
    files.push_back(std::move(f));
  }
  json::Value v = json::Value::object();
  v["schema"] = 1;
  v["stamp"] = std::string(stamp);
  v["files"] = std::move(files);
  return json::Encode(v, {.indent = 2, .trailing_newline = true});
}

struct journal {
  std::string stamp;
  std::vector<swappedFile> entries;
};

// Every path a journal names must lie directly in the installation folder:
// a damaged or planted journal cannot make the rollback touch anything else.
Result<fs::path> JournalPath(const json::Value* v, const fs::path& install) {
  if (v == nullptr || !v->is_string()) return Fail("journal path must be a string");
  const fs::path p(v->get<std::string>());
  // Both tests are needed. For the folder "/opt/t", the path "/opt/t/sub/x" fails on its parent,
  // while "/opt/t/.." has the right parent but is not in cleaned form.
  if (base::CleanPath(p.string()) != p.string() || p.parent_path() != install) {
    return Fail(Errorf("journal path %q is not in the installation folder", p));
  }
  return p;
}

Result<journal> DecodeJournal(std::string_view bytes, const fs::path& install) {
  const json::Value v =
      TAVREL_TRY(json::Decode(bytes, {.max_bytes = kMaxApplyJournalBytes, .reject_duplicate_keys = true}));
  json::ObjectReader r(v, "update apply journal");
  const int64_t schema = TAVREL_TRY(r.Int("schema"));
  if (schema != 1) return Fail(Errorf("unsupported update apply journal schema %d", schema));
  journal out;
  out.stamp = TAVREL_TRY(r.String("stamp"));
  // The stamp becomes part of a file name in Sibling, so a slash in it would lead the rollback out
  // of the installation folder.
  if (out.stamp.empty() || out.stamp.find('/') != std::string::npos) return Fail("update apply journal: invalid stamp");
  const json::Value* files = TAVREL_TRY(r.OptionalArray("files"));
  TAVREL_TRY(r.Finish(true));
  // A journal without a file list decodes to no entries; recovery then has nothing to move back
  // and just removes the journal.
  if (files == nullptr) return out;
  for (const json::Value& f : *files) {
    json::ObjectReader fr(f, "update apply journal file");
    swappedFile e;
    fr.Accept("target");
    fr.Accept("temp");
    e.existed = TAVREL_TRY(fr.Bool("existed"));
    TAVREL_TRY(fr.Finish(true));
    // A missing target arrives as null and is refused by JournalPath, whereas a missing temp is
    // normal for a retired file.
    e.target = TAVREL_TRY(JournalPath(f.contains("target") ? &f.at("target") : nullptr, install));
    if (f.contains("temp")) e.temp = TAVREL_TRY(JournalPath(&f.at("temp"), install));
    out.entries.push_back(std::move(e));
  }
  return out;
}

// The new contents written beside their targets before the first rename;
// whatever was not renamed into place is removed with the holder.
class preparedFiles {
 public:
  preparedFiles() = default;
  preparedFiles(const preparedFiles&) = delete;
  preparedFiles& operator=(const preparedFiles&) = delete;
  // Runs on every way out of ApplyStaged, so an early failure leaves no temporary files of this
  // object behind.
  ~preparedFiles() {
    for (const fs::path& p : temps_) static_cast<void>(::unlink(p.c_str()));
  }

  // Copies source into a new ".<name>.new-*" beside target, synced, 0755.
  Result<fs::path> Add(const fs::path& source, std::string_view source_name, const fs::path& target) {
    base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
      return Fail(Errorf("read %s from bundle: %w", source_name, base::ErrnoError("open", source.string(), errno)));
    // The temporary file lies in the target's own folder, so that it can later go over the target
    // by a single rename. The leading dot and the suffix keep its name apart from the program's.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
    base::UniqueFd out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!out) return Fail(base::ErrnoError("create", pattern, errno));
    // mkostemp has replaced the X characters in pattern with the real name. It is recorded before
    // the copy begins, so that a half-written file is removed too.
    temps_.emplace_back(pattern);
    std::string buf(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return Fail(Errorf("read %s from bundle: %w", source_name, base::ErrnoError("read", source.string(), errno)));
      if (n == 0) break;
      // A write may take less than it was given: with n = 10 and a first write of 4, done becomes
      // 4 and the next call offers the remaining 6.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(base::ErrnoError("write", pattern, errno));
        done += w;
      }
    }
    // The content must be durable before the rename; otherwise a power loss could leave the
    // target's name on an incomplete file.
    if (::fsync(out.get()) != 0) return Fail(base::ErrnoError("fsync", pattern, errno));
    // mkostemp creates the file readable and writable by its owner only, and the programs must be
    // executable.
    if (::fchmod(out.get(), 0755) != 0) return Fail(base::ErrnoError("chmod", pattern, errno));
    // Release gives up the descriptor first, so that it is closed once, and here, where a late
    // write error can still be reported.
    if (::close(out.Release()) != 0) return Fail(base::ErrnoError("close", pattern, errno));
    return fs::path(pattern);
  }

  // The temporary file is the target now.
  void Placed(const fs::path& temp) { std::erase(temps_, temp); }

 private:
  std::vector<fs::path> temps_;
};

// The checks every swap and every plan begin with.
struct checkedBundle {
  installPaths paths;
  std::vector<ManagedFile> present;
  // Listed by Plan only. The swap does not handle these files; ApplyStaged installs them through
  // PublishNative.
  std::vector<ManagedFile> native;
  retired retire;
};

// Paths come first because every target is built from the normalized folder. Validation precedes
// the other lists, so an incomplete bundle is refused before the installed files are looked at.
Result<checkedBundle> CheckBundle(const DirectoryPaths& p, const fs::path& staged) {
  checkedBundle out;
  out.paths = TAVREL_TRY(NormalizedPaths(p));
  const std::vector<ManagedFile> managed = ManagedFiles(out.paths.install);
  TAVREL_TRY(ValidateDirectoryBundle(staged, managed));
  out.present = TAVREL_TRY(PresentFiles(staged, managed));
  out.native = TAVREL_TRY(NativeBundleFiles(staged, out.paths.install));
  out.retire = TAVREL_TRY(RetiredFiles(staged, managed));
  return out;
}

Status PublishNative(const fs::path& staged, const fs::path& install) {
  auto raw = base::ReadFileLimited(staged / "bin" / "native-svn.json", 1 << 20);
  if (!raw) {
    // A bundle without this manifest has no native files to publish, which is a success; any other
    // read error fails the installation.
    if (base::IsNotExist(raw.error())) return base::Ok();
    return Fail(raw.error());
  }
  return nativeruntime::PublishFiles(nativeruntime::FilesRoot(staged / "bin", *raw), install, *raw);
}

// Every target of the swap must be a regular file or absent.
Status CheckTargets(const checkedBundle& b) {
  std::vector<const ManagedFile*> all;
  for (const ManagedFile& f : b.retire.files) all.push_back(&f);
  for (const ManagedFile& f : b.present) all.push_back(&f);
  for (const ManagedFile* f : all) {
    // LinkStatus does not follow links, so a symbolic link at a target is refused even when it
    // leads to a regular file. Retired files were checked in RetiredFiles too, but other steps
    // have run since.
    const auto st = TAVREL_TRY(LinkStatus(f->Target));
    if (st && !S_ISREG(st->st_mode)) return Fail(Errorf("installation target is not a regular file: %s", f->Target));
  }
  return base::Ok();
}

// The rename steps of a journaled swap; a failure rolls back what was done.
class swap {
 public:
  swap(const fs::path& install, std::string stamp, preparedFiles& prepared)
      : install_(install), stamp_(std::move(stamp)), prepared_(prepared) {}

  // Requires temps to run parallel to b.present: temps[i] holds the new content of b.present[i].
  Status Run(const checkedBundle& b, const std::vector<fs::path>& temps) {
    // The plan names every file the swap is going to touch, while done_ grows step by step. A
    // killed process needs the first for recovery; a failure within this process is undone from
    // the second.
    std::vector<swappedFile> planned;
    for (const ManagedFile& f : b.retire.files) planned.push_back({f.Target, true, {}});
    for (size_t i = 0; i < b.present.size(); ++i) {
      planned.push_back({b.present[i].Target, Exists(b.present[i].Target), temps[i]});
    }
    // The journal has to be on disk before the first rename, or a process killed after it would
    // leave no record of what to put back.
    if (auto st = base::WriteFileAtomic(journalPath(), EncodeJournal(stamp_, planned),
                                        base::StateFileStyle(".tavrel-update-apply-"));
        !st) {
      return Fail(base::Wrap(st.error(), "journal update apply"));
    }
    runtime::KillPoint(runtime::kKillUpdateJournaled);
    for (const ManagedFile& f : b.retire.files) {
      const fs::path aside = Sibling(f.Target, kSuperseded, stamp_);
      if (::rename(f.Target.c_str(), aside.c_str()) != 0) {
        return rollBack(Errorf("retire %s: %w", f.Target, base::ErrnoError("rename", f.Target.string(), errno)));
      }
      // Recorded only after the rename succeeded, since a failed one changed nothing.
      done_.push_back({f.Target, true, {}});
      KilledAfterRename(++renames_);
    }
    for (size_t i = 0; i < b.present.size(); ++i) {
      const fs::path& target = b.present[i].Target;
      // Recorded before replace runs, because replace can fail between its link and its rename.
      // RollBack copes with each of these states.
      done_.push_back({target, Exists(target), temps[i]});
      if (auto st = replace(target, temps[i]); !st) return rollBack(Errorf("install %s: %w", target, st.error()));
    }
    if (auto st = finish(); !st) return rollBack(base::Wrap(st.error(), "finish update apply"));
    // Only now are older copies cleared. Those of this stamp stay, as the process being updated
    // may still be running from one of them.
    ForgetOlderSupersededFiles(install_, stamp_);
    return base::Ok();
  }

 private:
  fs::path journalPath() const { return install_ / kApplyJournalName; }

  Status replace(const fs::path& target, const fs::path& temp) {
    // The superseded copy is a second name of the old file and the new one
    // goes over the target in one rename: the folder never lacks a program,
    // so the start that rolls a killed swap back can always run.
    if (Exists(target)) {
      const fs::path aside = Sibling(target, kSuperseded, stamp_);
      if (::link(target.c_str(), aside.c_str()) != 0) {
        return Fail(base::Wrap(base::ErrnoError("link", target.string(), errno), "move the running file aside"));
      }
      KilledAfterRename(++renames_);
    }
    // If this fails after the link, target and superseded copy are two names of the old file, and
    // RollBack removes the extra one.
    if (::rename(temp.c_str(), target.c_str()) != 0) return Fail(base::ErrnoError("rename", temp.string(), errno));
    prepared_.Placed(temp);
    KilledAfterRename(++renames_);
    return base::Ok();
  }

  // The swap counts as done once the folder's renames are durable and the
  // journal is gone.
  Status finish() {
    // The renames must be durable before the journal goes; otherwise a power loss could leave a
    // half-done swap with nothing to roll it back from.
    TAVREL_TRY(base::SyncDir(install_));
    if (::unlink(journalPath().c_str()) != 0) return Fail(base::ErrnoError("remove", journalPath().string(), errno));
    // Makes the removal durable as well. If the journal came back after a power loss, the next
    // start would undo a finished update.
    return base::SyncDir(install_);
  }

  // The journal stays when a file could not be moved back, so that the next
  // start tries again.
  Status rollBack(Error cause) {
    // The cause of the failure stays first, followed by one error per file that could not be moved
    // back.
    std::vector<Error> all = {std::move(cause)};
    std::vector<Error> failures = RollBack(done_, stamp_);
    if (failures.empty()) {
      static_cast<void>(::unlink(journalPath().c_str()));
      base::IgnoreError(base::SyncDir(install_),
                        "the journal's removal is only tidying; a rollback finds nothing to do");
    }
    all.insert(all.end(), failures.begin(), failures.end());
    return Fail(all.size() == 1 ? all.front() : base::Join(std::move(all)));
  }

  fs::path install_;
  std::string stamp_;
  preparedFiles& prepared_;
  std::vector<swappedFile> done_;
  // Counts links as well as renames. One retired file, one replaced file and one new file give 1
  // for the retirement, 2 and 3 for the replacement and 4 for the new file.
  int renames_ = 0;
};

}  // namespace

std::string InstallStamp(base::Clock::WallTime at) {
  // Rounding down keeps the nanoseconds from going negative before the epoch: 0.25 s before it
  // gives second -1 and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(at);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(secs));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%09lld-", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  // The random part tells apart two stamps taken at the same moment, so their superseded names
  // cannot collide.
  return std::string(buf) + base::Uuid::NewRandom().String();
}

Result<Installer::Planned> DirectoryInstaller::Plan(const base::Context& ctx, const Resolved& release) {
  StagedBundle staged = TAVREL_TRY(Stager.Stage(ctx, release));
  const checkedBundle b = TAVREL_TRY(CheckBundle(Paths, staged.Root()));
  // Apply makes the same check, so a release it would refuse for this reason is already refused in
  // the plan. Nothing is retired here.
  if (b.retire.lacks_optional) TAVREL_TRY(ExplorerCheck(Anchors));
  Planned out;
  // Set without looking at the changes, so even a plan in which each file is "unchanged" asks for
  // a restart.
  out.RestartRequired = true;
  for (const ManagedFile& f : b.present) {
    const std::string action = TAVREL_TRY(CompareFile(staged.Root() / f.Source, f.Target));
    out.Changes.push_back(UpdateChange{.Action = action, .Path = f.Target.string(), .Detail = f.Detail});
  }
  for (const ManagedFile& f : b.retire.files) {
    out.Changes.push_back(UpdateChange{.Action = "remove", .Path = f.Target.string(), .Detail = f.Detail});
  }
  for (const ManagedFile& f : b.native) {
    const std::string action = TAVREL_TRY(CompareFile(staged.Root() / f.Source, f.Target));
    out.Changes.push_back(UpdateChange{.Action = action, .Path = f.Target.string(), .Detail = f.Detail});
  }
  if (b.paths.config) {
    const auto st = TAVREL_TRY(LinkStatus(*b.paths.config));
    // The configuration is never written by an update. The action is the same whether or not the
    // file exists, and only the detail text differs.
    out.Changes.push_back(UpdateChange{.Action = "unchanged",
                                       .Path = b.paths.config->string(),
                                       .Detail = st ? "istniejąca konfiguracja zostanie zachowana"
                                                    : "brak konfiguracji — aktualizacja jej nie tworzy"});
  }
  return out;
}

Status DirectoryInstaller::Apply(const base::Context& ctx, const Resolved& release) {
  StagedBundle staged = TAVREL_TRY(Stager.Stage(ctx, release));
  // The result is held back instead of returned at once, so that the staging folder is removed
  // after a failure too. A failed removal does not alter the result.
  Status st = ApplyStaged(staged.Root());
  base::IgnoreError(staged.Remove(),
                    "the staging folder lies in the private stage root; the next stage makes a new one");
  return st;
}

Status DirectoryInstaller::ApplyStaged(const fs::path& staged) {
  // Checked before MakeDirs, so a refused bundle does not even create the installation folder.
  const checkedBundle b = TAVREL_TRY(CheckBundle(Paths, staged));
  TAVREL_TRY(base::MakeDirs(b.paths.install, 0755));
  // Every new content is on disk beside its target before anything is
  // renamed, so that no read can fail in the middle of the swap.
  preparedFiles prepared;
  std::vector<fs::path> temps;
  for (const ManagedFile& f : b.present)
    temps.push_back(TAVREL_TRY(prepared.Add(staged / f.Source, f.Source, f.Target)));
  // Comes after the copies, so that an unreadable bundle fails before Explorer points are retired.
  if (b.retire.lacks_optional) {
    TAVREL_TRY(ExplorerCheck(Anchors));
    TAVREL_TRY(Anchors->RetireAnchors());
  }
  // Native files are published before the journal is written, so they are not among the entries a
  // rollback handles.
  TAVREL_TRY(PublishNative(staged, b.paths.install));
  // One stamp serves the journal and all superseded names of this swap; recovery finds the old
  // files by it.
  const std::string stamp = InstallStamp(Now ? Now->WallNow() : base::Clock::Real()->WallNow());
  TAVREL_TRY(CheckTargets(b));
  swap s(b.paths.install, stamp, prepared);
  return s.Run(b, temps);
}

Status DirectoryInstaller::Download(const base::Context& ctx, const Resolved& release) {
  // The stager answers with a path, which is dropped here because callers only need success or
  // failure.
  return Stager.Download(ctx, release).transform([](const fs::path&) {});
}

DownloadProgressReport DirectoryInstaller::DownloadProgress(const Resolved& release) {
  return Stager.DownloadProgress(release);
}

Result<bool> RecoverUnfinishedApply(const DirectoryPaths& p) {
  const installPaths paths = TAVREL_TRY(NormalizedPaths(p));
  const fs::path path = paths.install / kApplyJournalName;
  auto bytes = base::ReadFileLimited(path, kMaxApplyJournalBytes);
  if (!bytes) {
    // No journal is the normal case at start: the last swap finished or was fully rolled back.
    if (base::IsNotExist(bytes.error())) return false;
    return Fail(base::Wrap(bytes.error(), "read update apply journal"));
  }
  // The whole journal is decoded before anything is moved, so one bad path rejects it and leaves
  // the folder untouched.
  auto j = DecodeJournal(*bytes, paths.install);
  if (!j) return Fail(base::Wrap(j.error(), "read update apply journal"));
  std::vector<Error> failures = RollBack(j->entries, j->stamp);
  for (const swappedFile& e : j->entries) {
    // A temporary file that had already been renamed into place is gone under this name, so a
    // failed removal is ignored.
    if (!e.temp.empty()) static_cast<void>(::unlink(e.temp.c_str()));
  }
  // Returning here leaves the journal in place, and the next start can try again.
  if (!failures.empty()) return Fail(failures.size() == 1 ? failures.front() : base::Join(std::move(failures)));
  // Same order as in finish: the restored names become durable first, and only then may the
  // journal disappear.
  TAVREL_TRY(base::SyncDir(paths.install));
  if (::unlink(path.c_str()) != 0) return Fail(base::ErrnoError("remove", path.string(), errno));
  TAVREL_TRY(base::SyncDir(paths.install));
  return true;
}

namespace {

// The files some process runs: Linux lets a running program be renamed
// and unlinked, so a superseded copy may still be one.
std::set<std::pair<dev_t, ino_t>> RunningImages() {
  std::set<std::pair<dev_t, ino_t>> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Only names made of digits are processes; entries such as "self" or "meminfo" are passed
    // over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat st {};
    const std::string exe = "/proc/" + std::string(name) + "/exe";
    // stat follows the exe link to the file itself. Device and inode still match after the program
    // was renamed, where a comparison of paths would not.
    if (::stat(exe.c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
  }
  ::closedir(d);
  return out;
}

}  // namespace

void ForgetOlderSupersededFiles(const fs::path& folder, std::string_view stamp) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> candidates;
  const std::string keep = std::string(kSuperseded) + std::string(stamp);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // With stamp "B", "tavrel.superseded-A" becomes a candidate and "tavrel.superseded-B" is kept.
    if (name.find(kSuperseded) == std::string::npos || name.ends_with(keep)) continue;
    candidates.push_back(name);
  }
  ::closedir(d);
  // Without candidates the walk through /proc is spared.
  if (candidates.empty()) return;
  const auto running = RunningImages();
  for (const std::string& name : candidates) {
    const fs::path p = folder / name;
    struct stat st {};
    // A file that vanished since the listing is skipped, as is a directory that merely bears such
    // a name.
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A copy still being run is left alone; a later call can remove it once its process has ended.
    if (running.contains({st.st_dev, st.st_ino})) continue;
    static_cast<void>(::unlink(p.c_str()));
  }
}

}  // namespace tavrel::clientupdate
