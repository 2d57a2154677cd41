// portable_gate.cpp: the portable-name gate: event refusals, the unversioned sweep and held-back renames.
#include "pkg/commit/portable_gate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/portable_gate_check.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"
#include "pkg/commit/working_copy_guards.hpp"
#include "pkg/filepolicy/filepolicy.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

using internal::Slashes;

constexpr auto kSweepInterval = std::chrono::minutes(5);

// The entry's path as the contract hands it over: a clean relative path of
// the working copy outside its administrative folders. Unlike the intent
// rule it admits colons, backslashes and control characters in names,
// which are exactly what the gate holds back, and a last name that only the
// system may give (a user's ".tavrel" below the root), held back as well.
bool RenamePathSafe(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) return false;
  if (internal::CleanSegments(rel)) return true;
  // Through clean folders, only the last name can be the reserved one.
  const size_t slash = rel.rfind('/');
  return reservedProblem(rel) && (slash == std::string::npos || internal::CleanSegments(rel.substr(0, slash)));
}

}  // namespace

const base::Error& ErrRenameNotRefused() {
  static const base::Error e = base::Error::New("ta ścieżka nie jest wstrzymana przez bramkę nazw");
  return e;
}
const base::Error& ErrRenameNameUnportable() {
  static const base::Error e = base::Error::New("proponowana nazwa też jest nieprzedstawialna");
  return e;
}
const base::Error& ErrRenameTargetExists() {
  static const base::Error e = base::Error::New("obiekt o tej nazwie już istnieje");
  return e;
}
const base::Error& ErrRenameBlockedInUse() {
  static const base::Error e = base::Error::New("system nie pozwala teraz zmienić nazwy tego pliku");
  return e;
}

std::string unportableKindName(const portablepath::Problem& p) { return std::string(portablepath::Token(p.Kind)); }

bool Service::refuseUnportable(const watcher::Event& e, GateCheck& gate) {
  // A refused entry leaves the list only with a sweep: its removal, or that
  // of its folder, brings no refusal, and the list would name it until the
  // next timed sweep.
  if ((e.Op == OpType::Deleted || e.Op == OpType::Renamed) && unportableListed_.load()) unportableWake_.Signal();
  // No verb of the helper takes a path through a reserved name, whatever
  // the change: staged, it would fail every publication after it.
  std::optional<portablepath::Problem> problem = reservedProblem(e.Rel);
  if (!problem && e.Op != OpType::Added && e.Op != OpType::Renamed) return false;
  if (!problem) problem = gate.problem(e.Rel);
  if (!problem) return false;
  Logger.Warnf("nie obejmuję kontrolą %s: %s", e.Rel, problem->String());
  unportableWake_.Signal();
  return true;
}

namespace {

std::vector<UnportableName> UnportableOf(const std::string& wc, const std::vector<svn::StatusEntry>& status) {
  std::vector<UnportableName> out;
  GateCheck gate(wc);
  for (const auto& e : status) {
    if (e.Item != "unversioned") continue;
    // As the status names it: "/" is the only separator here, and a
    // backslash is a character of the name, one of those the gate refuses.
    const std::string& rel = e.Path;
    if (filepolicy::IsBuiltinIgnored(rel)) continue;
    auto problem = gate.problem(rel);
    if (!problem) continue;
    out.push_back(UnportableName{rel, unportableKindName(*problem), problem->Detail});
  }
  return out;
}

}  // namespace

base::Result<std::vector<UnportableName>> Service::UnportableNames(const base::Context& ctx, const std::string& wc) {
  auto status = svn::Status(Cli.get(), ctx, wc, {});
  if (!status) return base::Fail(status.error());
  return UnportableOf(wc, *status);
}

namespace {

// Those of rels that the working copy still holds as unversioned entries
// with portable names: what another writer made of them since they were
// listed (added, published, renamed, removed) is not staged again.
base::Result<std::vector<std::string>> StillCleared(client::Client* cli, const base::Context& ctx,
                                                    const std::string& wc, const std::vector<std::string>& rels) {
  std::vector<std::string> out;
  auto status = svn::Status(cli, ctx, wc, rels);
  if (!status) return base::Fail(status.error());
  std::set<std::string> unversioned;
  for (const svn::StatusEntry& e : *status) {
    if (e.Item == "unversioned") unversioned.insert(e.Path);
  }
  GateCheck gate(wc);
  for (const std::string& rel : rels) {
    if (unversioned.contains(rel) && !gate.problem(rel)) out.push_back(rel);
  }
  return out;
}

}  // namespace

