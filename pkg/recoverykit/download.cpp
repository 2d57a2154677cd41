// download.cpp: fetching a kit's archives from the server that keeps them.
//
// Each request is one SSH connection with one exec of "tavrel recovery-v1"
// as "_tavrel-recovery", authenticated with the kit's own key against the
// kit's pinned host key: first "list" (the server's manifest, which must be
// the kit's), then one "get" per archive. An archive is streamed into a
// temporary file and its digest at once and appears under its final name,
// by a hard link that never replaces a file, only once it is proven.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/identity.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/recoverykit/kit_internal.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::recoverykit {

namespace {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Status;
using sshconv::Channel;
using sshconv::Connection;

constexpr std::string_view kRecoveryAccount = "_tavrel-recovery";
constexpr std::string_view kRecoveryCommand = "tavrel recovery-v1";
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr size_t kMaxManifestBytes = 1 << 20;
// Standard error is only quoted in a failure; its beginning says enough.
constexpr size_t kStderrCap = 64 * 1024;
constexpr size_t kChunkBytes = 64 * 1024;
constexpr auto kReadWait = std::chrono::milliseconds(100);

struct RecoverySettings {
  sshconv::Identity identity;
  detail::HostPin pin;
};

using ClientAction = std::function<Status(Connection&)>;

// One connection: dialled within 30 s, cut at once when ctx ends, the
// handshake within 30 s, then the action.
Status withRecoveryClient(const base::Context& ctx, const detail::RecoveryEndpoint& endpoint,
                          const RecoverySettings& settings, const ClientAction& action) {
  auto conn = Connection::Dial(ctx, endpoint.host, endpoint.port, kConnectTimeout);
  if (!conn) return Fail(Errorf("connect recovery server: %w", conn.error()));
  Connection& c = **conn;
  base::Subscription watch = c.CloseWhen(ctx.Done());
  base::Clock& clock = *ctx.GetClock();
  base::Timer deadline = c.CloseAt(clock, clock.Now() + kHandshakeTimeout);
  sshconv::HandshakeOptions hs;
  hs.user = kRecoveryAccount;
  hs.known_hosts = &settings.pin.pins;
  hs.pinned_name = settings.pin.name;
  hs.identity = &settings.identity;
  if (auto st = c.Handshake(hs); !st) {
    if (ctx.IsDone()) return Fail(Errorf("recovery SSH handshake: %w", ctx.Err().error()));
    return Fail(Errorf("recovery SSH handshake: %w", st.error()));
  }
  deadline.Stop();
  if (ctx.IsDone()) return ctx.Err();
  return action(c);
}

// Opens a session and starts the command with its one request line as the
// whole of its standard input.
base::Result<std::unique_ptr<Channel>> startRequest(Connection& c, const std::string& request) {
  auto ch = TAVREL_TRY(c.OpenSession());
  TAVREL_TRY(ch->Exec(kRecoveryCommand));
  TAVREL_TRY(ch->Write(request));
  TAVREL_TRY(ch->CloseInput());
  return ch;
}

// After the whole output: the command's end as an error (a non-zero status,
// a signal, or a session that broke without a status).
Status waitExit(Channel& ch) {
  auto status = ch.Exit();
  if (!status) return Fail(status.error());
  sshconv::Reply reply;
  reply.exit_status = *status;
  if (!reply.exit_status) reply.exit_signal = ch.Signal();
  return sshconv::ExitReport(reply);
}

bool SameArchive(const RecoveryArchive& a, const RecoveryArchive& b) {
  return a.ArchiveID == b.ArchiveID && a.RepoID == b.RepoID && a.SHA256 == b.SHA256 && a.Size == b.Size;
}

bool SameManifest(const RecoveryManifest& a, const RecoveryManifest& b) {
  return a.Schema == b.Schema && a.OperationID == b.OperationID && a.RealmID == b.RealmID &&
         std::equal(a.Archives.begin(), a.Archives.end(), b.Archives.begin(), b.Archives.end(), SameArchive) &&
         a.DownloadUntil == b.DownloadUntil && a.AdminGraceUntil == b.AdminGraceUntil && a.CreatedAt == b.CreatedAt;
}

base::Result<RecoveryManifest> fetchRecoveryManifest(Connection& c, const std::string& operation_id) {
  auto ch = TAVREL_TRY(startRequest(c, "list " + operation_id + "\n"));
  std::string out;
  sshconv::BoundedBuffer err(kStderrCap);
  Status read = Ok();
  for (bool eof = false; !eof && out.size() <= kMaxManifestBytes;) {
    auto chunk = ch->Read(kMaxManifestBytes + 1 - out.size(), kReadWait);
    if (!chunk) {
      read = Fail(chunk.error());
      break;
    }
    out += chunk->out;
    err.Write(chunk->err);
    eof = chunk->eof;
  }
  // The rest of an oversized answer is not read, so its command's end is
  // not awaited either.
  if (out.size() > kMaxManifestBytes) return Fail("recovery manifest response exceeds 1 MiB");
  if (auto st = waitExit(*ch); !st) {
    return Fail(Errorf("recovery manifest request failed: %w: %s", st.error(), err.bytes()));
  }
  TAVREL_TRY(read);
  RecoveryManifest m;
  TAVREL_TRY(detail::decodeOneRecord(out, m, "recovery manifest contains trailing data"));
  if (!Validate(m) || m.OperationID != operation_id) return Fail("server returned an invalid recovery manifest");
  return m;
}

base::Result<std::string> downloadRecoveryArchive(Connection& c, const fs::path& output_dir,
                                                  const std::string& operation_id, const RecoveryArchive& archive) {
  // The manifest rules admit only UUIDs here, which never name another
  // folder; the file name is still checked to be one plain name.
  if (archive.RepoID.empty() || archive.RepoID.front() == '.' ||
      archive.RepoID.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Fail("recovery archive is invalid");
  }
  auto ch = TAVREL_TRY(startRequest(c, "get " + operation_id + " " + archive.ArchiveID + "\n"));
  auto temp = TAVREL_TRY(base::TempFile::Create(output_dir, "." + archive.RepoID + "-", ".svndump.tmp", 0600));

  // At most size + 1 bytes are taken: enough to tell a longer archive.
  const uint64_t limit = static_cast<uint64_t>(archive.Size) + 1;
  uint64_t got = 0;
  base::Sha256Stream digest;
  sshconv::BoundedBuffer err(kStderrCap);
  for (bool eof = false; !eof && got < limit;) {
    auto chunk = ch->Read(static_cast<size_t>(std::min<uint64_t>(limit - got, kChunkBytes)), kReadWait);
    if (!chunk) return Fail(chunk.error());
    if (!chunk->out.empty()) {
      TAVREL_TRY(temp.Write(chunk->out));
      digest.Update(chunk->out);
      got += chunk->out.size();
    }
    err.Write(chunk->err);
    eof = chunk->eof;
  }
  const auto mismatch = [&] {
    return Fail(base::Sprintf("recovery archive size mismatch: got %d, want %d", got, archive.Size));
  };
  // A longer archive is known to be wrong without the rest of it, which is
  // not read; its command's end is not awaited.
  if (got > static_cast<uint64_t>(archive.Size)) return mismatch();
  if (auto st = waitExit(*ch); !st) {
    return Fail(Errorf("recovery archive request failed: %w: %s", st.error(), err.bytes()));
  }
  if (got != static_cast<uint64_t>(archive.Size)) return mismatch();
  if (digest.HexDigest() != archive.SHA256) return Fail("recovery archive SHA-256 mismatch");
  TAVREL_TRY(temp.Sync());
  TAVREL_TRY(temp.Close());

  const fs::path final_path = output_dir / (archive.RepoID + ".svndump");
  if (::link(temp.path().c_str(), final_path.c_str()) != 0) {
    if (errno == EEXIST) return Fail(base::Sprintf("recovery output already exists: %s", final_path.native()));
    return Fail(base::ErrnoError("link", temp.path().native() + " " + final_path.native(), errno));
  }
  if (::unlink(temp.path().c_str()) != 0) return Fail(base::ErrnoError("remove", temp.path().native(), errno));
  temp.Release();
  base::IgnoreError(base::SyncDir(output_dir),
                    "the archive is proven and in place; a crash can at worst lose its name, never its bytes");
  return final_path.native();
}

}  // namespace

