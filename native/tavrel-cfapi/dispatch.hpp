// dispatch.hpp: the entry of tavrel-cfapi: reads the command line, runs the
// verb, and answers its exit code. Exactly one answer document is written.
#pragma once

#include <string>
#include <vector>

namespace tavrel::cfapi {

// args are the process arguments after the program name (the verb first).
// Verbs that read standard input read descriptor 0.
int Run(const std::vector<std::string>& args);

}  // namespace tavrel::cfapi