void Service::runUnportableSweep(const base::Context& ctx, const std::string& wc) {
  if (!views()) return;
  // What the last sweep listed: an entry held back only for a name it
  // collided with is published once that name is gone (a case-only rename
  // whose old name an interrupted update had brought back, say).
  std::set<std::string> listed;
  auto sweep = [&] {
    // The status and the folders are read without the operation lock:
    // while a file delete waits for its decision the kernel holds the
    // file's folder, a read there cannot end before the decision does, and
    // the delete needs that lock. The lock is taken only to stage, and what
    // is staged is looked at again under it.
    if (!runtime::HoldPoint(ctx, runtime::kHoldUnportableSweep)) return;
    auto status = svn::Status(Cli.get(), ctx, wc, {});
    if (!status) {
      Logger.Debugf("bramka nazw: svn status: %v", status.error());
      return;
    }
    std::vector<UnportableName> names = UnportableOf(wc, *status);
    std::set<std::string> now;
    for (const UnportableName& n : names) now.insert(n.Rel);
    std::vector<std::string> cleared;
    for (const svn::StatusEntry& e : *status) {
      if (e.Item == "unversioned" && listed.contains(e.Path) && !now.contains(e.Path)) cleared.push_back(e.Path);
    }
    if (!cleared.empty()) {
      auto op = guards().lockOperation();
      auto still = StillCleared(Cli.get(), ctx, wc, cleared);
      if (!still) {
        // Looked at again by the next sweep.
        Logger.Debugf("bramka nazw: svn status: %v", still.error());
        now.insert(cleared.begin(), cleared.end());
      } else if (auto st = staging().stageClearedUnportable(wc, *still); !st) {
        Logger.Warnf("bramka nazw: %v", st.error());
      }
    }
    listed = std::move(now);
    unportableListed_.store(!names.empty());
    views()->OnUnportableNames(names);
  };
  sweep();
  auto next = clock()->Now() + kSweepInterval;
  for (;;) {
    base::Signal tick;
    base::Timer timer = clock()->AfterFunc(next, [tick] { tick.Fire(); });
    base::Signal wake = unportableWake_.Ready();
    auto woke = base::Wait(ctx, {&tick, &wake});
    timer.Stop();
    if (!woke) return;
    if (*woke == 0) {
      const auto t = clock()->Now();
      while (next <= t) next += kSweepInterval;
    } else {
      unportableWake_.Take();
    }
    sweep();
  }
}

base::Status Service::RenameUnportable(const std::string& wc, const std::string& rel, const std::string& new_name) {
  // The contract hands the path over as given; it must name an entry of this
  // working copy before any folder of it is listed or renamed.
  if (!RenamePathSafe(rel)) return base::Fail("invalid unportable rename path");
  auto op = guards().lockOperation();
  if (!gateProblem(wc, rel)) return base::Fail(ErrRenameNotRefused());
  if (portablepath::SegmentProblem(new_name) || isReservedName(new_name)) return base::Fail(ErrRenameNameUnportable());
  const size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const fs::path dir = slash == std::string::npos ? fs::path(wc) : fs::path(wc) / rel.substr(0, slash);
  std::error_code ec;
  std::vector<std::string> siblings;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n != name) siblings.push_back(std::move(n));
  }
  if (ec) return base::Fail(base::ErrnoError("list", dir.string(), ec.value()));
  struct stat st;
  if (!portablepath::Collides(new_name, siblings).empty() || ::lstat((dir / new_name).c_str(), &st) == 0) {
    return base::Fail(ErrRenameTargetExists());
  }
  if (std::rename((dir / name).c_str(), (dir / new_name).c_str()) != 0) {
    if (errno == EACCES || errno == EPERM || errno == EBUSY) return base::Fail(ErrRenameBlockedInUse());
    return base::Fail(base::ErrnoError("rename", (dir / name).string(), errno));
  }
  Logger.Infof("bramka nazw: %s przemianowane na %s", rel, new_name);
  unportableWake_.Signal();
  return base::Ok();
}

}  // namespace tavrel::commit
