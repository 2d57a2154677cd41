// view_fuzz.cpp: the client view as a server wrote it into the service
// working copy. A view that decodes must encode, in both layouts, to a text
// that decodes to the same view again.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/clientview/clientview.hpp"

namespace {

using tavrel::clientview::Decode;
using tavrel::clientview::Encode;
using tavrel::clientview::Layout;

void RoundTrip(const std::string& first, Layout layout) {
  auto again = Decode(first);
  if (!again) __builtin_trap();
  auto second = Encode(*again, layout);
  if (!second || *second != first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto view = Decode(input);
  if (!view) return 0;
  for (Layout layout : {Layout::kCompact, Layout::kIndented}) {
    auto text = Encode(*view, layout);
    if (!text) __builtin_trap();
    RoundTrip(*text, layout);
  }
  return 0;
}
