// json_events.hpp: decoding a large JSON text as a stream of parse events.
//
// A document of many records (a manifest of every file of a tree) decoded as
// one Value costs several times its own size at once. DecodeEvents reads it
// as Decode does (the same size cap, grammar and nesting checks, trailing
// data, replacement of invalid UTF-8 and unpaired surrogates) but hands each
// value to a handler as it is read, so that the caller keeps only what it
// needs.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::base::json {

// The handler of DecodeEvents: nlohmann-json's event interface. Its
// parse_error is never called (DecodeEvents reports syntax errors itself);
// any other event that returns false stops the decode.
using EventHandler = nlohmann::json_sax<Value>;

// Decodes exactly one JSON value of bytes into events of h. Errors as Decode
// (opts.reject_duplicate_keys is not applied: the handler sees every member).
// True when the whole value was read, false when the handler stopped it.
[[nodiscard]] Result<bool> DecodeEvents(std::string_view bytes, const DecodeOptions& opts, EventHandler& h);

// A member of a document's top-level object whose array is handed over one
// element at a time (a receipt with one record per file of a tree).
struct StreamedMember {
  std::string_view name;
  // Called where the member's value begins; again when the object names the
  // member twice, whose last value counts, so the caller starts over.
  std::function<void()> start;
  // Each element of the member's value when that is an array, whole, in
  // order, as soon as it is read.
  std::function<void(Value&&)> element;
  // When set, offered each element's source text before it is decoded: true
  // when it took the element as written (which element then never sees).
  // It is offered only texts whose grammar the whole document's check has
  // passed and that hold only valid UTF-8, so a reader of one exact form
  // needs to check no more than that form; anything else it leaves to
  // element. With it, the elements are handed over once the rest of the
  // document has been decoded, after start.
  std::function<bool(std::string_view)> raw;
};

// Decode, except that the elements of the array that is member.name of the
// top-level object go to member.element as they are read and are not kept:
// the value returned holds an empty array there. Errors as Decode's; after
// one the caller drops what the handler was given.
[[nodiscard]] Result<Value> DecodeStreaming(std::string_view bytes, const DecodeOptions& opts,
                                            const StreamedMember& member);

}  // namespace tavrel::base::json
