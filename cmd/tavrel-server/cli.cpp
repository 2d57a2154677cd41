/*
 * Turns the words of a command line into calls on a state directory. RunCommandLine picks the
 * command, checks the number of words and the option names, opens the state, makes the call and
 * prints any result through out. Usage problems end with status 2 and failed operations with 1,
 * both reported through err. Most of the work is done by other modules; what is decided here is
 * how options, ports and addresses are read, how settings are merged under the state lock, and in
 * what order the server starts. Serve blocks in wait_for_stop and stops the server once that
 * returns.
 */
#include "cmd/tavrel-server/cli.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "cmd/tavrel-server/accounts.hpp"
#include "cmd/tavrel-server/alerts.hpp"
#include "cmd/tavrel-server/onboard.hpp"
#include "cmd/tavrel-server/passport_tickets.hpp"
#include "cmd/tavrel-server/path_assignments.hpp"
#include "cmd/tavrel-server/repo_admin.hpp"
#include "cmd/tavrel-server/reservation_worker.hpp"
#include "cmd/tavrel-server/share_model.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/ticket_counts.hpp"
#include "cmd/tavrel-server/whale.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

namespace {

// Printed after the problem on every usage error. The option names are listed again where the
// commands parse them, so a new option has to be added in both places.
constexpr std::string_view kUsage =
    "usage: tavrel-server init STATE [--bootstrap-public-key FILE] [--mail-command COMMAND]\n"
    "       tavrel-server configure STATE [--bootstrap-public-key FILE] [--mail-command COMMAND]\n"
    "                [--server-id ID] [--reservation-compat LEVEL] [--control-fault TYPES]\n"
    "                [--passport-clock-offset SECONDS] [--storage-write REPO=blocked|available|measured]\n"
    "                [--storage-capacity TOTAL:AVAILABLE|measured] [--reservation-pause FILE]\n"
    "                [--share-compat no-invitations,no-public-links] [--share-pause TYPE=FILE]\n"
    "                [--whale-fault LIST] [--onboard-limits NAME=VALUE,...] [--onboard-clock-offset SECONDS]\n"
    "         NAME: source_requests, source_window_seconds, requests, window_seconds, source_pending,\n"
    "         pending, lifetime_seconds (an empty VALUE, or LIST, returns to the defaults)\n"
    "         LIST (tests only): faults of \"tavrel whale-v1\", separated by commas (empty: none);\n"
    "         once: lost-final-answer (the next window is made durable, its final answer never\n"
    "         sent), offset-conflict (the next window refused at the true offset), fail-exit\n"
    "         (the next good answer ends with exit status 1); always: wrong-bytes (GET windows\n"
    "         send an altered first byte), slow-windows (every window paced over seconds)\n"
    "       tavrel-server invite STATE --server-id ID --address ADDRESS [--email ADDRESS]\n"
    "       tavrel-server known-host STATE HOST PORT\n"
    "       tavrel-server add-client STATE CLIENT_ID PUBKEY_FILE [REALM_ID]\n"
    "       tavrel-server create-repo STATE NAME [CLIENT_ID]\n"
    "       tavrel-server grant STATE CLIENT_ID REPO [r|rw]\n"
    "       tavrel-server assign-path STATE REPO PATH REALM_ID\n"
    "       tavrel-server unassign-path STATE REPO PATH\n"
    "       tavrel-server editing-policy STATE REPO lock_required|none\n"
    "       tavrel-server delete-repo STATE REPO\n"
    "       tavrel-server ticket-counts STATE\n"
    "       tavrel-server quarantine-add STATE CLIENT_ID FILE [--name NAME] [--verdict TEXT] [--hours N]\n"
    "       tavrel-server shelf-add STATE CHANNEL_ID FILE [--name NAME]\n"
    "       tavrel-server alert STATE REALM_ID KEY info|warning|error active|resolved TEXT\n"
    "       tavrel-server serve STATE --listen HOST:PORT [--port-file FILE]\n";

std::optional<int> ParsePort(std::string_view text) {
  // The number must fill the text, so "22x" and "22 " are refused, as is an empty text. Port 0
  // passes, which lets serve leave the choice to the system; KnownHostsLine refuses it, since
  // nobody can connect to it.
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

// Decides on the literal address alone. inet_pton resolves no names, so "localhost" matches
// neither family and gives false.
bool PrivateOrLoopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // In host byte order the first number of the address is the top byte, which the shifts below
    // rely on.
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loopback, sizeof v6) == 0 || (v6.s6_addr[0] & 0xfe) == 0xfc;
  }
  return false;
}

