// pull_pause.cpp: the pull-pause mailbox check.
#include "native/tavrel-svn/pull_pause.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <apr_file_info.h>
#include <apr_strings.h>
#include <svn_dirent_uri.h>
#include <svn_io.h>

#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"

namespace tavrel::svnhelper {
namespace {

constexpr size_t kTokenBytes = 36;
constexpr size_t kMailboxBytes = kTokenBytes + 1;
// The library asks far more often than the daemon can change its mind.
constexpr int64_t kCheckSpacingMicros = 50000;

// Lives in the pool given to InstallPullPause, which must outlast the context's use of the
// callback. The token has no terminating NUL and is compared by length.
struct Mailbox {
  apr_file_t* file;
  char token[kTokenBytes];
  bool checked;
  int64_t last_micros;
};

// The monotonic clock keeps a change of the system time from stretching or skipping the spacing. 2
// s and 500000 ns give 2000500.
int64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

svn_error_t* CheckMailbox(void* baton) {
  auto* box = static_cast<Mailbox*>(baton);
  const int64_t now = MonotonicMicros();
  // After a read at 1000000, a call at 1030000 returns without touching the file and one at
  // 1050000 reads again. The checked flag forces the very first read.
  if (box->checked && now - box->last_micros < kCheckSpacingMicros) return SVN_NO_ERROR;
  box->checked = true;
  box->last_micros = now;
  char buf[kMailboxBytes];
  apr_off_t offset = 0;
  apr_size_t got = 0;
  // The same handle is reused, so each read has to start by seeking back to offset 0.
  const bool read_ok = apr_file_seek(box->file, APR_SET, &offset) == APR_SUCCESS &&
                       apr_file_read_full(box->file, buf, sizeof buf, &got) == APR_SUCCESS && got == sizeof buf;
  // Only a full read with the matching token and "0" lets work continue; a short file, a read
  // error or a foreign token stops it like a pause.
  if (read_ok && std::memcmp(buf + 1, box->token, kTokenBytes) == 0 && buf[0] == '0') return SVN_NO_ERROR;
  return svn_error_create(kPullPausedCode, nullptr, "Tavrel pull paused");
}

}  // namespace

svn_error_t* InstallPullPause(svn_client_ctx_t* ctx, apr_pool_t* pool) {
  const char* path = std::getenv("TAVREL_SVN_PULL_PAUSE");
  const char* token = std::getenv("TAVREL_SVN_PULL_TOKEN");
  if (!path && !token) return SVN_NO_ERROR;
  if (!path || !token || std::strlen(token) != kTokenBytes) return UsageError("invalid pull pause mailbox");
  const char* internal = svn_dirent_internal_style(path, pool);
  if (!svn_dirent_is_absolute(internal)) return UsageError("pull pause mailbox must be absolute");
  SVN_ERR(CheckPathChain(internal, NodeKind::kFile, pool));
  auto* box = static_cast<Mailbox*>(apr_pcalloc(pool, sizeof(Mailbox)));
  SVN_ERR(svn_io_file_open(&box->file, internal, APR_READ | APR_BINARY, APR_OS_DEFAULT, pool));
  apr_finfo_t info;
  if (apr_file_info_get(&info, APR_FINFO_TYPE | APR_FINFO_SIZE, box->file) != APR_SUCCESS || info.filetype != APR_REG ||
      info.size != static_cast<apr_off_t>(kMailboxBytes))
    return UsageError("invalid pull pause mailbox size");
  std::memcpy(box->token, token, kTokenBytes);
  ctx->cancel_func = CheckMailbox;
  ctx->cancel_baton = box;
  // checked is still false from apr_pcalloc, so this reads the file at once and an existing pause
  // is reported before the verb proceeds.
  return CheckMailbox(box);
}

}  // namespace tavrel::svnhelper
