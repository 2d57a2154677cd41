// verbs.hpp: one-shot verbs of the cloud-files helper, as the daemon runs
// them: one process per verb, one JSON answer "tavrel.cfapi/v1" on its
// standard output, judged by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::anchorbridge {

// The daemon's record of one answer document of the helper, decoded without
// refusing unknown members; members the answer leaves out keep these values.
struct cfapiAnswer {
  std::vector<std::string> features;
  bool ok = false;
  std::string detail;
  std::string error;
  std::string hresult;
  std::string provider;
  bool ours = false;
  int64_t status = 0;
  bool placeholder = false;
  bool directory = false;
  int64_t on_disk = 0;
  int64_t modified = 0;
  bool partial = false;
  bool in_sync = false;
  bool local = false;
  std::string usn;
  std::string identity;
  std::string file_id;
  std::optional<int64_t> size;  // absent when not reported
  // One answer per path of file-states and tree-states.
  std::vector<cfapiAnswer> states;
};

// Decodes one answer document (surrounding white space removed by the
// caller). A member of the wrong type, a second document or text around the
// document fails.
[[nodiscard]] base::Result<cfapiAnswer> decodeCfapiAnswer(std::string_view text);

// This process's environment for a helper: every variable named in
// changes (in any letter case, as the platform compares names) is taken
// out, and those with a value are put back as "NAME=value".
using environmentChange = std::pair<std::string, std::optional<std::string>>;
[[nodiscard]] std::vector<std::string> helperEnvironment(const std::vector<environmentChange>& changes);

// How one verb runs beyond its arguments: the environment changes for the
// child, and where its standard error goes (dropped when null; it never
// becomes part of the answer).
struct verbOptions {
  std::vector<environmentChange> environment;
  std::string* standard_error = nullptr;
};

// Runs one verb of the helper at helper, bound to ctx (the process is
// killed when ctx ends): the contract of verbRunner below.
[[nodiscard]] base::Result<cfapiAnswer> runCfapiVerb(const base::Context& ctx, const std::filesystem::path& helper,
                                                     const std::string& stdin_text,
                                                     const std::vector<std::string>& args,
                                                     const verbOptions& options = {});

// Runs one one-shot verb: the arguments begin with the verb; stdin_text,
// when not empty, is the process's standard input. An answer that decodes
// is returned whatever the exit code (ok, error and hresult are the
// caller's to judge); otherwise "tavrel-cfapi %s: %v" (verb, process error)
// when the process failed, else "tavrel-cfapi %s: unreadable answer: %v".
using verbRunner = std::function<base::Result<cfapiAnswer>(const base::Context& ctx, const std::string& stdin_text,
                                                           const std::vector<std::string>& args)>;

}  // namespace tavrel::anchorbridge
