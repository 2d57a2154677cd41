// helper_protocol.hpp: the records of the local deploy endpoint's one
// command, "tavrel-deploy/v1": one request object on standard input, one
// response line on standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::deploy {

inline constexpr std::string_view kHelperSchema = "tavrel.deploy-helper/v1";
inline constexpr std::string_view kHelperCommand = "tavrel-deploy/v1";
inline constexpr std::string_view kHelperLogin = "tavrel-worker";
inline constexpr std::string_view kActionGenerateIdentity = "generate_identity";
inline constexpr std::string_view kActionProveServiceAccess = "prove_service_access";
inline constexpr std::string_view kHelperStatusOK = "ok";
inline constexpr std::string_view kHelperStatusError = "error";
// The whole input of one request, and the longest exec command text.
inline constexpr size_t kMaxHelperRequestBytes = 65536;
inline constexpr size_t kMaxHelperCommandBytes = 1024;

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
// The endpoint's strict reading of a session's whole input (at most
// kMaxHelperRequestBytes): one object, unknown members refused, nothing but
// white space after it. Errors: the decoder's, "helper request contains
// trailing JSON", "decode trailing helper input: %w".
[[nodiscard]] base::Result<HelperRequest> DecodeHelperRequest(std::string_view input);
// The request's fields, first failure wins; a non-empty operation_id or
// client_id is the identifier the endpoint was bound to from the start.
// Errors: "unsupported helper schema %q", "operation_id must be UUID: %w",
// "operation_id does not match active tunnel", "client_id is required",
// "client_id does not match active tunnel", "request_id must be UUID: %w",
// "unsupported helper action %q".
[[nodiscard]] base::Status ValidateHelperRequest(const HelperRequest& request, std::string_view operation_id = {},
                                                 std::string_view client_id = {});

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
