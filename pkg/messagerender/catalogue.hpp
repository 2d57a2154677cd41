// catalogue.hpp: the daemon's domain messages of one locale, with its English
// pack as fallback, and the wording of coded errors with them: template
// choice, typed parameters, hint texts and byte counts.
//
// The daemon never sends sentences for its errors, only a code, a message
// key, a hint code and named parameters; this is where they become text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/contract/v1/records.hpp"

namespace tavrel::messagerender {

// Parameter name -> the raw text the daemon sent for it.
using Details = std::map<std::string, std::string, std::less<>>;

// Presence of Plural or Variants, even empty, decides which template is
// used, so both are optional rather than merely empty.
struct Message {
  std::string Text;
  std::optional<std::map<std::string, std::string, std::less<>>> Plural;  // only "other" is used
  std::optional<std::vector<std::string>> Variants;                       // tried in order
  bool operator==(const Message&) const = default;
};

// A declared parameter of a message key; Kind is the error catalogue's
// parameter kind ("bytes", "number", "timestamp", "diagnostic", or one shown
// as it is).
struct Param {
  std::string Name;
  std::string Kind;
  bool operator==(const Param&) const = default;
};

// Published catalogues are shared between threads and never changed.
struct Catalogue {
  std::string Locale;
  std::string FallbackLocale;
  std::string CatalogID;  // identity of the daemon's whole catalogue set
  std::map<std::string, Message, std::less<>> Messages;
  std::map<std::string, Message, std::less<>> Fallback;  // consulted for keys Messages lacks
  std::map<std::string, std::vector<Param>, std::less<>> Params;

  // The text of a coded error. A key found in neither map, or a message
  // without a usable template, gives the catalogue's "catalog.unknown_message"
  // with {code} and {key} filled in, else "[code key]". Placeholders without
  // a usable value stay as written. Empty only when the catalogue holds no
  // message at all. details may be null.
  std::string Render(std::string_view code, std::string_view key, const Details* details) const;
  // The text of a hint code (see HintKey); empty when there is none.
  std::string Hint(std::string_view hint_code) const;
  // Holds at least one primary or fallback message.
  bool Ready() const { return !Messages.empty() || !Fallback.empty(); }
};

// The catalogue an answer of "messages.catalog" describes; an empty answer
// gives an empty catalogue.
Catalogue FromResult(const contract::v1::MessagesCatalogResult& result);

// The catalogue key of a hint code (trimmed): "hint.retry_local",
// "hint.retry_backoff", "hint.admin_only", "hint.require_action"; empty for
// any other code, "NONE" included.
std::string_view HintKey(std::string_view hint_code);

// "512 B" below 1024 (negative counts too), else one decimal and a binary
// unit: "1.5 KiB", "1024.0 KiB" for 1,048,575, "1.0 MiB".
std::string FormatBytes(int64_t bytes);

// "[code key]", "[code]" or "[key]" for whichever is not empty; empty when
// neither is. What an error shows while no catalogue is current.
std::string DiagnosticMessage(std::string_view code, std::string_view key);

}  // namespace tavrel::messagerender
