// host_gate.hpp: host-wide publication slots and the repository mutex.
//
// Both are lock folders under ~/.tavrel/locks, shared by every process of the
// user: creating a folder takes the lock, removing it releases it, and the
// "owner" file inside ("<pid> <acquired ns since 1970> <sequence>\n") lets a
// process that wants the lock break one left behind by a dead holder.
//
// The holder keeps an exclusive flock on its owner file from before the text
// is written until it releases; the kernel drops it when the holder dies. A
// lock folder whose owner file is locked is held, whatever its times say, so
// stepping the wall clock never frees a live holder's lock. An owner file
// that no one has locked (a holder that died, or a program that does not lock
// it) is judged by its process identifier: the holder is gone when no process
// has it, or when the process that has it now started after the lock was
// taken (the identifier was reused). An owner file without a valid owner text
// counts as gone once the lock folder is 30 s old. Waiting ticks on the
// context's clock; owner times and ages use the system's wall clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/runtime/once.hpp"

namespace tavrel::runtime {

// At most k publications of the user at the same time.
class Gate {
 public:
  virtual ~Gate() = default;
  // Blocks until a slot is held; tries slots 1 to k at once and again every
  // 300 ms. Fails with a file-system error, with "owner file locks
  // unsupported on this platform" for an owner file of that format, or with
  // the context's error when the context ends first. The release handle
  // removes the slot folder only while it is still this holder's.
  [[nodiscard]] virtual base::Result<Release> Acquire(const base::Context& ctx) = 0;
};

// At most one holder per repository URL.
class RepoMutex {
 public:
  virtual ~RepoMutex() = default;
  // Blocks until the lock of url (its text exactly as given) is held; the
  // same loop and errors as Gate::Acquire.
  [[nodiscard]] virtual base::Result<Release> Lock(const base::Context& ctx, std::string_view url) = 0;
};

// The folder holding "global" and "repo": .tavrel/locks in the user's home
// folder (HOME, else the password database's entry for the user); relative to
// the current folder only when neither names one.
std::filesystem::path DefaultLockRoot();

// A gate of k slots (k of zero or less means 3) under lock_root/"global".
// Creates that folder; a failure surfaces at the first Acquire.
std::shared_ptr<Gate> NewHostGate(int k);
std::shared_ptr<Gate> NewHostGate(int k, const std::filesystem::path& lock_root);

// The repository mutex under lock_root/"repo", one folder per URL named by the
// URL's SHA-1 digest in lower-case hexadecimal.
std::shared_ptr<RepoMutex> NewRepoMutex();
std::shared_ptr<RepoMutex> NewRepoMutex(const std::filesystem::path& lock_root);

// The folder name of a URL's lock: 40 lower-case hexadecimal digits.
std::string RepoLockName(std::string_view url);

// Slack allowed between a process's start time and a recorded acquisition
// time before the live process is taken for a newer one reusing the
// identifier (for owner files whose lock no one holds): start times are known
// only to about one second.
inline constexpr std::chrono::seconds kPidReuseSlack{2};

}  // namespace tavrel::runtime