// Options after the fixed arguments: "--name value" pairs, each name once.
base::Result<std::map<std::string, std::string>> ParseOptions(const std::vector<std::string>& args, size_t from,
                                                              std::initializer_list<std::string_view> known) {
  std::map<std::string, std::string> opts;
  // Steps over pairs, so the word after a name is its value even when it begins with "--". The
  // caller sets from to the first word after the fixed ones: 2 after the command and STATE, 4
  // after an identifier and a file as well.
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // The name is checked before its value, so a misspelt option at the end is reported as unknown
    // and not as lacking a value.
    if (std::find(known.begin(), known.end(), name) == known.end())
      return base::Fail(base::Errorf("unknown option %s", name));
    if (i + 1 >= args.size()) return base::Fail(base::Errorf("option %s needs a value", name));
    // emplace leaves an existing entry alone and reports that, which is how a repeated name is
    // found.
    if (!opts.emplace(name, args[i + 1]).second) return base::Fail(base::Errorf("option %s is given twice", name));
  }
  return opts;
}

// A test's clock offset: whole seconds, possibly negative; an empty text
// clears it (0). Error: "<what> clock offset %q is not a number of seconds".
base::Result<int64_t> ParseClockOffset(const std::string& text, std::string_view what) {
  // from_chars leaves this untouched when it finds no number, so an empty text, which skips the
  // error below, returns 0.
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A century either way keeps every moved time within base::WallTime.
  constexpr int64_t kMaxOffset = int64_t{100} * 366 * 24 * 3600;
  // The limit is 100 * 366 * 24 * 3600 = 3162240000 seconds. It needs 64 bits, hence the int64_t
  // factor at its front.
  if (!text.empty() &&
      (ec != std::errc() || end != text.data() + text.size() || seconds > kMaxOffset || seconds < -kMaxOffset))
    return base::Fail(base::Errorf("%s clock offset %q is not a number of seconds", what, text));
  return seconds;
}

