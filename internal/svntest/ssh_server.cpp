// ssh_server.cpp: the sshd fixture.
#include "internal/svntest/ssh_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "internal/svntest/command.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::svntest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Accepted names go unescaped into file names, ssh-keygen arguments and the forced command line,
// so slashes, blanks and quotes must not get through. The explicit ranges keep the answer
// independent of the locale.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Paths end up in sshd_config, authorized_keys options and SVN_SSH, none of
// which can carry blanks or quotes unescaped.
bool IsPlainPath(const std::filesystem::path& p) { return p.string().find_first_of(" \t\n\"'\\") == std::string::npos; }

// The mode 0600 applies only when the file is created; rewriting an existing one empties it and
// keeps its mode. A failed close counts as a failed write, since some errors surface only there.
base::Status WritePrivate(const std::filesystem::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create", p.string(), errno));
  if (auto st = base::WriteAll(fd, bytes, p); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close", p.string(), errno));
  return base::Ok();
}

// Only a failed open is an error; an empty file gives an empty string.
base::Result<std::string> ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return base::Fail(base::Sprintf("read %s: cannot open", p));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The first two fields of a public key file ("ssh-ed25519 AAAA...").
base::Result<std::string> PublicKey(const std::filesystem::path& pub) {
  std::string text = TAVREL_TRY(ReadAll(pub));
  std::istringstream in(text);
  std::string type, blob;
  in >> type >> blob;
  if (type.empty() || blob.empty()) return base::Fail(base::Sprintf("read %s: not a public key", pub));
  // Dropping the key's comment field lets the same text serve in authorized_keys and, after a host
  // name, in known_hosts.
  return type + " " + blob;
}

// Writes the private key to file and the public one to file.pub. The file must not exist yet,
// because ssh-keygen asks before overwriting.
base::Status KeyGen(const std::filesystem::path& file, std::string_view comment, std::string_view type = "ed25519") {
  TAVREL_TRY(RunCommandOk(
      {"ssh-keygen", "-q", "-t", std::string(type), "-N", "", "-C", std::string(comment), "-f", file.string()}));
  return base::Ok();
}

// A port the kernel just handed out for 127.0.0.1. It is free again once the
// socket closes; the tiny window before sshd binds it is covered by retries.
base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which makes the kernel choose one; getsockname then writes the
  // choice back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("bind 127.0.0.1:0", e));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Shows only that something listens on the port; no SSH handshake takes place. Every failure
// counts as not ready yet, so the caller can simply poll.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

base::Status EnsurePrivsepDir() {
  static constexpr char kDir[] = "/run/sshd";
  // Trying mkdir first, without a check beforehand, lets several tests start at once: the one that
  // loses gets EEXIST, which is accepted below.
  if (::mkdir(kDir, 0755) == 0) {
    ::chmod(kDir, 0755);  // whatever the umask
    return base::Ok();
  }
  if (errno == EEXIST) return base::Ok();
  // Without root sshd does not use it; only a root server needs it made.
  if (::geteuid() != 0) return base::Ok();
  // geteuid cannot fail, so errno still holds mkdir's error.
  return base::Fail(base::ErrnoError("mkdir", kDir, errno));
}

}  // namespace

