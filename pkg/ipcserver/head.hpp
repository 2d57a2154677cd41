// head.hpp: browsing the current tree (HEAD) of a repository on its server
// and bringing chosen parts of it into the local copy (package-internal).
//
// The access rule, the path rules and the local-presence marks are shared
// with the other commands on a repository's server tree, among them the
// Explorer anchor commands declared here too; every handler is reached
// through the dispatcher.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"

namespace tavrel::ipcserver {
class RepoState;
}

namespace tavrel::ipcserver::detail {

// A repository this activation may browse, with its summary as read once.
struct HeadRepo {
  std::shared_ptr<ipcserver::RepoState> state;
  contract::v1::RepoSummary summary;
};

// Why the access rule turned a repository away.
enum class HeadRefusal { kUnknown, kForbidden };

// The repository of server_id, or kUnknown when the registry does not hold
// it for that server; kForbidden unless the server is activated, the
// repository has a URL, its access is exactly "r" or "rw" and it is no
// upload shelf. Attachment is not looked at.
std::expected<HeadRepo, HeadRefusal> headAccess(Server& s, const std::string& server_id, const std::string& repo_id);

// headAccess with its refusal as the whole answer to send: "PROTO-0005" or
// "HEAD-2001".
std::expected<HeadRepo, Response> headRepo(Server& s, const Request& req, const std::string& server_id,
                                           const std::string& repo_id);

// The payload of a command on one repository's server tree; none when it
// does not decode or names no server or no repository.
template <class P>
std::optional<P> DecodeHeadPayload(const Request& req) {
  auto p = DecodePayload<P>(req);
  if (!p || p->ServerID.empty() || p->RepoID.empty()) return std::nullopt;
  return std::move(*p);
}

// A repository-relative path from the contract: backslashes read as
// slashes, blanks and then slashes trimmed at both ends; "" is the root.
// None when a segment is empty, "." or "..", or holds NUL, CR or LF.
std::optional<std::string> cleanHeadPath(std::string_view text);

// Fills local and availability of entries listed in folder (a clean path)
// from what lies below local_path; nothing unless local_path is absolute.
// Nothing is followed through a symbolic link: a link, an entry whose name
// could leave the folder and any failed look-up get neither mark.
void markLocal(const std::string& local_path, const std::string& folder,
               std::vector<contract::v1::RepoHeadEntry>& entries);

// Whether a release or a folder action may name path, a path cleanHeadPath
// has accepted unchanged: no backslash, colon, NUL, CR, LF or tab, and no
// segment ".svn" or ".tavrel" in any letter case. Such paths would reach
// the working copy's own metadata or mean another thing on Windows.
bool fileReleaseSelection(std::string_view path);

// The wired anchor hook's answer for path, called without the server's
// lock; (false, no error) without a hook.
[[nodiscard]] base::Result<bool> downloadAnchor(Server& s, const base::Context& ctx, const std::string& server_id,
                                                const std::string& repo_id, const std::string& path);

Response handleHeadList(Server& s, const Request& req);
Response handleHeadCat(Server& s, const Request& req);
Response handleHeadMaterialize(Server& s, const Request& req);
Response handleHeadFill(Server& s, const Request& req);

// The Explorer anchor commands (anchor_handlers.cpp).
Response handleAnchorCreate(Server& s, const Request& req);
Response handleAnchorConsent(Server& s, const Request& req);
Response handleAnchorRelease(Server& s, const Request& req);
// The folder actions (anchor_batch_handlers.cpp): the preview, or with
// execute its confirmation; the queueing of a release, or without submit
// the state of a queued one.
Response handleAnchorBatch(Server& s, const Request& req, bool execute);
Response handleAnchorQueue(Server& s, const Request& req, bool submit);

}  // namespace tavrel::ipcserver::detail
