#include <string>

#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshconv/peer.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::reservationclient {
namespace {

constexpr std::string_view kCommand = "tavrel reservation-v1";

// The error a conversation step failed with, without the conversation's own
// step prefix: each step is worded here.
base::Error ConversationCause(const base::Error& err) { return err.Causes().empty() ? err : err.Causes().front(); }

// An older server's refusal: a non-zero exit whose text holds the words.
bool RemoteRefusal(const base::Error& err, std::string_view words) {
  return base::As<sshconv::RemoteExit>(err) != nullptr && err.Message().find(words) != std::string::npos;
}

constexpr std::string_view kUnknownStorageWrite = "json: unknown field \"include_storage_write\"";
constexpr std::string_view kUnknownStorageCapacity = "json: unknown field \"include_storage_capacity\"";
constexpr std::string_view kUnknownScope = "json: unknown field \"scope\"";
constexpr std::string_view kUnknownKnown = "json: unknown field \"known\"";
constexpr std::string_view kSchemaMismatch = "reservation request schema mismatch";
constexpr std::string_view kLegacyItemTooLarge = "reservation batch: reservation batch item exceeds limit";
// The exit status of a legacy batch that stopped at one oversized item.
constexpr int kLegacyItemTooLargeStatus = 70;

}  // namespace

const base::Error& ErrBatchUnsupported() {
  static const base::Error err = base::Error::New("server does not support reservation batches");
  return err;
}

const base::Error& ErrBatchItemTooLarge() {
  static const base::Error err = base::Error::New("legacy reservation batch item exceeds limit");
  return err;
}

const base::Error& ErrPublicLinksUnsupported() {
  static const base::Error err = base::Error::New("server does not support differential public link state");
  return err;
}

struct Client::State : sshconv::Peer {
  explicit State(sshconv::Peer p) : Peer(std::move(p)) {}
};

base::Result<Client> Client::New(const Config& config) {
  auto peer = sshconv::OpenPeer("reservation",
                                {.address = config.Address,
                                 .identity_file = config.IdentityFile,
                                 .known_hosts = config.KnownHosts,
                                 .port = config.Port,
                                 .timeout = config.Timeout},
                                kDefaultTimeout);
  if (!peer) return base::Fail(peer.error());
  return Client(std::make_shared<State>(std::move(*peer)));
}

const std::string& Client::address() const { return state_->address; }
base::Duration Client::timeout() const { return state_->timeout; }

base::Result<std::string> Client::exchange(const base::Context& ctx, std::string_view request, size_t limit) const {
  sshconv::ConversationSpec spec = state_->Spec(ctx, account_, std::string(kCommand));
  spec.input.reserve(request.size() + 1);
  spec.input.append(request);
  spec.input.push_back('\n');
  spec.stdout_cap = limit;
  // A talkative server is never blocked by the cap: the rest is dropped.
  spec.stderr_cap = MaxResponseBytes;

  auto reply = sshconv::Converse(ctx, spec);
  if (!reply) {
    const base::Error& err = reply.error();
    const auto* step = err.Payload<sshconv::StepFailure>();
    const base::Error cause = ConversationCause(err);
    switch (step ? step->step : sshconv::Step::kReply) {
      case sshconv::Step::kConnect: return base::Fail(base::Errorf("connect reservation worker: %w", cause));
      case sshconv::Step::kHandshake: return base::Fail(base::Errorf("reservation worker SSH handshake: %w", cause));
      case sshconv::Step::kSession: return base::Fail(cause);
      case sshconv::Step::kExec: return base::Fail(base::Errorf("start reservation worker: %w", cause));
      case sshconv::Step::kReply:
        if (base::As<sshconv::ReplyTooLarge>(err) != nullptr) {
          return base::Fail("reservation worker result exceeds limit");
        }
        // The output broke off before its end, so no exit was awaited.
        return base::Fail(base::Errorf("read reservation worker result: %w", cause));
    }
  }
  if (auto exited = sshconv::ExitReport(*reply); !exited) {
    return base::Fail(base::Errorf("reservation worker failed: %w: %s", exited.error(), reply->err));
  }
  return std::move(reply->out);
}

