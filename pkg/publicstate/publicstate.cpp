/*
 * Keeps a client's copy of a server's public share listing current by comparing SHA-256 versions
 * of canonically encoded shares. Snapshot::Request turns held items into versions, ParseResponse
 * bounds and decodes the answer, and Apply merges the answer with the held items into a new
 * Snapshot. Apply needs the very request the answer was made for, since the answer's Base is
 * compared with the digest of that request's known map. The Record specialisations fix member
 * names and order, so they shape both the wire text and the digests.
 */
#include "pkg/publicstate/publicstate.hpp"

#include <cctype>
#include <set>
#include <utility>

#include "pkg/base/digest.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/codec.hpp"
#include "pkg/reservation/v1/codec.hpp"

namespace tavrel::control::v1::codec {

// Renaming or reordering these members changes each item version, because itemVersion digests the
// encoded binding together with the item.
template <>
struct Record<publicstate::Binding> {
  using T = publicstate::Binding;
  static constexpr std::string_view kName = "Binding";
  static constexpr auto Fields() {
    return std::make_tuple(F("server_id", &T::ServerID), F("client_id", &T::ClientID), F("realm_id", &T::RealmID));
  }
};
template <>
struct Record<publicstate::Item> {
  using T = publicstate::Item;
  static constexpr std::string_view kName = "Item";
  static constexpr auto Fields() {
    return std::make_tuple(F("repo_display_name", &T::RepoDisplayName), F("share", &T::Share));
  }
};
template <>
struct Record<publicstate::Request> {
  using T = publicstate::Request;
  static constexpr std::string_view kName = "Request";
  static constexpr auto Fields() { return std::make_tuple(F("schema", &T::Schema), F("known", &T::Known, kOmitEmpty)); }
};
template <>
struct Record<publicstate::Response> {
  using T = publicstate::Response;
  static constexpr std::string_view kName = "Response";
  static constexpr auto Fields() {
    return std::make_tuple(F("schema", &T::Schema), F("binding", &T::Binding), F("base", &T::Base),
                           F("complete", &T::Complete), F("versions", &T::Versions), F("changes", &T::Changes));
  }
};

}  // namespace tavrel::control::v1::codec

