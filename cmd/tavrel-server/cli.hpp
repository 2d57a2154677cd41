// cli.hpp: the command line of tavrel-server.
//
//   tavrel-server init STATE [SETTINGS]           new state folder; prints the host key
//   tavrel-server configure STATE [SETTINGS]      changes the enrolment settings
//   tavrel-server invite STATE --server-id ID --address ADDRESS [--email ADDRESS]
//                                                 prints a single-use "tavrel-invite:v1:" text
//   tavrel-server known-host STATE HOST PORT      the known-hosts line of the host key
//   tavrel-server add-client STATE CLIENT_ID PUBKEY_FILE
//   tavrel-server create-repo STATE NAME [CLIENT_ID]
//                                                 prints the repository identifier; the
//                                                 client, when given, owns it (read-write);
//                                                 else nobody uses it until granted
//   tavrel-server grant STATE CLIENT_ID REPO [r|rw]
//                                                 lets the client use the repository
//                                                 (identifier or name; default rw) and
//                                                 publishes the client's view
//   tavrel-server assign-path STATE REPO PATH REALM_ID
//                                                 the realm owns the file PATH of the
//                                                 repository (identifier or name) in
//                                                 reservation answers; again: moves it
//   tavrel-server unassign-path STATE REPO PATH   drops that assignment
//                                                 (path_assignments.hpp)
//   tavrel-server editing-policy STATE REPO lock_required|none
//                                                 how the repository's clients edit it;
//                                                 publishes their views
//   tavrel-server delete-repo STATE REPO          deletes the repository for every client,
//                                                 keeping it aside until its retention
//                                                 ends (repo_admin.hpp)
//   tavrel-server alert STATE REALM_ID KEY info|warning|error active|resolved TEXT
//                                                 raises the realm's incident KEY, or
//                                                 changes it (a new version); "resolved"
//                                                 clears it. Prints the incident's
//                                                 identifier, its version and the
//                                                 generation committed (0: no change)
//                                                 (alerts.hpp)
//   tavrel-server serve STATE --listen HOST:PORT [--port-file FILE]
//
// SETTINGS: --bootstrap-public-key FILE (the key the onboarding account
// accepts) and --mail-command COMMAND (the one-time code's message goes to its
// standard input, "sendmail -t" style; without one, messages are files in
// the state's outbox folder). configure also takes --server-id ID and
// --reservation-compat LEVEL, what "tavrel reservation-v1" answers with
// (reservation_worker.hpp; an empty LEVEL is the current behaviour), and
// --control-fault TYPES, ticket types separated by commas whose change
// stops right after its answer is journalled, the session ending without
// the answer, so a test can resend the ticket to finish it (an empty TYPES
// clears them; an unknown type: "ticket type %q is unknown"), and, for
// tests only, --passport-clock-offset SECONDS, moving the clock by which the
// server judges edit passports (passport_tickets.hpp; empty or 0 clears it;
// not a number: "passport clock offset %q is not a number of seconds").
// configure takes too what the reservation command answers for storage,
// --storage-write REPO=blocked|available|measured and --storage-capacity
// TOTAL:AVAILABLE|measured ("measured" returns to the measurement), and, for
// tests only, --reservation-pause FILE, which holds each answer while FILE
// exists (reservation_worker.hpp; an empty FILE turns it off), and
// --whale-fault LIST, the test faults of "tavrel whale-v1" (whale.hpp; an
// empty LIST clears them; an unknown name: "whale fault %q is unknown").
// configure also sets what the onboarding account takes, --onboard-limits
// NAME=VALUE,... (onboard_limits.hpp; an empty VALUE returns NAME to its
// default, an empty list all of them), and, for tests only,
// --onboard-clock-offset SECONDS, moving the clock by which the server
// judges onboarding rates and enrolment lifetimes (as the passport one).
//
// A hidden command, passport-pre-lock, is what the repositories' pre-lock
// hooks run (passport_tickets.hpp).
//
// serve listens on a loopback or private address only and runs until SIGTERM
// or SIGINT; --port-file receives the bound port (for a listen port of 0).
// It first makes svnserve's rules again from the registry, so a change that
// an interrupted command wrote to the registry alone is enforced too, and
// writes the pre-lock hook of every registered repository.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::server {

// The OpenSSH known-hosts line of key for host and port: "host key" for port
// 22, "[host]:port key" otherwise. Errors: "host %q is invalid", "port %d is
// invalid".
[[nodiscard]] base::Result<std::string> KnownHostsLine(std::string_view host, int port, std::string_view key);

struct ListenAddress {
  std::string host;
  int port = 0;
};
// "127.0.0.1:PORT" or "[::1]:PORT" whose host is a loopback or private
// address literal. Errors: "listen address %q is invalid", "listen address
// %q is not a loopback or private address".
[[nodiscard]] base::Result<ListenAddress> ParseListenAddress(std::string_view text);

// Runs one command line (argv without the program name). out and err take
// what the command prints. wait_for_stop blocks serve until it should stop.
// Returns the exit status: 0, 1 for a failed command, 2 for a usage error.
int RunCommandLine(const std::vector<std::string>& args, const std::function<void(std::string_view)>& out,
                   const std::function<void(std::string_view)>& err, const std::function<void()>& wait_for_stop);

}  // namespace tavrel::server
