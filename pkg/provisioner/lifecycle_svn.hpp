// lifecycle_svn.hpp: the narrow Subversion views of the lifecycle operations.
//
// An attachment, a relocation or a shelf download needs only a checkout, the
// info text and the status of a working copy (and, for sparse copies, a
// depth-empty checkout and a set-depth update); the initial import of a new
// repository needs a checkout that refuses a folder bound to another
// attachment and binds the new working copy to its own. Each operation builds
// its own client from the server's client profile; none is shared.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/provisioning/import.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::provisioner {
namespace detail {

// The Subversion view of an attachment.
class attachmentSVN {
 public:
  virtual ~attachmentSVN() = default;
  // Checks url out into folder, or resumes the working copy there; the
  // revision text.
  [[nodiscard]] virtual base::Result<std::string> Checkout(const base::Context& ctx, const std::string& url,
                                                           const std::string& folder) = 0;
  // The info text of a folder or URL.
  [[nodiscard]] virtual base::Result<std::string> GetInfo(const base::Context& ctx, const std::string& target) = 0;
  // The status of paths of folder (none: the whole working copy).
  [[nodiscard]] virtual base::Result<std::vector<client::StatusEntry>> Status(
      const base::Context& ctx, const std::string& folder, const std::vector<std::string>& paths) = 0;
};

// Optional: a checkout of the root alone.
class sparseAttachmentSVN {
 public:
  virtual ~sparseAttachmentSVN() = default;
  [[nodiscard]] virtual base::Result<std::string> CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                                                     const std::string& folder) = 0;
};

// Optional: the depth of one repository-relative path.
class depthAttachmentSVN {
 public:
  virtual ~depthAttachmentSVN() = default;
  [[nodiscard]] virtual base::Result<std::string> UpdateSetDepth(const base::Context& ctx, const std::string& folder,
                                                                 const std::string& rel, const std::string& depth) = 0;
};

// Optional: brings one path of a sparse working copy in (at depth empty,
// with its missing parents); target is absolute and lies inside root.
class sparseFetchAttachmentSVN {
 public:
  virtual ~sparseFetchAttachmentSVN() = default;
  [[nodiscard]] virtual base::Status FetchSparsePath(const base::Context& ctx, const std::string& root,
                                                     const std::string& target) = 0;
};

// Builds the attachment client of one operation.
using attachmentSVNFactory =
    std::function<std::shared_ptr<attachmentSVN>(const clientprofile::Profile&, const std::string& operation_id)>;

// The options of a lifecycle operation's Subversion client: "svn", the
// process's helper, the profile's session time-out (30 minutes when not
// positive), log_scope, and the profile's SSH identity, known hosts, port
// and address as host name.
client::Options lifecycleSVNOptions(const clientprofile::Profile& profile, const std::string& log_scope);

// The attachment view over a Subversion client; it offers the sparse checkout
// and the depth update together exactly when the client offers both, and the
// sparse fetch exactly when the client offers it.
std::shared_ptr<attachmentSVN> attachmentSVNOver(std::shared_ptr<client::Client> c);

// Reads the info text of a folder.
using infoFunc = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;

// Checks that folder is a working copy of the expected identity's URL and
// that its identity file is the expected one (written when missing).
// Refusal: "working copy URL does not match lifecycle authority".
[[nodiscard]] base::Status prepareLifecycleWC(const base::Context& ctx, const infoFunc& get_info,
                                              const std::string& folder,
                                              const wcidentity::WorkingCopyIdentity& expected);

// Whether the info text has a line "URL:" naming url (trailing "/" of either
// side ignored, case-sensitive, no blank before "URL:").
bool infoHasURL(std::string_view info, std::string_view url);

// Whether entry (relative to root, or absolute) lies in root's ".tavrel"
// control folder. Case-sensitive.
bool isTavrelControlPath(std::string_view root, std::string_view entry);

// The only identity a lifecycle checkout of url into folder may produce.
using expectedIdentityFunc =
    std::function<base::Result<wcidentity::WorkingCopyIdentity>(const std::string& url, const std::string& folder)>;

// The initial import's Subversion access: the client's operations, except
// that the checkout refuses a folder bound elsewhere and binds the new
// working copy to the expected identity.
class lifecycleSVN : public provisioning::InitialSVN, public provisioning::InitialReverter {
 public:
  lifecycleSVN(std::shared_ptr<client::Client> c, expectedIdentityFunc expected)
      : client_(std::move(c)), expected_(std::move(expected)) {}

  base::Status Checkout(const base::Context& ctx, const std::string& url, const std::string& root) override;
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                        const std::vector<std::string>& paths) override;
  base::Status Add(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths) override;
  base::Status Commit(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths,
                      const std::string& message) override;
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& url) override;
  // "lifecycle client does not support revert" when the client cannot.
  base::Status Revert(const base::Context& ctx, const std::string& root,
                      const std::vector<std::string>& paths) override;

  // The checkout with its revision text.
  [[nodiscard]] base::Result<std::string> CheckoutText(const base::Context& ctx, const std::string& url,
                                                       const std::string& root);

 private:
  std::shared_ptr<client::Client> client_;
  expectedIdentityFunc expected_;
};

}  // namespace detail

// The default factory of attachment clients: a client with lifecycleSVNOptions
// and the log scope "svn:attachment:" followed by the operation identifier.
std::shared_ptr<detail::attachmentSVN> DefaultAttachmentSVN(const clientprofile::Profile& profile,
                                                            const std::string& operation_id);

}  // namespace tavrel::provisioner
