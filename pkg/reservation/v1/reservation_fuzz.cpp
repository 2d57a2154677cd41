// reservation_fuzz.cpp: the answers of "tavrel reservation-v1" as a user's
// server wrote them (and the requests it reads), one JSON text a line: the
// first line is read as every message, and a batch page is then applied and
// each of its entries resolved, the later lines being the chunk answers the
// server gives while an entry is assembled. What decodes must encode to its
// canonical text and decode from it to the same text again.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace {

namespace v1 = tavrel::reservation::v1;
using tavrel::base::Context;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class R>
void Strict(std::string_view line) {
  R first{};
  if (!v1::DecodeExactlyOne(line, first)) return;
  const std::string text = v1::Encode(first);
  R again{};
  Check(static_cast<bool>(v1::DecodeExactlyOne(text, again)));
  Check(v1::Encode(again) == text);
}

void ParsedResult(std::string_view line) {
  auto r = v1::ParseResult(line);
  if (!r) return;
  const std::string text = v1::Encode(*r);
  auto again = v1::ParseResult(text);
  Check(again.has_value() && v1::Encode(*again) == text);
}

void Batch(const std::vector<std::string_view>& lines) {
  auto page = v1::ParseBatchResponse(lines[0]);
  if (!page) return;
  const std::string text = v1::Encode(*page);
  auto again = v1::ParseBatchResponse(text);
  Check(again.has_value() && v1::Encode(*again) == text);

  // The request this page answers, as the client would have sent it.
  const v1::BatchRequest req{.Schema = page->Schema, .Scope = page->Scope, .After = page->After, .Chunk = page->Chunk};
  const std::map<std::string, v1::Result> cache;
  (void)v1::ApplyBatch(req, *page, page->ServerID, page->ClientID, page->RealmID, cache);
  if (page->Chunk) return;
  for (const v1::BatchEntry& entry : *page->Entries) {
    size_t next = 1;
    const v1::BatchChunkFetcher fetch = [&](const Context&,
                                            const v1::BatchRequest& asked) -> tavrel::base::Result<v1::BatchResponse> {
      Check(static_cast<bool>(asked.Validate()));
      if (next >= lines.size()) return tavrel::base::Fail("no more answers");
      return v1::ParseBatchResponse(lines[next++]);
    };
    auto resolved = v1::ResolveBatchEntry(Context::Background(), req, *page, entry, page->ServerID, page->ClientID,
                                          page->RealmID, cache, fetch);
    if (resolved) Check(static_cast<bool>(v1::ParseResult(v1::Encode(*resolved))));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= input.size();) {
    const size_t end = std::min(input.find('\n', at), input.size());
    lines.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  const std::string_view first = lines[0];
  Strict<v1::Request>(first);
  Strict<v1::Result>(first);
  Strict<v1::BatchRequest>(first);
  Strict<v1::BatchResponse>(first);
  ParsedResult(first);
  Batch(lines);
  return 0;
}
