// landing_hash.cpp: hashing a partial file behind its writer.
#include "pkg/anchors/landing_hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchors {

namespace {

// The look at the file for new bytes: what lands between two looks is what
// is left to hash once the read has ended, a fraction of a millisecond's
// hashing at the pace of a server read on loopback.
constexpr auto kLookStep = std::chrono::milliseconds(2);
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

struct landingHash::state {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int64_t> finishing;               // guarded by mu
  bool stopping = false;                          // guarded by mu
  std::optional<anchorbridge::landedDigest> out;  // set before done fires
  base::Signal done;
};

namespace {

struct follower {
  const base::Context& ctx;
  const std::string& landing;
  base::UniqueFd fd;
  winlayer::FileStat st;
  base::Sha256Stream digest;
  int64_t at = 0;
  std::vector<char> buffer = std::vector<char>(kReadChunk);

  // Opens the file once it is there; false when it cannot be followed.
  bool open(bool finishing) {
    if (fd) return true;
    fd.Reset(::open(landing.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Once the read has ended its partial file is renamed away: a file
    // never seen cannot be followed any more.
    if (!fd) return errno == ENOENT && !finishing;
    // Named as the pin of the staged file names it.
    base::Result<winlayer::FileStat> seen = winlayer::StatFd(fd.get(), landing);
    if (!seen || seen->kind != winlayer::FileStat::Kind::kRegular) return false;
    st = *seen;
    return true;
  }

  // Hashes what has landed so far, never more than limit bytes in all;
  // false on a read error or when the file holds more than limit.
  bool take(int64_t limit) {
    if (!fd) return true;
    for (;;) {
      const ssize_t got = ::pread(fd.get(), buffer.data(), buffer.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      digest.Update(std::string_view(buffer.data(), static_cast<size_t>(got)));
      at += got;
      if (at > limit) return false;
      if (ctx.IsDone()) return false;
    }
  }
};

}  // namespace

void landingHash::follow(const base::Context& ctx, const std::string& landing, state& s) {
  follower f{ctx, landing};
  for (;;) {
    std::optional<int64_t> size;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait_for(lock, kLookStep, [&] { return s.stopping || s.finishing.has_value(); });
      if (s.stopping || ctx.IsDone()) return;
      size = s.finishing;
    }
    if (!f.open(size.has_value())) return;
    if (!f.take(size.value_or(INT64_MAX))) return;
    if (!size) continue;
    // The read has ended: what the file holds now is all it will hold.
    if (!f.fd || f.at != *size) return;
    s.out = anchorbridge::landedDigest{
        .device = f.st.dev, .inode = f.st.inode, .size = f.at, .sha256 = f.digest.HexDigest()};
    return;
  }
}

landingHash::landingHash(const base::Context& ctx, std::string landing) : state_(std::make_shared<state>()) {
  auto [task_ctx, cancel] = base::Context::WithCancel(ctx);
  cancel_ = cancel;
  runtime::Go(task_ctx, "the hash of a landing download", [task_ctx, landing = std::move(landing), s = state_] {
    base::ScopeExit fired([&] { s->done.Fire(); });
    follow(task_ctx, landing, *s);
  });
}

landingHash::~landingHash() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  cancel_();
  state_->done.WaitForever();
}

std::optional<anchorbridge::landedDigest> landingHash::finish(const base::Context& ctx, int64_t size) {
  {
    std::lock_guard lock(state_->mu);
    state_->finishing = size;
  }
  state_->cv.notify_all();
  if (!base::Wait(ctx, {&state_->done})) return std::nullopt;
  return state_->out;
}

}  // namespace tavrel::anchors
