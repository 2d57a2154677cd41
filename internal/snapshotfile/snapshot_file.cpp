// snapshot_file.cpp: the process-wide gate table and the rename retry loop.
#include "internal/snapshotfile/snapshot_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unistd.h>

#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::snapshotfile {
namespace {

namespace fs = std::filesystem;

constexpr int kRenameAttempts = 20;
constexpr auto kRenamePause = std::chrono::milliseconds(5);

struct PathGate {
  std::shared_mutex lock;
  // Callers holding or waiting for the gate; guarded by the table's mutex.
  size_t refs = 0;
};

struct GateTable {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<PathGate>> gates;
};

GateTable& Table() {
  static GateTable* table = new GateTable;  // never destroyed: used until exit
  return *table;
}

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}

testing::RenameFunc& Hook() {
  static testing::RenameFunc hook;
  return hook;
}

// Holds one gate shared or exclusively and drops the table entry when the
// last caller lets go.
class GateHold {
 public:
  GateHold(const fs::path& path, bool write) : write_(write) {
    key_ = PathKey(path);
    GateTable& t = Table();
    {
      std::lock_guard lock(t.mu);
      auto& slot = t.gates[key_];
      if (!slot) slot = std::make_unique<PathGate>();
      gate_ = slot.get();
      ++gate_->refs;
    }
    // Waiting happens outside the table's mutex.
    if (write_) {
      gate_->lock.lock();
    } else {
      gate_->lock.lock_shared();
    }
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() {
    if (write_) {
      gate_->lock.unlock();
    } else {
      gate_->lock.unlock_shared();
    }
    GateTable& t = Table();
    std::lock_guard lock(t.mu);
    if (--gate_->refs == 0) t.gates.erase(key_);
  }

 private:
  bool write_;
  std::string key_;
  PathGate* gate_ = nullptr;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int DoRename(const fs::path& from, const fs::path& to) {
  testing::RenameFunc hook;
  {
    std::lock_guard lock(HookMu());
    hook = Hook();
  }
  return hook ? hook(from, to) : testing::RealRename(from, to);
}

bool Retriable(int code) { return code == EBUSY || code == ETXTBSY || code == EACCES; }

// Best effort: the rename has already taken effect, so a failed folder sync
// only weakens durability across a crash and is not reported.
void SyncFolder(const fs::path& dest) {
  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string PathKey(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string cleaned = abs.lexically_normal().generic_string();
  // Cleaning leaves a trailing separator after a final "." or ".."; the same
  // file must get the same key however it is written.
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return base::ToLower(cleaned);
}

base::Result<std::string> ReadFile(const fs::path& path) {
  GateHold hold(path, /*write=*/false);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open", path.native(), errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path.native(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Status Replace(const fs::path& temporary, const fs::path& destination) {
  GateHold hold(destination, /*write=*/true);
  int code = 0;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    code = DoRename(temporary, destination);
    if (code == 0) {
      SyncFolder(destination);
      return base::Ok();
    }
    if (!Retriable(code)) break;
    if (attempt < kRenameAttempts) std::this_thread::sleep_for(kRenamePause);
  }
  return base::Fail(base::ErrnoError("rename", temporary.native() + " " + destination.native(), code));
}

namespace testing {

void SetRenameForTesting(RenameFunc fn) {
  std::lock_guard lock(HookMu());
  Hook() = std::move(fn);
}

int RealRename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

size_t GateCount() {
  GateTable& t = Table();
  std::lock_guard lock(t.mu);
  return t.gates.size();
}

}  // namespace testing
}  // namespace tavrel::snapshotfile
