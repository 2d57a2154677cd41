// service_working_copy.cpp: the checkout, update and lifecycle check of a
// service working copy.
#include "pkg/statelane/service_working_copy.hpp"

#include <system_error>

#include "pkg/base/atomic_file.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::statelane {

namespace fs = std::filesystem;

using canonicalrebuild::InfoHasURL;
using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;

// The URL is tested before the identity because the second step can write a file: a folder that
// belongs to another URL fails here and its identity file is neither checked nor created.
base::Status PrepareLifecycleWC(const base::Context& ctx, client::Client& svn, const fs::path& folder,
                                const std::string& server_id, const std::string& repo_id, const std::string& url) {
  std::string info = TAVREL_TRY(svn.GetInfo(ctx, folder.string()));
  if (!InfoHasURL(info, url)) return base::Fail("working copy URL does not match lifecycle authority");
  return EnsureWorkingCopyIdentity(folder.string(), ExpectedWorkingCopyIdentity(server_id, repo_id, url));
}

base::Result<std::string> UpdateServiceWorkingCopy(const base::Context& ctx, client::Client& svn,
                                                   const std::string& url, const fs::path& folder,
                                                   const std::function<base::Status(const fs::path&)>& prepare) {
  std::error_code ec;
  // The error_code overload does not throw; a lookup that fails yields false, so the folder takes
  // the checkout branch.
  if (!fs::exists(folder / ".svn", ec)) {
    TAVREL_TRY(base::MakeDirs(folder.parent_path(), 0700));
    std::string out = TAVREL_TRY(svn.Checkout(ctx, url, folder.string()));
    // Preparation needs the working copy on disk, so it follows the checkout. If it fails, the
    // checkout stays, and the next call finds .svn and prepares again before updating.
    TAVREL_TRY(prepare(folder));
    return out;
  }
  // A folder that fails its preparation is returned as an error before the update can change it.
  TAVREL_TRY(prepare(folder));
  return svn.Update(ctx, folder.string());
}

}  // namespace tavrel::statelane
