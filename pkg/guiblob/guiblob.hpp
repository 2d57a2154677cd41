// guiblob.hpp: the desktop interface state that a server keeps for a realm,
// as one versioned text document, and the limits every copy of it obeys.
#pragma once

#include <string>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::guiblob {

// Largest state document, in bytes.
inline constexpr size_t kMaxDataBytes = 32768;
// Largest JSON encoding of a whole write or state record, in bytes.
inline constexpr size_t kMaxEnvelopeBytes = 49152;

// A write of the state. JSON: {"expected": ..., "data": ...}.
struct Write {
  // Empty, or the UUID of the version the writer last saw.
  std::string Expected;
  // The state document.
  std::string Data;
};

// The state as the server keeps it. JSON: {"realm_id", "version", "data",
// "conflict"}; "conflict" is left out when false.
struct State {
  std::string RealmID;
  std::string Version;
  std::string Data;
  bool Conflict = false;
};

base::json::Value ToJSON(const Write& w);
base::json::Value ToJSON(const State& s);

// Errors, in this order: "invalid GUI blob size or encoding" (data over
// 32,768 bytes or not UTF-8), "GUI blob exceeds transport envelope" (the
// record's JSON over 49,152 bytes), "invalid GUI blob version" (expected
// neither empty nor a UUID).
[[nodiscard]] base::Status Validate(const Write& w);
// "invalid GUI blob realm" (realm_id not a UUID), "unversioned GUI blob"
// (data without a version), then the rules of a write on version and data.
[[nodiscard]] base::Status Validate(const State& s);

}  // namespace tavrel::guiblob
