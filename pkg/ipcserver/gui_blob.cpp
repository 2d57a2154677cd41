// realm.gui_blob_get and realm.gui_blob_set: the desktop interface state of
// an activated server's realm. The daemon keeps no copy; one call of the
// wired service carries each request to the server. The handler decides who
// may use the state, checks the request and the server's answer, and makes
// sure the answer belongs to the realm the activation names, before and
// after the call.
#include <chrono>
#include <optional>
#include <string>

#include "pkg/contract/v1/records.hpp"
#include "pkg/guiblob/guiblob.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/realm_command.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogScope = "gui-blob:";

const CommandValues& Values(bool writing) {
  static const auto make = [](std::string message) {
    return CommandValues{.unwired = {"GUI-0001", "gui.state_unavailable", "RETRY"},
                         .forbidden = {"GUI-2001", "gui.state_forbidden", "NONE"},
                         .budget = 30s,
                         .failure = {"GUI-1001", "gui.state_unavailable", "RETRY"},
                         .log_scope = kLogScope,
                         .log_message = std::move(message)};
  };
  static const CommandValues reading_values = make("state read failed");
  static const CommandValues writing_values = make("state write failed");
  return writing ? writing_values : reading_values;
}

// A writer that may create repositories: the only clients that keep the
// realm's interface state.
bool MayUse(const std::optional<cv1::ActivationStatus>& a) {
  return a.has_value() && a->ClientRole != "ro" && a->CanCreateRepositories;
}

// The request's server and, when writing, the write; none for an invalid
// payload.
struct BlobRequest {
  std::string server_id;
  std::optional<cv1::Write> write;
};

std::optional<BlobRequest> DecodeBlobRequest(const Request& req, bool writing) {
  BlobRequest out;
  if (writing) {
    auto p = DecodePayload<cv1::GUIBlobSetPayload>(req);
    if (!p || !guiblob::Validate(p->Write)) return std::nullopt;
    out.server_id = std::move(p->ServerID);
    out.write = std::move(p->Write);
  } else {
    auto p = DecodePayload<cv1::GUIBlobGetPayload>(req);
    if (!p) return std::nullopt;
    out.server_id = std::move(p->ServerID);
  }
  if (!Present(out.server_id)) return std::nullopt;
  return out;
}

}  // namespace

Response handleGUIBlob(Server& s, const Request& req, bool writing) {
  const CommandValues& v = Values(writing);
  const std::optional<BlobRequest> blob = DecodeBlobRequest(req, writing);
  if (!blob) return InvalidPayload(req);

  // The rights come before the service: a client without them learns
  // nothing of what is wired.
  const std::optional<cv1::ActivationStatus> before = s.activationOf(blob->server_id);
  if (!MayUse(before)) return EntryAnswer(req, v.forbidden);
  const auto svc = s.guiBlobService();
  if (!svc) return EntryAnswer(req, v.unwired);

  base::Result<cv1::State> state = [&] {
    CallBudget budget(s, v.budget);
    return svc->GUIBlob(budget.ctx(), blob->server_id, blob->write);
  }();
  if (!state) return CommandFailure(req, v, blob->server_id, state.error());
  if (auto valid = guiblob::Validate(*state); !valid) {
    talk::With(std::string(kLogScope) + blob->server_id).Warnf("server answer refused: %v", valid.error());
    return InvalidPayload(req);
  }

  // The activation may have changed while the call ran: an answer for
  // another realm or client, or for one that lost its rights, is not given
  // out, even after a write the server already applied.
  const std::optional<cv1::ActivationStatus> after = s.activationOf(blob->server_id);
  if (!MayUse(after) || after->RealmID != before->RealmID || after->ClientID != before->ClientID) {
    return EntryAnswer(req, v.forbidden);
  }
  if (!before->RealmID.empty() && state->RealmID != before->RealmID) {
    talk::With(std::string(kLogScope) + blob->server_id).Warnf("server answered for another realm");
    return InvalidPayload(req);
  }
  return OkAnswer(req, *state);
}

}  // namespace tavrel::ipcserver::detail
