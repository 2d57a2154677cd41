// connect.hpp: the entry of the connect verb, defined by the connect session.
#pragma once

namespace tavrel::cfapi {

struct Invocation;

// Serves the callbacks of the invocation's root over the line protocol until
// standard input ends; answers the process exit code. The verb's answer
// document is the session's to write.
int RunConnect(const Invocation& inv);

}  // namespace tavrel::cfapi
