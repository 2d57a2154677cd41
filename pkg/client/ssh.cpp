// ssh.cpp: the tunnel program setting, the SSH command line and the
// Subversion environment rule.
#include "pkg/client/ssh.hpp"

#include <cctype>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/op_support.hpp"

// POSIX leaves the declaration of this variable to the program; CurrentEnvironment walks it.
extern char** environ;

namespace tavrel::client {
namespace {

// Guards g_tunnel_program: the setter locks it exclusively, while readers share it and leave with
// a copy, so no reference outlives the lock.
std::shared_mutex g_tunnel_mu;
std::string g_tunnel_program;

bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Splits "host:port", "[v6]:port": the host part, or nothing when the value
// is not of that form (a bare host, a bare IPv6 address).
std::optional<std::string_view> SplitHostPort(std::string_view v) {
  // The last colon is the candidate separator. For "[::1]:9999" it leaves "[::1]", whose closing
  // bracket is the final character, so "::1" is returned.
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = v.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // In "[fe80::1]" the last colon lies inside the brackets, leaving "[fe80:" with no closing
    // bracket. Nothing is returned, and the caller strips the brackets itself.
    if (close != host.size() - 1) return std::nullopt;
    return host.substr(1, close - 1);
  }
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // "too many colons"
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

base::Status UseSSHTunnelProgram(std::string_view program) {
  // Blanks are allowed because BuildSSHCommand wraps this path in double quotes, which is also why
  // a quote inside it is refused. The explicit length 4 keeps the NUL in the set; a plain literal
  // would end before it.
  if (program.empty() || program.front() != '/' || HasAny(program, std::string_view("\"\r\n\0", 4))) {
    return base::Fail(base::Errorf("ssh tunnel program must be an absolute path without quotes: %q", program));
  }
  std::unique_lock lock(g_tunnel_mu);
  g_tunnel_program = std::string(program);
  return base::Ok();
}

std::string CurrentSSHTunnelProgram() {
  std::shared_lock lock(g_tunnel_mu);
  return g_tunnel_program;
}

std::string BuildSSHCommand(std::string_view identity_file, std::string_view known_hosts, int port,
                            std::optional<std::string_view> host_in) {
  // Both file paths go into the line without quotes, so a blank in one would split it into two
  // arguments.
  auto usable_file = [](std::string_view p) { return !p.empty() && p.front() == '/' && !HasAny(p, " \t\r\n"); };
  if (!usable_file(identity_file) || !usable_file(known_hosts)) return "";
  if (port < 0 || port > 65535) return "";
  const std::string identity = Slashes(identity_file);
  const std::string known = Slashes(known_hosts);
  std::optional<std::string> host;
  if (host_in) {
    std::string_view h = base::TrimSpace(*host_in);
    if (!h.empty()) {
      // A port written in the host is dropped and the port argument alone counts: "srv:9999" with
      // port 2222 gives host "srv" and alias "[srv]:2222".
      if (auto split = SplitHostPort(h)) h = *split;
      while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
      while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
      // A host such as "[]" is empty only now and refuses the whole line, whereas a blank host was
      // skipped above and counts as no host.
      if (h.empty() || HasAny(h, std::string_view(" \t\r\n\0", 5))) return "";
      host = std::string(h);
    }
  }
  std::string alias;
  // Known-hosts files list a server on a non-default port as "[host]:port", so the alias must take
  // that form to match; port 0 or 22 uses the bare host.
  if (host) alias = (port > 0 && port != 22) ? base::Sprintf("[%s]:%d", *host, port) : *host;

  std::vector<std::string> w;
  // One copy serves both the test and the use, so a change from another thread cannot mix the two
  // forms of the line.
  const std::string program = CurrentSSHTunnelProgram();
  if (!program.empty()) {
    w = {"\"" + Slashes(program) + "\"",
         "ssh-exec",
         "-i",
         identity,
         "-known-hosts",
         known,
         "-alive",
         "15",
         "-alive-max",
         "3"};
    if (port > 0) w.insert(w.end(), {"-p", std::to_string(port)});
    if (host) w.insert(w.end(), {"-host-name", *host, "-host-key-alias", alias});
  } else {
    // With -F /dev/null ssh reads neither the user's nor the system's configuration, so only the
    // options given here apply.
    w = {"ssh", "-F", "/dev/null", "-T"};
    for (std::string opt : {std::string("BatchMode=yes"), std::string("IdentitiesOnly=yes"),
                            std::string("IdentityAgent=none"), std::string("PasswordAuthentication=no"),
                            std::string("KbdInteractiveAuthentication=no"), std::string("StrictHostKeyChecking=yes"),
                            "UserKnownHostsFile=" + known, std::string("HostKeyAlgorithms=ssh-ed25519")}) {
      w.insert(w.end(), {"-o", opt});
    }
    // Three unanswered probes 15 seconds apart end a dead connection after about 45 seconds, the
    // same figures the tunnel program gets.
    w.insert(w.end(), {"-i", identity, "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"});
    if (port > 0) w.insert(w.end(), {"-p", std::to_string(port)});
    if (host) w.insert(w.end(), {"-o", "HostName=" + *host, "-o", "HostKeyAlias=" + alias});
  }
  std::string line;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i > 0) line += ' ';
    line += w[i];
  }
  return line;
}

std::vector<std::string> SvnProcessEnvironment(std::vector<std::string> env, std::string_view ssh_command) {
  // Old entries go first so that each name written below occurs once. With an empty ssh_command an
  // inherited SVN_SSH stays in force.
  std::erase_if(env, [&](const std::string& e) {
    return detail::EnvNameIs(e, "LC_ALL") || (!ssh_command.empty() && detail::EnvNameIs(e, "SVN_SSH"));
  });
  // C.UTF-8 rather than C: with C, libsvn refuses every non-ASCII file name.
  env.emplace_back("LC_ALL=C.UTF-8");
  if (!ssh_command.empty()) env.push_back("SVN_SSH=" + std::string(ssh_command));
  return env;
}

base::Result<std::vector<std::string>> PinnedSSHEnvironment(std::vector<std::string> parent,
                                                            std::string_view identity_file,
                                                            std::string_view known_hosts, int port,
                                                            std::optional<std::string_view> host) {
  std::string cmd = BuildSSHCommand(identity_file, known_hosts, port, host);
  // This check must come before the call below, which would take an empty command as leave to keep
  // the parent's SVN_SSH.
  if (cmd.empty()) return base::Fail("SVN SSH transport requires a valid identity and pinned known_hosts profile");
  return SvnProcessEnvironment(std::move(parent), cmd);
}

bool IsSvnSSHURL(std::string_view s) {
  constexpr std::string_view kScheme = "svn+ssh://";
  if (s.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative char values. The scheme
    // constant must stay in lower case, as only the input is folded.
    if (std::tolower(static_cast<unsigned char>(s[i])) != kScheme[i]) return false;
  }
  return true;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  // Copies each entry up to the terminating null pointer, so a later setenv does not alter the
  // result.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tavrel::client
