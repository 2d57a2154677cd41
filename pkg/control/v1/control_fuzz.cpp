// control_fuzz.cpp: a control document as the other side wrote it: a result
// of "tavrel control-v1" as a user's server answered it, or a ticket as the
// server reads it and the installation reads back its stored copy. The
// type named inside chooses the payload and result records the checks
// decode. What parses must marshal to a text that parses to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/control/v1/control.hpp"

namespace {

namespace v1 = tavrel::control::v1;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (auto ticket = v1::ParseTicket(doc)) {
    auto text = v1::MarshalTicket(*ticket);
    Check(text.has_value());
    auto again = v1::ParseTicket(*text);
    Check(again.has_value());
    auto second = v1::MarshalTicket(*again);
    Check(second.has_value() && *second == *text);
  }
  if (auto result = v1::ParseResult(doc)) {
    auto text = v1::Marshal(*result);
    Check(text.has_value());
    auto again = v1::ParseResult(*text);
    Check(again.has_value());
    auto second = v1::Marshal(*again);
    Check(second.has_value() && *second == *text);
  }
  return 0;
}
