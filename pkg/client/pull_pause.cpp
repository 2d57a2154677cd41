// pull_pause.cpp: the mailbox file, its watcher and the pause outcome.
#include "pkg/client/pull_pause.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/op_support.hpp"

namespace tavrel::client {
namespace {

constexpr int64_t kPullPausedCode = 200015;

// The system's temporary folder with every symbolic link resolved: the
// helper refuses a mailbox path that passes through a link, so a TMPDIR (or
// a /tmp) that is one would otherwise fail every pausable pull. A folder
// that cannot be resolved is named as given, and creating the file there
// reports the error.
std::filesystem::path TempFolder() {
  const char* t = std::getenv("TMPDIR");
  const std::string folder = t != nullptr && t[0] == '/' ? t : "/tmp";
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  if (resolved) return resolved.get();
  return folder;
}

base::Status WriteAllAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write pull pause mailbox", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return base::Ok();
}

}  // namespace

const base::Error& ErrPullPaused() {
  static const base::Error e = base::Error::New("pull paused; resume requires working-copy reconciliation");
  return e;
}

bool IsPullVerb(std::string_view verb) { return verb == "update" || verb == "checkout" || verb == "fetch-file"; }

bool NativePullCancelled(std::string_view stdout_text) {
  base::json::DecodeOptions opts;
  opts.max_bytes = stdout_text.size() + 1;
  auto doc = base::json::Decode(stdout_text, opts);
  if (!doc || !doc->is_object()) return false;
  auto ok = doc->find("ok");
  if (ok != doc->end() && !ok->is_null() && !ok->is_boolean()) return false;
  if (ok != doc->end() && ok->is_boolean() && ok->get<bool>()) return false;
  auto errors = doc->find("errors");
  if (errors == doc->end() || errors->is_null()) return false;
  if (!errors->is_array()) return false;
  bool paused = false;
  for (const auto& e : *errors) {
    if (!e.is_object()) return false;
    auto c = e.find("code");
    if (c == e.end() || c->is_null()) continue;
    if (!c->is_number_integer()) return false;
    if (c->get<int64_t>() == kPullPausedCode) paused = true;
  }
  return paused;
}

std::vector<std::string> WithoutPullEnvironment(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) {
    return detail::EnvNameIs(e, "TAVREL_SVN_PULL_PAUSE") || detail::EnvNameIs(e, "TAVREL_SVN_PULL_TOKEN");
  });
  return env;
}

base::Result<std::unique_ptr<PullMailbox>> PullMailbox::Open(const base::Context& cmd_ctx, base::Signal signal,
                                                             base::CancelFunc cancel) {
  if (signal.Fired()) return base::Fail(ErrPullPaused());
  std::unique_ptr<PullMailbox> mb(new PullMailbox());
  mb->token_ = base::Uuid::NewRandom().String();
  const std::filesystem::path folder = TempFolder();
  std::string templ = (folder / "tavrel-pull-pause-XXXXXX").string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create pull pause mailbox", folder.string(), errno));
  mb->fd_.Reset(fd);
  mb->path_ = templ;
  base::Status st = WriteAllAt(fd, "0" + mb->token_, 0);
  if (st && ::fsync(fd) != 0) st = base::Fail(base::ErrnoError("flush pull pause mailbox", errno));
  if (!st) {
    // The destructor closes and removes the file.
    return base::Fail(st.error());
  }
  mb->watcher_ = std::thread([m = mb.get(), cmd_ctx, signal, cancel] { m->Watch(cmd_ctx, signal, cancel); });
  return mb;
}

void PullMailbox::Watch(base::Context cmd_ctx, base::Signal signal, base::CancelFunc cancel) {
  auto first = base::Wait(cmd_ctx, {&signal, &stop_});
  if (!first || *first != 0) return;
  requested_.store(true);
  // A failed write is not reported: the grace period still runs and the
  // command is cancelled when the helper does not stop by itself.
  if (WriteAllAt(fd_.get(), "1", 0)) (void)::fsync(fd_.get());
  base::Signal grace_over;
  const auto& clock = cmd_ctx.GetClock();
  base::Timer timer = clock->AfterFunc(clock->Now() + kGrace, [grace_over] { grace_over.Fire(); });
  auto second = base::Wait(cmd_ctx, {&grace_over, &stop_});
  if (second && *second == 0) {
    forced_.store(true);
    cancel();
  }
}

void PullMailbox::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.Fire();
  if (watcher_.joinable()) watcher_.join();
  fd_.Reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

PullMailbox::~PullMailbox() { Stop(); }

std::vector<std::string> PullMailbox::Environment() const {
  return {"TAVREL_SVN_PULL_PAUSE=" + path_.string(), "TAVREL_SVN_PULL_TOKEN=" + token_};
}

}  // namespace tavrel::client
