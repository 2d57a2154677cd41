#include "internal/winlayer/shell_notify.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::winlayer {

using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr off_t kRotateBytes = 1 << 20;
// A log read back is at most the rotated size plus what one line adds.
constexpr size_t kMaxReadBytes = 4u << 20;

base::UniqueFd OpenNoFollow(const std::filesystem::path& p, int flags) {
  return base::UniqueFd(::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

std::filesystem::path DefaultShellNotifyLog() {
  const char* env = std::getenv("TAVREL_SHELL_NOTIFY_LOG");
  if (env && env[0] == '/') return base::CleanPath(env);
  return CacheHome() / "tavrel" / "shell-notify.log";
}

std::string ShellEventName(uint32_t event) {
  switch (event) {
    case kShcneMkdir: return "SHCNE_MKDIR";
    case kShcneRmdir: return "SHCNE_RMDIR";
    case kShcneUpdateDir: return "SHCNE_UPDATEDIR";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "SHCNE_0x%08X", event);
      return buf;
    }
  }
}

ShellNotifier::ShellNotifier() : ShellNotifier(DefaultShellNotifyLog()) {}
ShellNotifier::ShellNotifier(std::filesystem::path log) : log_(std::move(log)) {}

Status ShellNotifier::Notify(uint32_t event, uint32_t flags, std::string_view item) const {
  base::json::Value line = base::json::Value::object();
  line["event"] = ShellEventName(event);
  line["code"] = event;
  line["flags"] = flags;
  line["item"] = std::string(item);
  const std::string bytes = base::json::Encode(line, {.escape_html = false, .trailing_newline = true});

  TAVREL_TRY_WRAP(base::MakeDirs(log_.parent_path(), 0700), "shell notification log");
  std::filesystem::path lock_path = log_;
  lock_path += ".lock";
  base::UniqueFd lock = OpenNoFollow(lock_path, O_RDWR | O_CREAT);
  if (lock.get() < 0) return Fail(base::ErrnoError("open", lock_path.native(), errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(base::ErrnoError("flock", lock_path.native(), errno));
  }
  struct stat st {};
  if (::lstat(log_.c_str(), &st) == 0 && st.st_size >= kRotateBytes) {
    std::filesystem::path old = log_;
    old += ".1";
    if (::rename(log_.c_str(), old.c_str()) != 0) return Fail(base::ErrnoError("rename", log_.native(), errno));
  }
  base::UniqueFd fd = OpenNoFollow(log_, O_WRONLY | O_APPEND | O_CREAT);
  if (fd.get() < 0) return Fail(base::ErrnoError("open", log_.native(), errno));
  return base::WriteAll(fd.get(), bytes, log_);
}

Result<std::vector<ShellNotification>> ReadShellNotifications(const std::filesystem::path& log) {
  std::vector<ShellNotification> out;
  auto bytes = base::ReadFileLimited(log, kMaxReadBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return out;
    return Fail(bytes.error());
  }
  std::string_view rest = *bytes;
  size_t number = 0;
  while (!rest.empty()) {
    ++number;
    size_t nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto fail = [&](const base::Error& e) {
      return Fail(base::Errorf("shell notification log %s line %d: %w", log.string(), static_cast<int64_t>(number), e));
    };
    auto doc = base::json::Decode(text, {.reject_duplicate_keys = true});
    if (!doc) return fail(doc.error());
    base::json::ObjectReader r(*doc, "notification");
    auto name = r.String("event");
    auto code = r.Int("code");
    auto flags = r.Int("flags");
    auto item = r.String("item");
    auto fin = r.Finish(true);
    if (!name) return fail(name.error());
    if (!code) return fail(code.error());
    if (!flags) return fail(flags.error());
    if (!item) return fail(item.error());
    if (!fin) return fail(fin.error());
    if (*code < 0 || *code > 0xFFFFFFFFll || *flags < 0 || *flags > 0xFFFFFFFFll ||
        *name != ShellEventName(static_cast<uint32_t>(*code))) {
      return fail(base::Error::New("event, code or flags out of form"));
    }
    out.push_back({static_cast<uint32_t>(*code), static_cast<uint32_t>(*flags), std::move(*item)});
  }
  return out;
}

}  // namespace tavrel::winlayer
