// test_helpers.hpp: scriptable stand-ins for tavrel-svn and svn in the client's tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"

namespace tavrel::client::testing {

// A helper body that answers any verb with a bare success receipt.
inline constexpr std::string_view kPlain = R"(printf '%s\n' '{"schema":"tavrel.native-svn/v1","ok":true}')";

inline base::Context Bg() { return base::Context::Background(); }

inline constexpr std::string_view kAllTestFeatures =
    R"("update_changes","pull_pause_v1","workqueue_projection_v1","commit_progress_v1")";

// Writes an executable shell script at path. The script answers --version
// with a receipt listing features (and appends a line to <path>.probes),
// otherwise runs body with the arguments in "$@".
inline std::filesystem::path WriteHelper(const std::filesystem::path& path, std::string_view body,
                                         std::string_view features = kAllTestFeatures) {
  std::string script = "#!/bin/sh\n";
  script += "if [ \"$1\" = \"--version\" ]; then\n";
  script += "  echo probe >> \"" + path.string() + ".probes\"\n";
  script += "  printf '%s\\n' '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"svn_runtime\":\"1.14.2\",";
  script += "\"verbs\":[],\"features\":[" + std::string(features) + "]}'\n  exit 0\nfi\n";
  script += body;
  script += "\n";
  tavrel::testing::WriteFile(path, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The number of --version runs of a helper written by WriteHelper.
inline int ProbeCount(const std::filesystem::path& helper) {
  std::filesystem::path p = helper.string() + ".probes";
  if (!std::filesystem::exists(p)) return 0;
  std::string s = tavrel::testing::ReadFile(p);
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace tavrel::client::testing