// Everything is built in a local SshServer, so an early return also removes the folder and the
// keys made so far. The port and the process are stored in it only once sshd answers.
base::Result<SshServer> SshServer::Start(const SshServerOptions& opts) {
  if (opts.tunnel_users.empty()) return base::Fail("ssh server: no tunnel users");
  for (const auto& u : opts.tunnel_users) {
    if (!IsPlainName(u)) return base::Fail(base::Sprintf("ssh server: invalid tunnel user %q", u));
  }
  // The forced command starts in the login user's home folder, where a relative root would name a
  // different place.
  if (!opts.svn_root.is_absolute() || !IsPlainPath(opts.svn_root)) {
    return base::Fail(
        base::Sprintf("ssh server: svn root %q must be absolute, without blanks or quotes", opts.svn_root));
  }
  SshServer s;
  // getpwuid returns storage that later calls may overwrite, so the name is copied at once.
  if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) {
    s.login_user_ = pw->pw_name;
  } else {
    return base::Fail("ssh server: no account name for the current user");
  }
  try {
    s.dir_ =
        opts.parent.empty() ? std::make_unique<testing::TempDir>() : std::make_unique<testing::TempDir>(opts.parent);
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("ssh server: %s", e.what()));
  }
  const std::filesystem::path dir = s.dir_->path();
  // The temporary folder's location can come from the environment, so it needs the same check as
  // svn_root.
  if (!IsPlainPath(dir)) return base::Fail(base::Sprintf("ssh server: folder %q has blanks or quotes", dir));

  // The sbin folders are often absent from an ordinary user's PATH, so the usual location is tried
  // before the search.
  std::filesystem::path sshd = "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0) sshd = TAVREL_TRY_WRAP(base::LookPath("sshd"), "ssh server");
  std::filesystem::path svnserve = TAVREL_TRY_WRAP(base::LookPath("svnserve"), "ssh server");
  s.ssh_program_ = TAVREL_TRY_WRAP(base::LookPath("ssh"), "ssh server").string();
  TAVREL_TRY_WRAP(EnsurePrivsepDir(), "ssh server");

  if (!IsPlainName(opts.host_key_type)) {
    return base::Fail(base::Sprintf("ssh server: invalid host key type %q", opts.host_key_type));
  }
  const std::filesystem::path host_key = dir / ("host_" + opts.host_key_type);
  TAVREL_TRY_WRAP(KeyGen(host_key, "tavrel-test-host", opts.host_key_type), "ssh server");
  std::string host_pub = TAVREL_TRY_WRAP(PublicKey(host_key.string() + ".pub"), "ssh server");

  std::string authorized;
  // All clients log in to the same account, so the key alone tells tunnel users apart. For alice
  // and root /t/repos the entry reads command="<svnserve> -t -r /t/repos
  // --tunnel-user=alice",no-port-forwarding,... followed by her public key. Without force_svnserve
  // just the command part is missing; the other restrictions stay.
  for (const auto& u : opts.tunnel_users) {
    std::filesystem::path key = dir / ("client_" + u);
    TAVREL_TRY_WRAP(KeyGen(key, u), "ssh server");
    std::string pub = TAVREL_TRY_WRAP(PublicKey(key.string() + ".pub"), "ssh server");
    std::string forced;
    if (opts.force_svnserve)
      forced = base::Sprintf("command=\"%s -t -r %s --tunnel-user=%s\",", svnserve, opts.svn_root, u);
    authorized += base::Sprintf(
        "%sno-port-forwarding,no-agent-forwarding,"
        "no-X11-forwarding,no-pty,no-user-rc %s %s\n",
        forced, pub, u);
    s.keys_.emplace(u, key);
  }
  TAVREL_TRY_WRAP(WritePrivate(dir / "authorized_keys", authorized), "ssh server");

  const std::filesystem::path log = dir / "sshd.log";
  std::string last_log;
  // The configuration and known_hosts both contain the port, so each attempt writes them anew; the
  // keys and authorized_keys are reused.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = TAVREL_TRY_WRAP(FreeLoopbackPort(), "ssh server");
    // StrictModes is off because sshd would otherwise reject an authorized_keys file below a
    // world-writable folder such as /tmp. PermitRootLogin still allows keys, so the tests can also
    // run as root.
    std::string config = base::Sprintf(
        "ListenAddress 127.0.0.1\n"
        "Port %d\n"
        "HostKey %s\n"
        "AuthorizedKeysFile %s\n"
        "PidFile %s\n"
        "StrictModes no\n"
        "UsePAM no\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PubkeyAuthentication yes\n"
        "PermitRootLogin prohibit-password\n"
        "AllowUsers %s\n"
        "AllowTcpForwarding no\n"
        "X11Forwarding no\n"
        "PermitTunnel no\n"
        "PermitUserEnvironment no\n"
        "LoginGraceTime 10\n"
        // bash started by sshd with a shell level below 2 sources the
        // account's ~/.bashrc before the forced command; whatever that file
        // runs (it can take seconds) would be paid on every connection.
        "SetEnv SHLVL=1\n"
        "LogLevel VERBOSE\n",
        port, host_key, dir / "authorized_keys", dir / "sshd.pid", s.login_user_);
    TAVREL_TRY_WRAP(WritePrivate(dir / "sshd_config", config), "ssh server");
    // Emptied on each attempt, so a port clash logged by an earlier sshd is not mistaken for one
    // in this run.
    TAVREL_TRY_WRAP(WritePrivate(log, ""), "ssh server");
    // ssh looks up a host on a port other than 22 as "[host]:port"; with strict checking, a plain
    // address here would make every connection fail.
    TAVREL_TRY_WRAP(WritePrivate(s.known_hosts(), base::Sprintf("[127.0.0.1]:%d %s\n", port, host_pub)), "ssh server");

    int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (log_fd < 0) return base::Fail(base::ErrnoError("open", log.string(), errno));
    base::ProcessSpec spec;
    spec.program = sshd;  // sshd re-executes itself, so it insists on an absolute path
    // -D keeps sshd in the foreground, so the child is the server itself and can be watched and
    // killed; -e sends its log to stderr, which is the log file.
    spec.args = {"-D", "-e", "-f", (dir / "sshd_config").string()};
    base::StdioSpec stdio{base::Stdio::Null(), base::Stdio::Fd(log_fd), base::Stdio::Fd(log_fd)};
    auto child = base::Child::Start(spec, stdio);
    ::close(log_fd);
    if (!child) return base::Fail(base::Wrap(child.error(), "ssh server"));
    auto owned = std::make_unique<base::Child>(std::move(*child));

    auto deadline = steady_clock::now() + opts.ready_timeout;
    bool ready = false;
    // Checking Ended first notices a dead sshd within about one 20 ms pause instead of waiting for
    // the whole timeout.
    while (!owned->Ended() && steady_clock::now() < deadline) {
      if (CanConnect(port)) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (ready) {
      s.sshd_ = std::move(owned);
      s.port_ = port;
      s.host_pub_ = host_pub;
      return s;
    }
    // Must be read before the reset, after which a killed sshd could not be told from one that
    // exited by itself.
    bool exited = owned->Ended();
    owned.reset();  // kills and reaps
    last_log = ReadAll(log).value_or("");
    // A server that runs but does not answer is not retried, since another port would not help.
    if (!exited) {
      return base::Fail(base::Sprintf("ssh server: sshd not ready on port %d after %d ms; log:\n%s", port,
                                      opts.ready_timeout.count(), last_log));
    }
    // Only a port clash earns another attempt; any other exit, such as a rejected configuration,
    // would just repeat.
    if (last_log.find("Address already in use") == std::string::npos) break;
  }
  return base::Fail(base::Sprintf("ssh server: sshd exited; log:\n%s", last_log));
}