base::Result<v1::Result> Client::fetch(const base::Context& ctx, std::string_view schema, std::string_view repo_id,
                                       Flags flags) const {
  v1::Request request;
  request.IncludeStorageCapacity = flags.storage_capacity;
  request.IncludeStorageWrite = flags.storage_write;
  request.Schema = std::string(schema);
  request.RepoID = std::string(repo_id);
  TAVREL_TRY(request.Validate());
  auto response = TAVREL_TRY(exchange(ctx, v1::Encode(request), MaxResponseBytes));
  auto result = v1::ParseResult(base::TrimSpace(response));
  if (!result) return base::Fail(base::Errorf("parse reservation worker result: %w", result.error()));
  if (result->RepoID != request.RepoID || result->Schema != request.Schema) {
    return base::Fail("reservation worker result does not match request");
  }
  return result;
}

base::Result<v1::Result> Client::Fetch(const base::Context& ctx, std::string_view repo_id) const {
  return fetch(ctx, v1::kSchemaV1, repo_id, {});
}

base::Result<v1::Result> Client::FetchState(const base::Context& ctx, std::string_view repo_id) const {
  return fetch(ctx, v1::kSchemaV2, repo_id, {});
}

base::Result<v1::Result> Client::FetchAutolock(const base::Context& ctx, std::string_view repo_id) const {
  return fetch(ctx, v1::kSchemaV3, repo_id, {});
}

base::Result<v1::Result> Client::FetchAutolockStorage(const base::Context& ctx, std::string_view repo_id) const {
  auto result = fetch(ctx, v1::kSchemaV3, repo_id, {.storage_write = true});
  if (!result && RemoteRefusal(result.error(), kUnknownStorageWrite)) {
    return fetch(ctx, v1::kSchemaV3, repo_id, {});
  }
  return result;
}

base::Result<v1::Result> Client::FetchServerState(const base::Context& ctx) const {
  auto result = fetch(ctx, v1::kSchemaV2, "", {.storage_capacity = true});
  if (!result && RemoteRefusal(result.error(), kUnknownStorageCapacity)) return fetch(ctx, v1::kSchemaV2, "", {});
  return result;
}

base::Error Client::batchFailure(const base::Context& ctx, std::string_view schema, const base::Error& failure) {
  // Once the context has ended, a refusal may be what the cut connection
  // left behind, so nothing is read into it.
  if (ctx.IsDone()) return failure;
  const auto* exit = base::As<sshconv::RemoteExit>(failure);
  if (exit == nullptr) return failure;
  if (schema == v1::kBatchSchemaV1 && exit->status == kLegacyItemTooLargeStatus &&
      failure.Message().find(kLegacyItemTooLarge) != std::string::npos) {
    return base::Errorf("%w: %w", ErrBatchItemTooLarge(), failure);
  }
  if (base::Is(failure, base::ErrCanceled()) || base::Is(failure, base::ErrDeadlineExceeded())) return failure;
  if (RemoteRefusal(failure, kSchemaMismatch) || RemoteRefusal(failure, kUnknownScope)) return ErrBatchUnsupported();
  return failure;
}

base::Result<v1::BatchResponse> Client::FetchBatch(const base::Context& ctx, const v1::BatchRequest& request) const {
  TAVREL_TRY(request.Validate());
  const std::string encoded = v1::Encode(request);
  if (encoded.size() > v1::BatchMaxRequestBytes) return base::Fail("reservation batch request exceeds limit");
  auto response = exchange(ctx, encoded, v1::BatchMaxResponseBytes);
  if (!response) return base::Fail(batchFailure(ctx, request.Schema, response.error()));
  return v1::ParseBatchResponse(*response);
}

base::Result<v1::BatchResponse> Client::FetchPagedBatch(const base::Context& ctx,
                                                        const v1::BatchRequest& request) const {
  if (request.Schema != v1::kBatchSchemaV2) return base::Fail("paged reservation schema required");
  return FetchBatch(ctx, request);
}

base::Result<publicstate::Response> Client::FetchPublicLinks(const base::Context& ctx,
                                                             const publicstate::Request& request) const {
  TAVREL_TRY(request.Validate());
  const std::string encoded = publicstate::Encode(request);
  if (encoded.size() > v1::BatchMaxRequestBytes) return base::Fail("public link request exceeds limit");
  auto response = exchange(ctx, encoded, publicstate::kMaxResponseBytes);
  if (!response) {
    const base::Error& failure = response.error();
    if (RemoteRefusal(failure, kSchemaMismatch) || RemoteRefusal(failure, kUnknownKnown)) {
      return base::Fail(ErrPublicLinksUnsupported());
    }
    return base::Fail(failure);
  }
  return publicstate::ParseResponse(*response);
}

}  // namespace tavrel::reservationclient
