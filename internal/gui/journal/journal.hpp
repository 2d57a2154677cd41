// journal.hpp: the journal the desktop program shows: one flat list of what
// happened (daemon starts and stops, space releases, publications and
// downloads, errors, lost connections, release notices, detachments),
// newest first, rebuilt from the whole view model each time.
//
// Every text has a catalogue key and a Polish default; sentences that carry
// a count are also handed over as a key and named arguments, so that the
// page can choose the plural form of its own language.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/app/view_model.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::journal {

// The caller's lookups; either may be absent.
struct Texts {
  // (key, Polish default) -> the text; an empty answer means the default.
  std::function<std::string(std::string_view key, std::string_view fallback)> Chrome;
  // An error's hint code -> its text.
  std::function<std::string(std::string_view hint_code)> Hint;
};

// A page-text key with its named arguments.
struct Message {
  std::string Key;
  std::map<std::string, std::string> Args;
  bool operator==(const Message&) const = default;
};

struct Entry {
  std::string ID;         // a kind prefix and the source's identity
  std::string Timestamp;  // the source's RFC 3339 text, unchanged
  std::string Repo;       // repository name, "Tavrel" for daemon-wide entries, empty for detachments
  std::string Summary;
  std::string Details;      // may hold several lines
  std::string Diagnostics;  // errors only: the daemon's raw details
  std::optional<Message> SummaryMessage;
  std::vector<Message> DetailsMessages;
  std::string Severity;  // the error's, "info", "notice" or empty
  bool Emphasized = false;
  std::string RelativeTime;
  std::string ExactTime;
  bool operator==(const Entry&) const = default;
};

// The entries at now: later timestamps first, equal ones by ID in byte
// order, unparsable ones last. Never fails.
std::vector<Entry> BuildAt(base::WallTime now, const Texts& texts, const app::ViewModel& view);
// BuildAt at the system clock's now.
std::vector<Entry> Build(const Texts& texts, const app::ViewModel& view);

// In local time: "przed chwilą" under a minute before now (or after it),
// "HH:MM" earlier the same day, "wczoraj" the day before, else "DD:MM HH:MM".
// Text that is no RFC 3339 time comes back unchanged.
std::string RelativeTimestamp(std::string_view timestamp, base::WallTime now, const Texts& texts);
// "DD:MM:YYYY HH:MM" in local time; text that is no RFC 3339 time comes back
// unchanged.
std::string ExactTimestamp(std::string_view timestamp);

}  // namespace tavrel::journal
