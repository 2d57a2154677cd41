#include "internal/sshserver/server.hpp"

namespace tavrel::sshserver {

// Placeholder until the libssh server lands; callers see a clear refusal.
base::Result<std::unique_ptr<Server>> Server::Start(Options) { return base::Fail("ssh server is not available"); }

}  // namespace tavrel::sshserver
