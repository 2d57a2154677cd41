// server_id.cpp: the server identifier rule.
#include "pkg/clientprofile/server_id.hpp"

#include "pkg/base/unicode.hpp"

namespace tavrel::clientprofile::detail {

// Accepts an identifier that is not blank and holds none of the forbidden characters.
bool ValidServerID(std::string_view id) {
  // The explicit length keeps the characters after the embedded NUL.
  static constexpr std::string_view kForbidden{"/\\\0\r\n\t ", 7};
  return !base::TrimSpace(id).empty() && id.find_first_of(kForbidden) == std::string_view::npos;
}

}  // namespace tavrel::clientprofile::detail
