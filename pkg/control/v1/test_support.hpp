// test_support.hpp: one operation's identifiers and the envelopes around a
// payload or a result, for the tests of the control records.
#pragma once

#include <string>
#include <string_view>

#include "pkg/control/v1/control.hpp"

namespace tavrel::control::v1::testsupport {

inline constexpr const char* kOp = "0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10";
inline constexpr const char* kReq = "6f1d2c3b-4a59-4e8d-8c7b-6a5f4e3d2c1b";
inline constexpr const char* kRepo = "11111111-2222-4333-8444-555555555555";

inline Ticket MakeTicket(std::string_view type, std::string payload) {
  return Ticket{std::string(kSchema), kOp, kReq, std::string(type), "client-1", "2026-03-01T10:00:00Z",
                std::move(payload)};
}

inline Result MakeResult(std::string_view type, std::string status, std::string result) {
  return Result{std::string(kSchema), kOp, kReq, std::string(type), std::move(status), "2026-03-01T10:00:01Z",
                std::move(result)};
}

}  // namespace tavrel::control::v1::testsupport
