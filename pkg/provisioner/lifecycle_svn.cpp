// lifecycle_svn.cpp: the Subversion views of the lifecycle operations.
#include "pkg/provisioner/lifecycle_svn.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/client/remote_listing.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::provisioner::detail {

using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::WorkingCopyIdentity;

namespace {

// Wraps a Subversion client in the views that lifecycle operations work through. attachmentSVNOver
// asks the client which optional operations it offers and picks the class whose interfaces match,
// so a dynamic_cast on the view tells a caller what it may use. lifecycleSVN puts identity checks
// round the checkout, before it resumes an existing working copy and again after it, while status,
// add, commit and revision requests pass straight to the client. Both checks rest on infoHasURL,
// which reads the client's info text line by line.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

class clientAttachmentSVN : public attachmentSVN {
 public:
  explicit clientAttachmentSVN(std::shared_ptr<client::Client> c) : client_(std::move(c)) {}

  base::Result<std::string> Checkout(const base::Context& ctx, const std::string& url,
                                     const std::string& folder) override {
    return client_->Checkout(ctx, url, folder);
  }
  base::Result<std::string> GetInfo(const base::Context& ctx, const std::string& target) override {
    return client_->GetInfo(ctx, target);
  }
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& ctx, const std::string& folder,
                                                        const std::vector<std::string>& paths) override {
    return client_->Status(ctx, folder, paths);
  }

 protected:
  // Keeps the client alive as long as the view; the references in the derived views come from
  // lookups on this client and own nothing.
  std::shared_ptr<client::Client> client_;
};

// The client the daemon builds offers both abilities; a view over one that
// lacks them offers neither, so the runs refuse with their own texts.
class fullAttachmentSVN : public clientAttachmentSVN, public sparseAttachmentSVN, public depthAttachmentSVN {
 public:
  fullAttachmentSVN(std::shared_ptr<client::Client> c, client::Client& empty, client::Client& depth)
      : clientAttachmentSVN(std::move(c)), empty_(empty), depth_(depth) {}

  base::Result<std::string> CheckoutDepthEmpty(const base::Context& ctx, const std::string& url,
                                               const std::string& folder) override {
    return empty_.CheckoutDepthEmpty(ctx, url, folder);
  }
  base::Result<std::string> UpdateSetDepth(const base::Context& ctx, const std::string& folder, const std::string& rel,
                                           const std::string& depth) override {
    return depth_.UpdateSetDepth(ctx, folder, rel, depth);
  }

 private:
  client::Client& empty_;
  client::Client& depth_;
};

// Keeps the client's error and drops its value; shared by the two fetching views, which have
// different base classes.
base::Status fetchSparse(client::Client& fetcher, const base::Context& ctx, const std::string& root,
                         const std::string& target) {
  TAVREL_TRY(fetcher.FetchSparsePath(ctx, root, target));
  return base::Ok();
}

// Serves a client that can fetch sparse paths but lacks the depth-empty checkout, the depth update
// or both.
class fetchingAttachmentSVN final : public clientAttachmentSVN, public sparseFetchAttachmentSVN {
 public:
  fetchingAttachmentSVN(std::shared_ptr<client::Client> c, client::Client& fetch)
      : clientAttachmentSVN(std::move(c)), fetch_(fetch) {}
  base::Status FetchSparsePath(const base::Context& ctx, const std::string& root, const std::string& target) override {
    return fetchSparse(fetch_, ctx, root, target);
  }

 private:
  client::Client& fetch_;
};

class fullFetchingAttachmentSVN final : public fullAttachmentSVN, public sparseFetchAttachmentSVN {
 public:
  fullFetchingAttachmentSVN(std::shared_ptr<client::Client> c, client::Client& empty, client::Client& depth,
                            client::Client& fetch)
      : fullAttachmentSVN(std::move(c), empty, depth), fetch_(fetch) {}
  base::Status FetchSparsePath(const base::Context& ctx, const std::string& root, const std::string& target) override {
    return fetchSparse(fetch_, ctx, root, target);
  }

 private:
  client::Client& fetch_;
};

}  // namespace