// Applies --bootstrap-public-key and --mail-command to the settings.
base::Status Configure(const State& state, std::map<std::string, std::string> opts) {
  // What the reservation command answers with (reservation_worker.hpp).
  const auto take = [&](const std::string& name) -> std::optional<std::string> {
    // Taking an option also removes it from opts, which is this function's own copy. An option
    // that was not given becomes nullopt, which is distinct from one given with an empty value.
    auto node = opts.extract(name);
    return node ? std::optional<std::string>(std::move(node.mapped())) : std::nullopt;
  };
  TAVREL_TRY(ConfigureReservation(state, {.ServerID = take("--server-id"),
                                          .Compat = take("--reservation-compat"),
                                          .StorageWrite = take("--storage-write"),
                                          .StorageCapacity = take("--storage-capacity"),
                                          .PauseFile = take("--reservation-pause")}));
  // How the share tickets answer for tests (share_model.hpp).
  TAVREL_TRY(ConfigureShares(state, {.Compat = take("--share-compat"), .Pause = take("--share-pause")}));
  // What is left belongs to the settings written below. With nothing left, the settings file is
  // neither locked nor rewritten here.
  if (opts.empty()) return base::Ok();
  std::optional<std::string> key;
  // From here to the lock the values are read and checked without holding it, so a slow or bad key
  // file does not keep other commands waiting. The key file may hold at most 16 KiB.
  if (auto it = opts.find("--bootstrap-public-key"); it != opts.end()) {
    // A file the administrator names, which may be a link.
    const std::string text = TAVREL_TRY(base::ReadFileLimited(it->second, 16 << 10, base::FileLinks::kFollow));
    key = TAVREL_TRY_WRAP(NormalizeEd25519Key(text), "bootstrap public key");
  }
  // The optional around the list separates two cases: no option keeps the stored faults, while an
  // empty list replaces them with none.
  std::optional<std::vector<std::string>> faults;
  if (auto it = opts.find("--control-fault"); it != opts.end()) {
    // Ticket types separated by commas; an empty text clears them.
    std::vector<std::string> types;
    for (std::string_view type : base::SplitAt(it->second, ",")) {
      // Skips the empty pieces, so "a,,b" gives two types and an empty text gives none.
      if (type.empty()) continue;
      const auto& known = control::v1::TicketTypes();
      if (std::find(known.begin(), known.end(), type) == known.end())
        return base::Fail(base::Errorf("ticket type %q is unknown", type));
      types.emplace_back(type);
    }
    faults = std::move(types);
  }
  std::optional<std::vector<std::string>> whale_faults;
  if (auto it = opts.find("--whale-fault"); it != opts.end()) whale_faults = TAVREL_TRY(ParseWhaleFaults(it->second));
  std::optional<int64_t> clock_offset;
  if (auto it = opts.find("--passport-clock-offset"); it != opts.end())
    clock_offset = TAVREL_TRY(ParseClockOffset(it->second, "passport"));
  std::optional<int64_t> onboard_offset;
  if (auto it = opts.find("--onboard-clock-offset"); it != opts.end())
    onboard_offset = TAVREL_TRY(ParseClockOffset(it->second, "onboard"));
  std::optional<std::vector<std::string>> mail;
  if (auto it = opts.find("--mail-command"); it != opts.end()) {
    // Words split at blanks; no shell ever sees the text. An empty text
    // returns to the outbox.
    std::vector<std::string> words;
    for (std::string_view w : base::SplitAt(it->second, " \t"))
      if (!w.empty()) words.emplace_back(w);
    mail = std::move(words);
  }
  // The settings are read, changed and written under one lock. Reading them before it could undo a
  // change that another command made in between.
  auto lock = TAVREL_TRY(state.Lock());
  Settings settings = TAVREL_TRY(state.ReadSettings());
  // Only the options that were given touch their fields; the others keep the values just read.
  if (key) settings.BootstrapPublicKey = *key;
  if (mail) settings.MailCommand = *mail;
  if (faults) settings.ControlFaults = *faults;
  if (clock_offset) settings.PassportClockOffsetSeconds = *clock_offset;
  if (whale_faults) settings.WhaleFaults = *whale_faults;
  if (onboard_offset) settings.OnboardClockOffsetSeconds = *onboard_offset;
  // Parsed this late because it changes single limits inside the stored set, so it needs the
  // settings as they are now. An error returns before the write, and the stored settings stay as
  // they were.
  if (auto it = opts.find("--onboard-limits"); it != opts.end())
    TAVREL_TRY(ApplyOnboardLimits(settings.Onboard, it->second));
  return state.WriteSettings(settings);
}

base::Status Serve(const State& state, const ListenAddress& listen, const std::string& port_file,
                   const std::function<void()>& wait_for_stop) {
  {
    // The lock covers only the preparation and is released at the end of this block. Held any
    // longer, it would last as long as the server runs and shut out every command that takes it,
    // such as alert or configure.
    auto lock = TAVREL_TRY(state.Lock());
    // The access rules are written out afresh before the first session can be accepted, so
    // svnserve does not start on rules left from an earlier run.
    TAVREL_TRY(state.WriteAccessRules());
    // Repositories made before the fence, or by another build of this
    // program, get the hook of this one.
    TAVREL_TRY(InstallPassportHooks(state));
    // Enrolments that expired while the server was away go now, with what
    // a request killed with it left.
    TAVREL_TRY(SweepEnrolments(EnrolmentStore(state), TAVREL_TRY(state.ReadSettings()), *base::Clock::Real()));
  }
  // Shared and const: the handlers may keep the configuration for as long as they need it, and
  // none of them can change it for another.
  auto config = std::make_shared<const ServerConfig>(ServerConfig{.state = state});
  sshserver::Options opts;
  opts.listen_host = listen.host;
  opts.port = listen.port;
  opts.host_key_file = state.host_key_file().string();
  // Has to come before Start, which takes the options by move together with the accounts' handlers
  // put into them here.
  ServeAccounts(opts, config);
  auto server = TAVREL_TRY_WRAP(sshserver::Server::Start(std::move(opts)), "start server");
  // Written only after the server has started, so the file's appearance tells a waiting program
  // that it can connect. The number is the server's own, which matters when port 0 was asked for.
  // The atomic write means that a reader does not see half a number.
  if (!port_file.empty()) {
    TAVREL_TRY(base::WriteFileAtomic(port_file, base::Sprintf("%d\n", server->port()), {.mode = 0600}));
  }
  // Blocks for the life of the server. The caller decides what ends it, so a test can stop the
  // server without a signal.
  wait_for_stop();
  server->Stop();
  return base::Ok();
}

}  // namespace

