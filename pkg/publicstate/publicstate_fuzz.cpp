// publicstate_fuzz.cpp: the answers of a user's server to the differential
// public-links exchange, one JSON text a line: the first answers the
// request of a client that holds nothing, each later one the request of the
// snapshot the earlier answers left. What parses must encode to a text that
// parses to the same text; an applied answer must leave exactly the
// server's listing, every share under the version the server gave it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/publicstate/publicstate.hpp"

namespace {

namespace ps = tavrel::publicstate;

constexpr int kMaxExchanges = 8;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ps::Snapshot held;
  size_t at = 0;
  for (int i = 0; i < kMaxExchanges && at <= input.size(); ++i) {
    const size_t end = std::min(input.find('\n', at), input.size());
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    auto response = ps::ParseResponse(line);
    if (!response) return 0;
    const std::string text = ps::Encode(*response);
    auto again = ps::ParseResponse(text);
    Check(again.has_value() && ps::Encode(*again) == text);

    const ps::Request request = held.Request();
    Check(static_cast<bool>(request.Validate()));
    auto next = held.Apply(request, *response, response->Binding);
    if (!next) continue;
    Check(next->Binding == response->Binding && next->Items.size() == response->Versions->size());
    for (const auto& [id, version] : *response->Versions) {
      auto item = next->Items.find(id);
      Check(item != next->Items.end());
      Check(ps::itemVersion(next->Binding, item->second) == version);
    }
    held = std::move(*next);
  }
  return 0;
}