client::Options lifecycleSVNOptions(const clientprofile::Profile& profile, const std::string& log_scope) {
  client::Options o;
  o.SvnPath = "svn";
  o.NativeSVNPath = nativesvn::NativeSVNPath();
  // Both arms are cast to nanoseconds so that the conditional has one type; a zero or negative
  // session time-out takes the default arm.
  o.Timeout = profile.SessionTimeout > base::Duration::zero() ? std::chrono::nanoseconds(profile.SessionTimeout)
                                                              : std::chrono::nanoseconds(client::kDefaultTimeout);
  o.LogScope = log_scope;
  o.SSHIdentityFile = profile.IdentityFile;
  o.SSHKnownHosts = profile.KnownHosts;
  o.SSHPort = static_cast<int>(profile.SSHPort);
  o.SSHHostName = profile.Address;
  return o;
}

std::shared_ptr<attachmentSVN> attachmentSVNOver(std::shared_ptr<client::Client> c) {
  // The lookups must come before c is moved into a view, since c.get() is null afterwards.
  auto* empty = client::Offering(c.get(), client::Operation::kCheckoutDepthEmpty);
  auto* depth = client::Offering(c.get(), client::Operation::kSetDepth);
  auto* fetch = client::Offering(c.get(), client::Operation::kFetchSparsePath);
  // The two abilities go together: a client with the depth-empty checkout and the fetch but no
  // depth update gets fetchingAttachmentSVN, which offers neither of the pair.
  if (empty != nullptr && depth != nullptr) {
    if (fetch != nullptr) return std::make_shared<fullFetchingAttachmentSVN>(std::move(c), *empty, *depth, *fetch);
    return std::make_shared<fullAttachmentSVN>(std::move(c), *empty, *depth);
  }
  if (fetch != nullptr) return std::make_shared<fetchingAttachmentSVN>(std::move(c), *fetch);
  return std::make_shared<clientAttachmentSVN>(std::move(c));
}

base::Status prepareLifecycleWC(const base::Context& ctx, const infoFunc& get_info, const std::string& folder,
                                const WorkingCopyIdentity& expected) {
  const std::string info = TAVREL_TRY(get_info(ctx, folder));
  // The URL is compared first because EnsureWorkingCopyIdentity may write the identity file; a
  // working copy of another repository is refused before anything is written into it.
  if (!infoHasURL(info, expected.RepoURL)) return base::Fail("working copy URL does not match lifecycle authority");
  return EnsureWorkingCopyIdentity(folder, expected);
}

bool infoHasURL(std::string_view info, std::string_view url) {
  const std::string_view want = trimTrailingSlashes(url);
  size_t start = 0;
  // After the last line start becomes info.size() + 1, which ends the loop. An empty text gets one
  // pass over an empty line and yields false.
  while (start <= info.size()) {
    size_t end = info.find('\n', start);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!line.starts_with("URL:")) continue;  // a line with blanks before "URL:" never names the URL
    if (trimTrailingSlashes(base::TrimSpace(line.substr(4))) == want) return true;
  }
  return false;
}

bool isTavrelControlPath(std::string_view root, std::string_view entry) {
  // Cleaning works on the text alone: "sub/../.tavrel/state" becomes ".tavrel/state" and matches,
  // while "../Docs/.tavrel" keeps its ".." and does not, even when root is itself named Docs.
  std::string rel = base::CleanPath(entry);
  if (base::IsAbsPath(rel)) {
    const std::string base = base::CleanPath(root);
    if (rel == base) {
      rel = ".";
    } else {
      // The prefix ends in a slash so that "/home/u/Docsx/.tavrel" is not taken to lie inside
      // "/home/u/Docs"; the root "/" already ends in one and must not get a second.
      const std::string prefix = base == "/" ? base : base + "/";
      if (!base::IsAbsPath(base) || !rel.starts_with(prefix)) return false;
      rel = rel.substr(prefix.size());
    }
  }
  // The slash in the second test keeps names such as ".tavrelx" out.
  return rel == ".tavrel" || rel.starts_with(".tavrel/");
}

// A checkout cut before it wrote its working copy's database (the daemon
// stopped or killed at its start) leaves a .svn whose wc.db has no tables;
// nothing in it is a working copy, so the next checkout starts it afresh.
bool unwrittenWorkingCopy(const base::Error& err) {
  return err.Message().find("no such table: wcroot") != std::string::npos;
}

