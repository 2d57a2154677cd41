// publicstate.hpp: the differential exchange of a server's public-share
// listing ("tavrel.public-links-state/v1").
//
// The client sends the version of every share it holds; the server answers
// with the versions of all current shares and the full content of those the
// client lacks or holds in another version. Every kept or taken share is
// checked against its version, so a client ends with exactly the server's
// list or a refusal. The digest functions are shared with the user's server,
// which must compute the same versions byte for byte.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/control/v1/records.hpp"

namespace tavrel::publicstate {

inline constexpr std::string_view kSchema = "tavrel.public-links-state/v1";
// The largest response document.
inline constexpr size_t kMaxResponseBytes = 33554432;
// The most known versions, current versions and changes of one exchange.
inline constexpr size_t kMaxEntries = 4096;

// Channel identifier to version (64 hexadecimal digits).
using Versions = std::map<std::string, std::string>;

// Whose listing a state belongs to.
struct Binding {
  std::string ServerID;  // "server_id", non-empty
  std::string ClientID;  // "client_id", canonical identifier
  std::string RealmID;   // "realm_id", canonical identifier
  bool empty() const { return ServerID.empty() && ClientID.empty() && RealmID.empty(); }
  friend bool operator==(const Binding&, const Binding&) = default;
};

// One public share as listed; the share's channel identifier is its key.
struct Item {
  std::string RepoDisplayName;            // "repo_display_name"
  control::v1::PublicShareSummary Share;  // "share"
};

// What the client sends.
struct Request {
  std::string Schema;  // "schema"
  Versions Known;      // "known", left out when empty
  // The schema and validVersions of the known map: "invalid public link
  // state request".
  [[nodiscard]] base::Status Validate() const;
};

// What the server answers.
struct Response {
  std::string Schema;                             // "schema"
  publicstate::Binding Binding;                   // "binding"
  std::string Base;                               // "base": requestBase of the request answered
  bool Complete = false;                          // "complete", must be true
  std::optional<publicstate::Versions> Versions;  // "versions", must be present
  std::vector<Item> Changes;                      // "changes"
};

// The verified state a client holds for one server; never serialised.
struct Snapshot {
  // Empty in all fields for a client that holds nothing.
  publicstate::Binding Binding;
  std::map<std::string, Item> Items;

  // The request for this snapshot: every item's version under the
  // snapshot's own binding; no "known" member when it holds nothing.
  publicstate::Request Request() const;

  // The next snapshot once the response to request has been checked against
  // it and against the expected binding; the receiver is not changed.
  // Errors, first failure: "invalid public link state request", "public
  // link delta binding or base mismatch", "duplicate public link change",
  // "public link delta content mismatch", "public link ACK has no matching
  // cached item".
  [[nodiscard]] base::Result<Snapshot> Apply(const publicstate::Request& request, const Response& response,
                                             const publicstate::Binding& expected) const;
};

// The response of raw bytes: decode with the 32 MiB limit, then the schema,
// "complete" true, "versions" present and valid, at most 4096 changes, a
// non-empty server identifier and canonical client and realm identifiers;
// otherwise "invalid public link state response". Decoding failures are
// returned as decode gives them.
[[nodiscard]] base::Result<Response> ParseResponse(std::string_view bytes);

// The compact wire form of a request and of a response.
std::string Encode(const Request& request);
std::string Encode(const Response& response);

// ---- the digest rules and checks, shared with the user's server ----

// SHA-256, 64 lower-case hex digits, of a record's fixed compact encoding:
// no white space, members in their declared order, map members sorted by
// key, the escapes of the shared encoder (<, > and & as \u003c, \u003e and
// \u0026) with \b and \f short.
std::string digest(const Versions& versions);
// The version of one item under a binding: the digest of
// {"Binding":<binding>,"Item":<item>}.
std::string itemVersion(const Binding& binding, const Item& item);
// The digest of the request's known map ({} when it has none).
std::string requestBase(const Request& request);
// A UUID in its canonical lower-case 36-character form, and nothing else.
bool validID(std::string_view id);
// At most 4096 members, canonical identifiers as keys, 64 hexadecimal digits
// (either case) as values.
bool validVersions(const Versions& versions);

// Bounded strict decoding of one document: more than limit bytes is "public
// link state size limit"; a member the records do not declare, at any
// depth, fails with the decoder's "json: unknown field %q"; anything but
// white space after the value is "trailing public link state data".
[[nodiscard]] base::Status decode(std::string_view bytes, size_t limit, Request& out);
[[nodiscard]] base::Status decode(std::string_view bytes, size_t limit, Response& out);

}  // namespace tavrel::publicstate
