// head.hpp: browsing the current tree (HEAD) of a repository on its server
// and bringing chosen parts of it into the local copy (package-internal).
//
// The access rule, the path rule and the local-presence marks are shared
// with the other commands on a repository's server tree; the four handlers
// are reached through the dispatcher.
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

// The repository of server_id, or the whole answer to send: "PROTO-0005"
// when the registry does not hold it for that server; "HEAD-2001" unless the
// server is activated, the repository has a URL, its access is exactly "r"
// or "rw" and it is no upload shelf. Attachment is not looked at.
std::expected<HeadRepo, Response> headRepo(Server& s, const Request& req, const std::string& server_id,
                                           const std::string& repo_id);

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

// The wired anchor hook's answer for path, called without the server's
// lock; (false, no error) without a hook.
[[nodiscard]] base::Result<bool> downloadAnchor(Server& s, const base::Context& ctx, const std::string& server_id,
                                                const std::string& repo_id, const std::string& path);

Response handleHeadList(Server& s, const Request& req);
Response handleHeadCat(Server& s, const Request& req);
Response handleHeadMaterialize(Server& s, const Request& req);
Response handleHeadFill(Server& s, const Request& req);

}  // namespace tavrel::ipcserver::detail
