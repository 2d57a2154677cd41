// tickets.hpp: notice tickets, the request files that announce something to the other users of a repository.
//
// A ticket lands in the working copy's .tavrel/tickets folder, the only part
// of .tavrel that the scanner reports, so a later publication commits it.
// The package keeps no state; one Maker serves every repository.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::tickets {

class Maker {
 public:
  virtual ~Maker() = default;
  // Writes "NOTICE-<uuid>.req" into wc/.tavrel/tickets (created with missing
  // parents, 0755) and answers its full path. The content is
  // "TYPE=NOTICE\nCLIENT=%s\nTS=%s\nID=%s\n\n[payload]\nTITLE=%s\n%s\n" with
  // the time in UTC to the second and the title stripped of CR and LF
  // (invalid UTF-8 read as U+FFFD). The file appears whole or not at all:
  // it is written under a temporary name the scanner ignores and renamed
  // into place (mode 0644). Errors: the folder, file, write or rename error.
  [[nodiscard]] virtual base::Result<std::string> CreateNotice(const std::string& wc, const std::string& client_id,
                                                               const std::string& title, const std::string& body) = 0;
};

// The package's implementation; its times come from clock (null: the real
// clock).
std::shared_ptr<Maker> New(std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace tavrel::tickets