// Members are destroyed in reverse order of declaration, and sshd_ is declared before dir_, so the
// default destructor would remove the folder under a running server. On a moved-from object both
// pointers are null and the resets do nothing.
SshServer::~SshServer() {
  // The Child kills and reaps sshd; it must go before the folder it uses.
  sshd_.reset();
  dir_.reset();
}

std::filesystem::path SshServer::key(std::string_view tunnel_user) const {
  // The map's std::less<> comparator allows a lookup by string_view without building a string.
  auto it = keys_.find(tunnel_user);
  return it == keys_.end() ? std::filesystem::path() : it->second;
}

// IdentitiesOnly keeps ssh from offering keys held by an agent: the accepted key decides the
// tunnel user, so another key could give a commit the wrong author or none of the expected access.
std::string SshServer::SvnSshCommand(std::string_view tunnel_user) const {
  std::filesystem::path k = key(tunnel_user);
  if (k.empty()) return {};
  // -F /dev/null keeps the user's own ssh configuration out of the test.
  return base::Sprintf(
      "%s -F /dev/null -i %s -o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes -o BatchMode=yes "
      "-o IdentitiesOnly=yes -p %d",
      ssh_program_, k, known_hosts(), port_);
}

// An unknown name gives "SVN_SSH=" with nothing after it, not an error.
std::string SshServer::SvnSshEnv(std::string_view tunnel_user) const { return "SVN_SSH=" + SvnSshCommand(tunnel_user); }

// Leading slashes are dropped, so "/repo/a" and "repo/a" give the same URL. The rest is inserted
// as is, so characters that need percent-encoding must arrive encoded.
std::string SshServer::Url(std::string_view rel) const {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return base::Sprintf("svn+ssh://%s@127.0.0.1/%s", login_user_, rel);
}

std::string SshServer::Log() const {
  // A moved-from server has no folder; like an unreadable log, that gives an empty string, so this
  // can be used freely in failure messages.
  if (!dir_) return {};
  return ReadAll(dir_->path() / "sshd.log").value_or("");
}

}  // namespace tavrel::svntest