namespace tavrel::publicstate {

namespace {

namespace codec = control::v1::codec;

constexpr char kInvalidRequest[] = "invalid public link state request";
constexpr char kInvalidResponse[] = "invalid public link state response";
constexpr char kBindingOrBaseMismatch[] = "public link delta binding or base mismatch";
constexpr char kContentMismatch[] = "public link delta content mismatch";
constexpr char kDuplicateChange[] = "duplicate public link change";
constexpr char kNoMatchingItem[] = "public link ACK has no matching cached item";

// Every record here encodes: texts, booleans, integers, maps and lists only.
template <class T>
codec::Value encoded(const T& rec) {
  auto v = codec::Encode(rec);
  return v ? std::move(*v) : codec::Value(nullptr);
}

std::string digestOf(const codec::Value& v) { return base::Sha256Hex(reservation::v1::codec::Canonical(v)); }

// The cast matters where char is signed: isxdigit is undefined for negative values other than EOF.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class T>
base::Status decodeInto(std::string_view bytes, size_t limit, T& out) {
  if (bytes.size() > limit) return base::Fail("public link state size limit");
  auto first = TAVREL_TRY(codec::DecodeFirst(bytes));
  // Decoding goes into a local record, so out keeps its old value on any failure, trailing data
  // included.
  T rec{};
  TAVREL_TRY(codec::DecodeObject(first.value, rec, std::string(codec::Record<T>::kName)));
  // DecodeFirst reports where the first value ended. After that point a newline passes, while a
  // second document such as {} is refused at its brace.
  for (char c : bytes.substr(first.end)) {
    if (!isSpace(c)) return base::Fail("trailing public link state data");
  }
  out = std::move(rec);
  return base::Ok();
}

}  // namespace

std::string digest(const Versions& versions) {
  auto v = codec::EncodeMember(versions, codec::kNone);
  return digestOf(v ? *v : codec::Value::object());
}

std::string itemVersion(const Binding& binding, const Item& item) {
  codec::Value v = codec::Value::object();
  // With the binding inside the digest, the same item has another version for another client or
  // realm.
  v["Binding"] = encoded(binding);
  v["Item"] = encoded(item);
  return digestOf(v);
}

std::string requestBase(const Request& request) { return digest(request.Known); }

bool validID(std::string_view id) {
  auto u = base::Uuid::Parse(id);
  // Printing the parsed value and comparing it with the input refuses any spelling but the
  // canonical one, even if Parse accepts it.
  return u && u->String() == id;
}

bool validVersions(const Versions& versions) {
  if (versions.size() > kMaxEntries) return false;
  for (const auto& [id, version] : versions) {
    if (!validID(id) || version.size() != 64) return false;
    for (char c : version) {
      if (!isHex(c)) return false;
    }
  }
  return true;
}

base::Status decode(std::string_view bytes, size_t limit, Request& out) { return decodeInto(bytes, limit, out); }
base::Status decode(std::string_view bytes, size_t limit, Response& out) { return decodeInto(bytes, limit, out); }

base::Status Request::Validate() const {
  if (Schema != kSchema || !validVersions(Known)) return base::Fail(kInvalidRequest);
  return base::Ok();
}

std::string Encode(const Request& request) { return base::json::Encode(encoded(request)); }
std::string Encode(const Response& response) { return base::json::Encode(encoded(response)); }

base::Result<Response> ParseResponse(std::string_view bytes) {
  Response r;
  TAVREL_TRY(decode(bytes, kMaxResponseBytes, r));
  // The presence test on Versions must come before the dereference. Changes are only counted here;
  // Apply checks their content.
  if (r.Schema != kSchema || !r.Complete || !r.Versions || !validVersions(*r.Versions) ||
      r.Changes.size() > kMaxEntries || r.Binding.ServerID.empty() || !validID(r.Binding.ClientID) ||
      !validID(r.Binding.RealmID)) {
    return base::Fail(kInvalidResponse);
  }
  return r;
}

Request Snapshot::Request() const {
  publicstate::Request r;
  r.Schema = std::string(kSchema);
  for (const auto& [id, item] : Items) r.Known[id] = itemVersion(Binding, item);
  return r;
}

base::Result<Snapshot> Snapshot::Apply(const publicstate::Request& request, const Response& response,
                                       const publicstate::Binding& expected) const {
  if (!request.Validate()) return base::Fail(kInvalidRequest);
  if (response.Schema != kSchema || !response.Complete || response.Binding != expected ||
      response.Base != requestBase(request) || !response.Versions || !validVersions(*response.Versions) ||
      response.Changes.size() > kMaxEntries) {
    return base::Fail(kBindingOrBaseMismatch);
  }
  const Versions& current = *response.Versions;

  // The pointers refer into response.Changes, which outlives this map, so items are copied only
  // once, into next.
  std::map<std::string, const Item*> changes;
  for (const Item& change : response.Changes) {
    const std::string& id = change.Share.ChannelID;
    // Even an identical repeat is refused, and before its content is looked at.
    if (!changes.emplace(id, &change).second) return base::Fail(kDuplicateChange);
    auto listed = current.find(id);
    // The comparison is exact and itemVersion gives lower-case hex, so an upper-case version
    // passes validVersions but fails here.
    if (!validID(change.Share.RepoID) || listed == current.end() || itemVersion(expected, change) != listed->second) {
      return base::Fail(kContentMismatch);
    }
  }

  Snapshot next;
  next.Binding = expected;
  // Walking the server's versions, not the held items, is what drops shares the server no longer
  // lists.
  for (const auto& [id, version] : current) {
    if (auto change = changes.find(id); change != changes.end()) {
      next.Items.emplace(id, *change->second);
      continue;
    }
    auto held = Items.find(id);
    auto known = request.Known.find(id);
    // A held item is reused only if it was verified under the same binding, the request listed it
    // with this version, and it still digests to it. The end() tests guard the dereferences after
    // them.
    if (held == Items.end() || Binding != expected || known == request.Known.end() || known->second != version ||
        itemVersion(expected, held->second) != version) {
      return base::Fail(kNoMatchingItem);
    }
    next.Items.emplace(id, held->second);
  }
  return next;
}

}  // namespace tavrel::publicstate