base::Result<std::string> lifecycleSVN::CheckoutText(const base::Context& ctx, const std::string& url,
                                                     const std::string& root) {
  // Settled first, so a URL that the operation may not check out fails before the folder is looked
  // at or created.
  const WorkingCopyIdentity expected = TAVREL_TRY(expected_(url, root));
  const infoFunc info = [c = client_](const base::Context& x, const std::string& target) {
    return c->GetInfo(x, target);
  };
  struct stat st {};
  const std::string meta = base::JoinPath(root, ".svn");
  // An existing ".svn" of any kind must pass the identity check before Checkout may resume it.
  // Without one, the folder counts as unbound and goes straight to the checkout.
  if (::lstat(meta.c_str(), &st) == 0) {
    base::Status prepared = prepareLifecycleWC(ctx, info, root, expected);
    // Only the missing-table failure lets the method go on; another URL, a foreign identity or any
    // other unreadable working copy is returned with the folder left in place.
    if (!prepared && !unwrittenWorkingCopy(prepared.error())) return base::Fail(prepared.error());
    if (!prepared) {
      talk::With("lifecycle")
          .Warnf("checkout at %s starts again: its working copy was never written: %v", root, prepared.error());
      std::error_code ec;
      // Removes ".svn" alone, so files that lie beside it stay and the new checkout runs over
      // them. The overload with ec reports a failure instead of throwing.
      std::filesystem::remove_all(meta, ec);
      if (ec) return base::Fail(base::Errorf("remove unwritten working copy %q: %s", meta, ec.message()));
    }
  } else if (errno != ENOENT) {
    // With an error such as EACCES it is unknown whether the folder is bound, so the checkout does
    // not start.
    return base::Fail(base::ErrnoError("lstat", meta, errno));
  }
  std::string revision = TAVREL_TRY(client_->Checkout(ctx, url, root));
  // A fresh folder has no identity file until this call writes it. If the call fails, the files
  // already checked out remain, and the next attempt meets the check above.
  TAVREL_TRY(prepareLifecycleWC(ctx, info, root, expected));
  return revision;
}

base::Status lifecycleSVN::Checkout(const base::Context& ctx, const std::string& url, const std::string& root) {
  // The interface of the initial import has no place for the revision text, so it is dropped here;
  // callers that need it use CheckoutText.
  TAVREL_TRY(CheckoutText(ctx, url, root));
  return base::Ok();
}

base::Result<std::vector<client::StatusEntry>> lifecycleSVN::Status(const base::Context& ctx, const std::string& root,
                                                                    const std::vector<std::string>& paths) {
  return client_->Status(ctx, root, paths);
}

base::Status lifecycleSVN::Add(const base::Context& ctx, const std::string& root,
                               const std::vector<std::string>& paths) {
  TAVREL_TRY(client_->Add(ctx, root, paths));
  return base::Ok();
}

base::Status lifecycleSVN::Commit(const base::Context& ctx, const std::string& root,
                                  const std::vector<std::string>& paths, const std::string& message) {
  TAVREL_TRY(client::CommitPaths(*client_, ctx, root, paths, message));
  return base::Ok();
}

base::Result<int64_t> lifecycleSVN::Revision(const base::Context& ctx, const std::string& url) {
  return client_->Revision(ctx, url);
}

base::Status lifecycleSVN::Revert(const base::Context& ctx, const std::string& root,
                                  const std::vector<std::string>& paths) {
  // Revert is optional in a client, so it is looked up on each call and refused before any path is
  // touched.
  auto* reverter = client::Offering(client_.get(), client::Operation::kRevert);
  if (reverter == nullptr) return base::Fail("lifecycle client does not support revert");
  TAVREL_TRY(reverter->Revert(ctx, root, paths));
  return base::Ok();
}

}  // namespace tavrel::provisioner::detail

namespace tavrel::provisioner {

std::shared_ptr<detail::attachmentSVN> DefaultAttachmentSVN(const clientprofile::Profile& profile,
                                                            const std::string& operation_id) {
  // Each call builds a new client, and the returned view is its owner here.
  return detail::attachmentSVNOver(client::New(detail::lifecycleSVNOptions(profile, "svn:attachment:" + operation_id)));
}

}  // namespace tavrel::provisioner
