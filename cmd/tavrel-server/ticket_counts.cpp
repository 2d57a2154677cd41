/*
 * Tallies the journal by ticket type: each file name is split into its two identifiers, the entry
 * is read back through State, and its Type is counted in an ordered map that is later printed one
 * line per type.
 */
#include "cmd/tavrel-server/ticket_counts.hpp"

#include <filesystem>
#include <system_error>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

base::Result<std::map<std::string, int64_t>> CountAnsweredTickets(const State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = state.dir() / "journal";
  std::map<std::string, int64_t> counts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // "<operation id>_<request id>.json", a settlement "..._settle.json".
    const std::string name = entry.path().filename().string();
    // Two 36-character UUIDs and the underscore between them make 73 characters, so the suffix
    // starts at index 73 and the second identifier at index 37.
    constexpr size_t kPair = 36 + 1 + 36;
    if (name.size() < kPair || name[36] != '_') continue;
    const std::string rest = name.substr(kPair);
    std::string_view type;
    if (rest == "_settle.json") {
      type = control::v1::kSettlePassportAcquisition;
    } else if (rest != ".json") {
      continue;
    }
    const auto rec = TAVREL_TRY(state.ReadJournal(name.substr(0, 36), name.substr(37, 36), type));
    if (rec) counts[rec->Type]++;
  }
  // A folder that cannot be opened gives a loop of zero rounds, so without this check it would
  // pass for an empty journal.
  if (ec) return base::Fail(base::ErrnoError("list", dir.string(), ec.value()));
  return counts;
}

std::string FormatTicketCounts(const std::map<std::string, int64_t>& counts) {
  std::string out;
  for (const auto& [type, n] : counts) out += base::Sprintf("%s %d\n", type, n);
  return out;
}

}  // namespace tavrel::server
