// The reconnect challenge of the tunnel account and the answer an
// installation signs with its reconnect key instead of typing a code.
#include <string>
#include <vector>

#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/onboarding/onboarding.hpp"

namespace tavrel::onboarding {
namespace {

constexpr std::string_view kResponseTag = "TAVREL-R1";
constexpr std::string_view kSignedPrefix = "tavrel-reconnect-v1";
constexpr size_t kNonceBytes = 32;
constexpr size_t kMaxLeadingText = 256;

base::Error InvalidChallenge() { return base::Error::New("invalid reconnect challenge"); }

bool ValidLeadingText(std::string_view leading) {
  if (leading.empty()) return true;
  return leading.size() <= kMaxLeadingText && leading.starts_with('(') && leading.ends_with(") ") &&
         leading.find_first_of("\r\n") == std::string_view::npos;
}

// The name at the start of an SSH signature blob (a uint32 length and the
// bytes); empty when the blob is too short to hold one.
std::string_view SignatureFormat(std::string_view blob) {
  if (blob.size() < 4) return {};
  const uint32_t n =
      (uint32_t{static_cast<unsigned char>(blob[0])} << 24) | (uint32_t{static_cast<unsigned char>(blob[1])} << 16) |
      (uint32_t{static_cast<unsigned char>(blob[2])} << 8) | uint32_t{static_cast<unsigned char>(blob[3])};
  if (n > blob.size() - 4) return {};
  return blob.substr(4, n);
}

}  // namespace

base::Result<std::string> ParseReconnectChallenge(std::string_view question) {
  if (question.ends_with('\n')) question.remove_suffix(1);
  const size_t marker = question.find(kReconnectMarker);
  if (marker == std::string_view::npos || !question.ends_with(':')) return base::Fail(InvalidChallenge());
  if (!ValidLeadingText(question.substr(0, marker))) return base::Fail(InvalidChallenge());
  const size_t start = marker + kReconnectMarker.size();
  // The marker ends in a blank, so a text that ends in a colon holds at
  // least that colon after it.
  auto nonce = base::json::Base64UrlDecode(question.substr(start, question.size() - start - 1));
  if (!nonce || nonce->size() != kNonceBytes) return base::Fail(InvalidChallenge());
  return nonce;
}

std::string ReconnectChallenge(std::string_view nonce, std::string_view leading) {
  return std::string(leading) + std::string(kReconnectMarker) + base::json::Base64UrlEncode(nonce) + ":";
}

std::string ReconnectMessage(std::string_view nonce, std::string_view deploy_request_id) {
  std::string message(kSignedPrefix);
  message.push_back('\0');
  message.append(nonce);
  message.push_back('\0');
  message.append(deploy_request_id);
  return message;
}

base::Result<std::string> EncodeReconnectResponse(std::string_view question, std::string_view deploy_request_id,
                                                  const sshconv::Ed25519Key* signer) {
  const std::string nonce = TAVREL_TRY(ParseReconnectChallenge(question));
  if (!base::Uuid::Parse(deploy_request_id)) return base::Fail("deploy_request_id must be a UUID");
  if (signer == nullptr || signer->empty()) return base::Fail("reconnect signer must be Ed25519");
  const std::string blob = TAVREL_TRY(signer->SignBlob(ReconnectMessage(nonce, deploy_request_id)));
  if (SignatureFormat(blob) != sshconv::kEd25519Type) return base::Fail("reconnect signature is not Ed25519");
  std::string answer(kResponseTag);
  answer.push_back('.');
  answer.append(deploy_request_id);
  answer.push_back('.');
  answer.append(base::json::Base64UrlEncode(blob));
  return answer;
}

base::Result<ReconnectResponse> DecodeReconnectResponse(std::string_view answer) {
  const base::Error invalid = base::Error::New("invalid reconnect response");
  const size_t first = answer.find('.');
  if (first == std::string_view::npos || answer.substr(0, first) != kResponseTag) return base::Fail(invalid);
  const size_t second = answer.find('.', first + 1);
  if (second == std::string_view::npos) return base::Fail(invalid);
  const std::string_view id = answer.substr(first + 1, second - first - 1);
  if (!base::Uuid::Parse(id)) return base::Fail(invalid);
  auto blob = base::json::Base64UrlDecode(answer.substr(second + 1));
  if (!blob || blob->empty()) return base::Fail(invalid);
  return ReconnectResponse{.DeployRequestID = std::string(id), .SignatureBlob = std::move(*blob)};
}

}  // namespace tavrel::onboarding
