// tavrel-cfapi: the cloud-files program; one verb per process.
#include <new>
#include <string>
#include <vector>

#include "native/tavrel-cfapi/answers.hpp"
#include "native/tavrel-cfapi/dispatch.hpp"
#include "native/tavrel-cfapi/invocation.hpp"

// Copies the arguments after the program name into strings and returns whatever Run makes of them
// as the exit code; if memory runs out while copying, it answers with a failure document and
// returns kExitUsage.
int main(int argc, char** argv) {
  namespace cfapi = tavrel::cfapi;
  std::vector<std::string> args;
  try {
    args.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  } catch (const std::bad_alloc&) {
    cfapi::WriteAnswer(cfapi::FailureDocument("arguments_invalid", tavrel::winlayer::cloudfiles::kE_OUTOFMEMORY));
    return cfapi::kExitUsage;
  }
  return cfapi::Run(args);
}
