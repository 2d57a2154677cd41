// snapshot_file.cpp: the process-wide gate table and the rename retry loop.
#include "internal/snapshotfile/snapshot_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/lexical_path.hpp"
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

int DoRename(const fs::path& from, const fs::path& to) {
  testing::RenameFunc hook;
  {
    std::lock_guard lock(HookMu());
    hook = Hook();
  }
  return hook ? hook(from, to) : testing::RealRename(from, to);
}

bool Retriable(int code) { return code == EBUSY || code == ETXTBSY || code == EACCES; }

}  // namespace

std::string PathKey(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  return base::ToLower(base::CleanPath(abs.native()));
}

base::Result<std::string> ReadFile(const fs::path& path, size_t max_bytes) {
  GateHold hold(path, /*write=*/false);
  return base::ReadFileLimited(path, max_bytes);
}

base::Status Replace(const fs::path& temporary, const fs::path& destination) {
  GateHold hold(destination, /*write=*/true);
  int code = 0;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    code = DoRename(temporary, destination);
    if (code == 0) return base::Ok();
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

int RealRename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

size_t GateCount() {
  GateTable& t = Table();
  std::lock_guard lock(t.mu);
  return t.gates.size();
}

}  // namespace testing
}  // namespace tavrel::snapshotfile
