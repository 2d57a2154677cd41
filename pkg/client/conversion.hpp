// conversion.hpp: what an in-place conversion needs of Subversion: the root identity, the full inventory and a bound empty checkout.
//
// Before an ordinary working copy is converted into an anchor, the caller
// reads its identity and every object with its state, refuses what cannot
// be converted (CheckFullClean), and may check out an empty working copy at
// a given revision into a folder it prepared. All of it needs the helper;
// the operations are members of Client (client.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::client {

// The identity of a working copy or URL to be converted.
struct ConversionRootInfo {
  std::string URL;   // not empty
  std::string UUID;  // the repository UUID
  int64_t Revision = 0;
  friend bool operator==(const ConversionRootInfo&, const ConversionRootInfo&) = default;
};

// One object of a working copy. JSON keys: path, item, props, kind, depth,
// revision (null when absent), versioned, copied, switched, file_external,
// wc_locked, conflicted.
struct ConversionInventoryEntry {
  std::string Path;  // "/" separators; "." is the root
  std::string Item;  // "normal", "unversioned", "ignored", ...
  std::string Props;
  std::string Kind;  // "dir", "file", ...
  std::string Depth;
  std::optional<int64_t> Revision;  // none for unversioned objects
  bool Versioned = false;
  bool Copied = false;
  bool Switched = false;
  bool FileExternal = false;
  bool WCLocked = false;
  bool Conflicted = false;
  friend bool operator==(const ConversionInventoryEntry&, const ConversionInventoryEntry&) = default;
};

// Every object of a working copy, in receipt order. JSON key: entries.
struct ConversionInventory {
  std::vector<ConversionInventoryEntry> Entries;

  // Refuses an inventory that cannot be converted, checking the entries in
  // order: "conversion inventory has an invalid path"; "working copy has
  // unsupported conversion state: %s" (conflicted, copied, switched, file
  // external, write-locked); "working copy is not ready for conversion: %s"
  // (a versioned entry not normal, with modified properties, without a
  // revision, of another kind, or a folder not at depth infinity);
  // "conversion inventory has an unsupported local object: %s" (an
  // unversioned root, or an unversioned object neither ignored nor
  // unversioned); "conversion inventory is missing its versioned directory
  // root".
  [[nodiscard]] base::Status CheckFullClean() const;

  friend bool operator==(const ConversionInventory&, const ConversionInventory&) = default;
};

void to_json(base::json::Value& j, const ConversionInventoryEntry& e);
void from_json(const base::json::Value& j, ConversionInventoryEntry& e);
void to_json(base::json::Value& j, const ConversionInventory& inv);
void from_json(const base::json::Value& j, ConversionInventory& inv);

// The inventory path rule: "." or a non-empty path free of "\", ":", NUL, CR
// and LF, not starting with "/", not ".." nor below "../", and equal to its
// lexical clean form.
bool IsInventoryPath(std::string_view p);

// Decodes a status receipt of the conversion inventory. Every malformed
// receipt gives the one error "native SVN returned an incomplete conversion
// inventory".
[[nodiscard]] base::Result<ConversionInventory> ParseConversionInventory(const base::json::Value& receipt);

}  // namespace tavrel::client
