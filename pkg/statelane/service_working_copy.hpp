// service_working_copy.hpp: a server's service working copy, brought up to
// date by the monitors and prepared by the activation.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"

namespace tavrel::statelane {

// Brings a server's service working copy up to date: a folder without a
// Subversion administrative folder is checked out (its parent created
// owner-only) and then prepared; any other is prepared first and then
// updated.
[[nodiscard]] base::Result<std::string> UpdateServiceWorkingCopy(
    const base::Context& ctx, client::Client& svn, const std::string& url, const std::filesystem::path& folder,
    const std::function<base::Status(const std::filesystem::path&)>& prepare);

// The lifecycle check of a working copy: its repository URL must be url
// ("working copy URL does not match lifecycle authority"), then its
// working-copy identity file is checked and written when missing.
[[nodiscard]] base::Status PrepareLifecycleWC(const base::Context& ctx, client::Client& svn,
                                              const std::filesystem::path& folder, const std::string& server_id,
                                              const std::string& repo_id, const std::string& url);

}  // namespace tavrel::statelane
