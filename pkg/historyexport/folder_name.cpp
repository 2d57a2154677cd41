// folder_name.cpp: the name of an export's result folder.
#include <chrono>

#include "pkg/base/format.hpp"
#include "pkg/historyexport/plan.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::historyexport {

// Builds a folder name from a display name, the moment in its own zone and the revision. The
// display name is made portable in steps whose order matters: refused characters are replaced, the
// end is trimmed, an empty rest becomes "export", and the device-name test sees the result.
base::Result<std::string> FolderName(std::string_view display_name, const std::optional<base::ZonedTime>& moment,
                                     int64_t revision) {
  if (revision < 0 || !moment) return base::Fail("history export: folder name needs a moment and a revision");
  std::string name;
  name.reserve(display_name.size());
  for (char ch : display_name) {
    // Where char is signed, bytes from 0x80 up would compare as below 0x20; the cast lets the
    // letters of multi-byte UTF-8 through unchanged.
    const unsigned char b = static_cast<unsigned char>(ch);
    const bool refused = b < 0x20 || b == 0x7f || std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos;
    name += refused ? '_' : ch;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // Trimming can use up the whole name, as it does for "...", so the fallback comes after it.
  if (name.empty()) name = "export";
  if (portablepath::IsReservedDeviceName(name)) name.insert(0, "_");

  using namespace std::chrono;
  // Adding the offset first makes the calendar fields local ones; floor then drops the fraction
  // towards the earlier second, also before 1970.
  const auto local = floor<seconds>(moment->time + seconds(moment->offset_seconds));
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  return base::Sprintf("%s_%04d-%02d-%02d_%02d-%02d-%02d_r%d", name, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), revision);
}

}  // namespace tavrel::historyexport