base::Result<std::string> KnownHostsLine(std::string_view host, int port, std::string_view key) {
  // The explicit length keeps the NUL byte in the set, where a plain literal would end at it.
  // Blanks, commas, brackets, "#" and line ends have a meaning in a known_hosts file, so a host
  // containing one could change the entry or add another.
  const bool bad = host.empty() || host.find_first_of(std::string_view(" \t\r\n,[]#\0", 10)) != std::string_view::npos;
  if (bad) return base::Fail(base::Errorf("host %q is invalid", host));
  if (port < 1 || port > 65535) return base::Fail(base::Errorf("port %d is invalid", port));
  // OpenSSH writes the default port without brackets. Host "files" gives "files KEY" on port 22
  // and "[files]:2222 KEY" on port 2222.
  if (port == 22) return base::Sprintf("%s %s", host, key);
  return base::Sprintf("[%s]:%d %s", host, port, key);
}

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto invalid = [&] { return base::Fail(base::Errorf("listen address %q is invalid", text)); };
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:2222"
  // splits into "[::1]" and "2222".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon);
  // The brackets belong to the written form only and inet_pton would not accept them, so "[::1]"
  // becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = ParsePort(text.substr(colon + 1));
  if (host.empty() || !port) return invalid();
  ListenAddress addr{std::string(host), *port};
  // Checked after the syntax, so that a well-formed public address gets its own message and not
  // the one for a malformed text.
  if (!PrivateOrLoopback(addr.host)) {
    return base::Fail(base::Errorf("listen address %q is not a loopback or private address", text));
  }
  return addr;
}

