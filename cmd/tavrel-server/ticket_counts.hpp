// ticket_counts.hpp: how many control tickets of each type this server
// answered, read from the journal (every answered ticket has one entry
// there; a resend adds none), for the admin command ticket-counts and for
// tests that prove an installation sent nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::server {

// Ticket type -> answered tickets; types never answered are absent. Caller
// holds the lock, or accepts a count that a session is changing.
[[nodiscard]] base::Result<std::map<std::string, int64_t>> CountAnsweredTickets(const State& state);

// "TYPE N" lines, one per type in byte order, each ended by a line feed.
std::string FormatTicketCounts(const std::map<std::string, int64_t>& counts);

}  // namespace tavrel::server
