// url.hpp: the strict splitter of URLs.
//
// Splits "scheme://userinfo@host:port/path?query#fragment" into its parts
// without any normalisation beyond lower-casing the scheme and decoding
// percent escapes in the user name and password. Callers refuse what they do
// not want by looking at the parts (the configuration rules, the reading of
// helper receipts).
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::base {

struct URLParts {
  std::string scheme;          // lower case
  bool has_authority = false;  // "//" after the scheme
  bool has_user = false;       // an "@" in the authority
  std::string user;            // decoded
  bool has_password = false;   // a ":" in the user information
  std::string password;        // decoded
  std::string host;            // without the brackets of an IPv6 literal
  bool has_port = false;       // a ":" after the host, even with no digits
  std::string port;            // digits only
  std::string path;            // as written, starting with "/" when present
  bool has_query = false;      // a "?" was present
  std::string query;
  bool has_fragment = false;  // a "#" was present
  std::string fragment;
};

// Splits an absolute URL. The user information is everything up to the last
// "@" of the authority, so an "@" in the path never counts. Refuses control
// characters, a missing or malformed scheme, an invalid user information or
// host character, a bad percent escape, an unclosed IPv6 bracket and a port
// that is not all digits.
Result<URLParts> SplitURL(std::string_view url);

}  // namespace tavrel::base