int RunCommandLine(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out,
                   const std::function<void(std::string_view)>& err, const std::function<void()>& wait_for_stop) {
  // For a command line of the wrong shape: the problem, then the whole usage text, and status 2.
  const auto usage = [&](std::string_view problem) {
    err(base::Sprintf("tavrel-server: %s\n%s", problem, kUsage));
    return 2;
  };
  // For a sound command line whose operation failed: the message alone, and status 1.
  const auto failed = [&](const base::Error& e) {
    err("tavrel-server: " + e.Message() + "\n");
    return 1;
  };
  if (args.empty()) return usage("missing command");
  const std::string& cmd = args[0];
  // Counts the words after the command, so want(3) means four entries in args.
  const auto want = [&](size_t n) { return args.size() == n + 1; };
  // What the repositories' pre-lock hooks run; not a command for people.
  if (cmd == kPreLockCommand) return RunPreLockHook(args, err);

  // Both commands take the same options and differ in two ways: init makes the state where
  // configure opens an existing one, and init prints the host's public key at the end.
  if (cmd == "init" || cmd == "configure") {
    if (args.size() < 2) return usage(cmd + " takes STATE");
    auto opts = ParseOptions(
        args, 2,
        {"--bootstrap-public-key", "--mail-command", "--server-id", "--reservation-compat", "--control-fault",
         "--passport-clock-offset", "--storage-write", "--storage-capacity", "--reservation-pause", "--share-compat",
         "--share-pause", "--whale-fault", "--onboard-limits", "--onboard-clock-offset"});
    if (!opts) return usage(opts.error().Message());
    auto state = cmd == "init" ? State::Init(args[1]) : State::Open(args[1]);
    if (!state) return failed(state.error());
    // For init this runs after the state has been made, so a bad option value fails the command
    // although the directory now exists.
    if (auto st = Configure(*state, *opts); !st) return failed(st.error());
    if (cmd == "configure") return 0;
    auto key = state->HostPublicKey();
    if (!key) return failed(key.error());
    out(*key + "\n");
    return 0;
  }
  if (cmd == "invite") {
    if (args.size() < 2) return usage("invite takes STATE --server-id ID --address ADDRESS");
    auto opts = ParseOptions(args, 2, {"--server-id", "--address", "--email"});
    if (!opts) return usage(opts.error().Message());
    // ParseOptions knows only which names are allowed, so the required ones are checked here. The
    // at calls below rely on it, as they would throw on a missing name.
    if (!opts->contains("--server-id") || !opts->contains("--address"))
      return usage("invite needs --server-id ID and --address ADDRESS");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    const auto email = opts->find("--email");
    auto text = IssueInvitation(EnrolmentStore(*state), opts->at("--server-id"), opts->at("--address"),
                                email == opts->end() ? "" : email->second);
    if (!text) return failed(text.error());
    out(*text + "\n");
    return 0;
  }
  if (cmd == "known-host") {
    if (!want(3)) return usage("known-host takes STATE HOST PORT");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    auto key = state->HostPublicKey();
    if (!key) return failed(key.error());
    // A bad port is an ordinary failure with status 1, since the number of words was right.
    const auto port = ParsePort(args[3]);
    if (!port) return failed(base::Errorf("port %q is invalid", args[3]));
    auto line = KnownHostsLine(args[2], *port, *key);
    if (!line) return failed(line.error());
    out(*line + "\n");
    return 0;
  }
  if (cmd == "add-client") {
    if (!want(3) && !want(4)) return usage("add-client takes STATE CLIENT_ID PUBKEY_FILE [REALM_ID]");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    auto key = base::ReadFileLimited(args[3], 16 << 10, base::FileLinks::kFollow);  // named by the administrator
    if (!key) return failed(key.error());
    // Without a REALM_ID an empty string is passed on, and AddClient decides what that means.
    if (auto st = state->AddClient(args[2], *key, want(4) ? args[4] : std::string()); !st) return failed(st.error());
    return 0;
  }
  if (cmd == "create-repo") {
    if (!want(2) && !want(3)) return usage("create-repo takes STATE NAME [CLIENT_ID]");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    auto rec = state->CreateRepository(args[2], want(3) ? args[3] : std::string());
    if (!rec) return failed(rec.error());
    // Prints the new repository's identifier and not its name, so that a script can pick it up.
    out(rec->RepoID + "\n");
    return 0;
  }
  if (cmd == "grant") {
    if (!want(3) && !want(4)) return usage("grant takes STATE CLIENT_ID REPO [r|rw]");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    // Leaving out the access grants reading and writing; read-only access has to be asked for with
    // "r".
    const std::string access = want(4) ? args[4] : std::string(kAccessReadWrite);
    if (auto st = state->GrantRepository(args[2], args[3], access, base::Clock::Real()->WallNow()); !st)
      return failed(st.error());
    return 0;
  }
  if (cmd == "assign-path") {
    if (!want(4)) return usage("assign-path takes STATE REPO PATH REALM_ID");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    // The arguments go through as typed. AssignPath does the checking and its message becomes the
    // answer, as with the other commands that change a repository.
    if (auto st = AssignPath(*state, args[2], args[3], args[4]); !st) return failed(st.error());
    return 0;
  }
  if (cmd == "unassign-path") {
    if (!want(3)) return usage("unassign-path takes STATE REPO PATH");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    if (auto st = UnassignPath(*state, args[2], args[3]); !st) return failed(st.error());
    return 0;
  }
  if (cmd == "editing-policy") {
    if (!want(3)) return usage("editing-policy takes STATE REPO lock_required|none");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    // The time is read here and passed in, so the function called does not depend on the real
    // clock itself.
    if (auto st = SetEditingPolicy(*state, args[2], args[3], base::Clock::Real()->WallNow()); !st)
      return failed(st.error());
    return 0;
  }
  if (cmd == "delete-repo") {
    if (!want(2)) return usage("delete-repo takes STATE REPO");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    if (auto st = DeleteHostedRepository(*state, args[2], base::Clock::Real()->WallNow()); !st)
      return failed(st.error());
    return 0;
  }
  if (cmd == "ticket-counts") {
    if (!want(1)) return usage("ticket-counts takes STATE");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    auto counts = CountAnsweredTickets(*state);
    if (!counts) return failed(counts.error());
    out(FormatTicketCounts(*counts));
    return 0;
  }
  if (cmd == "quarantine-add" || cmd == "shelf-add") {
    // An upload held back for the client's realm, or accepted onto a
    // channel's shelf, as if it had come from outside.
    if (args.size() < 4)
      return usage(cmd + " takes STATE " + (cmd == "shelf-add" ? "CHANNEL_ID" : "CLIENT_ID") + " FILE");
    const bool shelf = cmd == "shelf-add";
    // The verdict and the hours belong to quarantine alone, so shelf-add reports them as unknown
    // options.
    auto opts = shelf ? ParseOptions(args, 4, {"--name"}) : ParseOptions(args, 4, {"--name", "--verdict", "--hours"});
    if (!opts) return usage(opts.error().Message());
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    // Without --name the upload takes the last part of the path: "/tmp/in/report.pdf" becomes
    // "report.pdf".
    const std::string name =
        opts->contains("--name") ? opts->at("--name") : std::filesystem::path(args[3]).filename().string();
    const base::WallTime now = base::Clock::Real()->WallNow();
    base::Result<std::string> id = std::string();
    if (shelf) {
      id = AddShelfUpload(*state, args[2], args[3], name, now);
    } else {
      // The default stays unless --hours is given. The text must then be a number to its last
      // character, so "24h" is refused and not read as 24.
      int64_t hours = kDefaultQuarantineHours;
      if (opts->contains("--hours")) {
        const std::string& text = opts->at("--hours");
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hours);
        if (ec != std::errc() || end != text.data() + text.size())
          return failed(base::Errorf("quarantine hours %q are not a number", text));
      }
      const auto verdict = opts->find("--verdict");
      id = AddQuarantineUpload(*state, args[2], args[3], name, verdict == opts->end() ? "" : verdict->second, hours,
                               now);
    }
    if (!id) return failed(id.error());
    out(*id + "\n");
    return 0;
  }
  if (cmd == "alert") {
    if (!want(6)) return usage("alert takes STATE REALM_ID KEY info|warning|error active|resolved TEXT");
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    // The severity and the status are not checked here; RaiseAlert refuses unknown ones, which
    // ends with status 1 and not 2.
    auto raised = RaiseAlert(*state, args[2], args[3], args[4], args[5], args[6], base::Clock::Real()->WallNow());
    if (!raised) return failed(raised.error());
    // Three words on one line: identifier, version and generation. A generation of 0 says that the
    // alert was already in this form and nothing was committed.
    out(base::Sprintf("%s %d %d\n", raised->IncidentID, raised->Version, raised->Generation));
    return 0;
  }
  if (cmd == "serve") {
    if (args.size() < 2) return usage("serve takes STATE --listen HOST:PORT");
    std::string listen, port_file;
    // Has its own loop instead of ParseOptions, so a repeated option is no error here and the last
    // value counts.
    for (size_t i = 2; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage(base::Sprintf("option %s needs a value", args[i]));
      if (args[i] == "--listen") {
        listen = args[i + 1];
      } else if (args[i] == "--port-file") {
        port_file = args[i + 1];
      } else {
        return usage(base::Sprintf("unknown option %s", args[i]));
      }
    }
    if (listen.empty()) return usage("serve needs --listen HOST:PORT");
    // The address is judged before the state is opened, so a public one is refused without
    // touching the state directory.
    auto addr = ParseListenAddress(listen);
    if (!addr) return failed(addr.error());
    auto state = State::Open(args[1]);
    if (!state) return failed(state.error());
    if (auto st = Serve(*state, *addr, port_file, wait_for_stop); !st) return failed(st.error());
    return 0;
  }
  // Reached only when no command above matched, since each of their branches returns.
  return usage(base::Sprintf("unknown command %q", cmd));
}

}  // namespace tavrel::server
