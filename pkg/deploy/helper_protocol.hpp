// helper_protocol.hpp: the records of the local deploy endpoint's one
// command, "tavrel-deploy/v1": one request object on standard input, one
// response line on standard output.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::deploy {

inline constexpr std::string_view kHelperSchema = "tavrel.deploy-helper/v1";
inline constexpr std::string_view kHelperCommand = "tavrel-deploy/v1";
inline constexpr std::string_view kHelperLogin = "tavrel-worker";
inline constexpr std::string_view kActionGenerateIdentity = "generate_identity";
inline constexpr std::string_view kActionProveServiceAccess = "prove_service_access";

// JSON keys: schema, operation_id, request_id, client_id, action.
struct HelperRequest {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  std::string ClientID;
  std::string Action;
};
// Compact JSON in key order, no final line feed (the worker's side).
std::string EncodeHelperRequest(const HelperRequest& request);

// JSON keys: schema, operation_id, request_id, status, identity (object with
// public_key and fingerprint; only for a successful generate_identity),
// error (only with status "error").
struct HelperResponse {
  std::string Schema;
  std::string OperationID;
  std::string RequestID;
  std::string Status;  // "ok" or "error"
  bool HasIdentity = false;
  std::string PublicKey;
  std::string Fingerprint;
  std::string Error;
};
// Compact JSON and one line feed.
std::string EncodeHelperResponse(const HelperResponse& response);
// The worker's reading of one response line.
[[nodiscard]] base::Result<HelperResponse> DecodeHelperResponse(std::string_view bytes);

}  // namespace tavrel::deploy
