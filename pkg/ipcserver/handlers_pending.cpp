// The handlers not built yet: their commands are not known to the daemon.
#include "pkg/ipcserver/handlers.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {
// The answer names the command as the client sent it, so one helper serves every handler below,
// including those that stand for two commands. Neither the payload nor the server's state is
// looked at.
Response NotYet(const Request& req) { return cv1::ErrorResponse(req.request_id, cv1::UnknownCommandBody(req.command)); }
}  // namespace

// These definitions satisfy the declarations in handlers.hpp. A handler that gets a real body
// elsewhere must lose its line here, or the linker finds two definitions.
Response handleRepoList(Server&, const Request& req) { return NotYet(req); }
Response handleRepoStatus(Server&, const Request& req) { return NotYet(req); }
Response handleRepoActivity(Server&, const Request& req) { return NotYet(req); }
Response handleErrorList(Server&, const Request& req) { return NotYet(req); }
// The mode is ignored because the command in the request already tells lock from unlock.
Response handleRepoLockUnlock(Server&, const Request& req, LockMode) { return NotYet(req); }
Response handleRepoPublish(Server&, const Request& req) { return NotYet(req); }
Response handleNoticeList(Server&, const Request& req) { return NotYet(req); }
Response handleNoticeAck(Server&, const Request& req) { return NotYet(req); }
Response handleShoutDraft(Server&, const Request& req) { return NotYet(req); }
Response handleSyncPause(Server&, const Request& req) { return NotYet(req); }
Response handleRepoPause(Server&, const Request& req) { return NotYet(req); }

}  // namespace tavrel::ipcserver::detail