Status Download(const base::Context& ctx, const fs::path& output_dir, base::WallTime now, const Kit& kit,
                std::vector<std::string>& paths) {
  paths.clear();
  TAVREL_TRY(kit.Validate(now));
  if (!(now < *kit.Manifest.DownloadUntil)) {
    return Fail("automatic recovery download has expired; contact the server administrator");
  }
  if (!base::IsAbsPath(output_dir.native())) return Fail("recovery output directory must be absolute");
  TAVREL_TRY(base::MakeDirs(output_dir, 0700));
  const auto endpoint = TAVREL_TRY(detail::recoveryEndpoint(kit.ServerAddress));
  RecoverySettings settings;
  settings.identity = TAVREL_TRY(sshconv::ParseIdentity(kit.PrivateKey));
  settings.pin = TAVREL_TRY(detail::pinnedRecoveryHost(kit.KnownHost, endpoint.dial));

  RecoveryManifest served;
  TAVREL_TRY(withRecoveryClient(ctx, endpoint, settings, [&](Connection& c) -> Status {
    served = TAVREL_TRY(fetchRecoveryManifest(c, kit.OperationID));
    return Ok();
  }));
  if (!SameManifest(served, kit.Manifest)) return Fail("server recovery manifest differs from the signed-off kit");

  for (const RecoveryArchive& archive : kit.Manifest.Archives) {
    std::string path;
    TAVREL_TRY(withRecoveryClient(ctx, endpoint, settings, [&](Connection& c) -> Status {
      path = TAVREL_TRY(downloadRecoveryArchive(c, output_dir, kit.OperationID, archive));
      return Ok();
    }));
    paths.push_back(std::move(path));
  }
  return Ok();
}

}  // namespace tavrel::recoverykit
