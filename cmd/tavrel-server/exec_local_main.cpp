// exec_local_main.cpp: tavrel-server-exec-local, a test-only stand-in for an
// SSH login to tavrel-server.
//
//   tavrel-server-exec-local STATE ACCOUNT PUBKEY_FILE [-FLAGS...] HOST COMMAND...
//
// Checks the key for the account as the server would at login, then runs the
// command (its words joined by blanks, as ssh sends them) over this process's
// own standard streams and exits with its status. Shaped like an ssh command
// line, so that SVN_SSH="tavrel-server-exec-local STATE ACCOUNT KEY" lets a
// real svn client reach the server's svnserve relay without SSH. Refused
// logins exit with 255, as ssh does.
#include <cstdio>
#include <memory>
#include <string>

#include "cmd/tavrel-server/accounts.hpp"
#include "cmd/tavrel-server/fd_streams.hpp"
#include "pkg/base/atomic_file.hpp"

int main(int argc, char** argv) {
  using namespace tavrel;
  const auto fail = [](const std::string& message, int code) {
    const std::string text = message + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return code;
  };
  if (argc < 6) return fail("usage: tavrel-server-exec-local STATE ACCOUNT PUBKEY_FILE HOST COMMAND...", 2);
  auto state = server::State::Open(argv[1]);
  if (!state) return fail(state.error().Message(), 255);
  auto key = base::ReadFileLimited(argv[3], 16 << 10, base::FileLinks::kFollow);  // named on the command line
  if (!key) return fail(key.error().Message(), 255);
  auto config = std::make_shared<const server::ServerConfig>(server::ServerConfig{.state = *state});
  const std::string account = argv[2];
  if (!server::MakeKeyCheck(config)(account, *key)) return fail("Permission denied (publickey).", 255);

  // Flags an ssh command line may carry before the host ("-q", "--") mean
  // nothing here.
  int host = 4;
  while (host < argc && argv[host][0] == '-') ++host;
  if (host + 1 >= argc) return fail("tavrel-server-exec-local: missing HOST or COMMAND", 2);
  sshserver::ExecRequest req;
  // The host is the one the client meant to reach, as a server's socket
  // would report it.
  const std::string reached = argv[host];
  req.peer = {account, *key, "local", (reached.find(':') != std::string::npos ? "[" + reached + "]" : reached) + ":22"};
  for (int i = host + 1; i < argc; ++i) req.command += (i > host + 1 ? " " : "") + std::string(argv[i]);
  server::FdStreams io(0, 1, 2);
  return server::MakeExecHandler(config)(base::Context::Background(), req, io);
}
