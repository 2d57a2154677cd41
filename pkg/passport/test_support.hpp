// test_support.hpp (tests only): a Subversion client that passes every call
// on to a real one, records which operations ran, and lets a test replace
// single operations.
//
// ForwardingClient offers no optional capability, so it also stands for a
// client without the lock listing; ListingClient adds the listing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/locks.hpp"

namespace tavrel::passport::testing {

// The tree's own tavrel-svn helper, or "" when the build has none.
inline std::string HelperPath() {
#ifdef TAVREL_SVN_PATH
  if (std::filesystem::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// A real client: through the helper, or on the svn command line (which
// alone takes locks over).
inline std::shared_ptr<client::Client> RealClient(bool helper = true) {
  client::Options o;
  if (helper) o.NativeSVNPath = HelperPath();
  o.Timeout = std::chrono::seconds(60);
  return client::New(o);
}

class ForwardingClient : public client::Client {
 public:
  using Paths = std::vector<std::string>;
  explicit ForwardingClient(std::shared_ptr<client::Client> inner) : inner_(std::move(inner)) {}

  // Replacements; an empty one passes the call on.
  std::function<base::Result<std::vector<client::StatusEntry>>(const Paths&)> status;
  std::function<base::Result<client::PropertyMap>(const std::string& name)> prop_list;
  std::function<base::Result<std::string>(const Paths&, const std::string& message)> commit;
  std::function<base::Result<std::string>(const std::string& name, const Paths&)> prop_set;

  // The operations called so far, by name ("Status", "PropList", ...).
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& op) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& c : calls_) n += c == op ? 1 : 0;
    return n;
  }

  base::Result<std::string> Add(const base::Context& ctx, const std::string& root, const Paths& paths) override {
    Note("Add");
    return inner_->Add(ctx, root, paths);
  }
  base::Result<std::string> Checkout(const base::Context& ctx, const std::string& url,
                                     const std::string& local) override {
    Note("Checkout");
    return inner_->Checkout(ctx, url, local);
  }
  base::Result<std::string> Cleanup(const base::Context& ctx, const std::string& wc) override {
    Note("Cleanup");
    return inner_->Cleanup(ctx, wc);
  }
  client::CommitOutcome Commit(const base::Context& ctx, const client::CommitRequest& q) override {
    Note(q.KeepLocks ? "CommitKeepLocks" : "Commit");
    if (commit && !q.KeepLocks) {
      base::Result<std::string> out = commit(q.Paths, q.Message);
      if (!out) return {{}, 0, base::Fail(out.error())};
      return {std::move(*out), 0, base::Ok()};
    }
    return inner_->Commit(ctx, q);
  }
  base::Result<std::string> Delete(const base::Context& ctx, const std::string& root, const Paths& paths) override {
    Note("Delete");
    return inner_->Delete(ctx, root, paths);
  }
  base::Result<std::string> DeleteKeepLocal(const base::Context& ctx, const std::string& root,
                                            const Paths& paths) override {
    Note("DeleteKeepLocal");
    return inner_->DeleteKeepLocal(ctx, root, paths);
  }
  base::Result<std::string> GetInfo(const base::Context& ctx, const std::string& target) override {
    Note("GetInfo");
    return inner_->GetInfo(ctx, target);
  }
  base::Result<std::string> PropDel(const base::Context& ctx, const std::string& root, const std::string& name,
                                    const Paths& paths) override {
    Note("PropDel");
    return inner_->PropDel(ctx, root, name, paths);
  }
  base::Result<std::string> PropGet(const base::Context& ctx, const std::string& root, const std::string& name,
                                    const Paths& paths) override {
    Note("PropGet");
    return inner_->PropGet(ctx, root, name, paths);
  }
  base::Result<client::PropertyMap> PropList(const base::Context& ctx, const std::string& root,
                                             const std::string& name) override {
    Note("PropList");
    if (prop_list) return prop_list(name);
    return inner_->PropList(ctx, root, name);
  }
  base::Result<std::string> PropSet(const base::Context& ctx, const std::string& root, const std::string& name,
                                    const std::string& value, const Paths& paths) override {
    Note("PropSet");
    if (prop_set) return prop_set(name, paths);
    return inner_->PropSet(ctx, root, name, value, paths);
  }
  base::Result<std::string> Resolve(const base::Context& ctx, const std::string& wc, const Paths& paths,
                                    const std::string& accept) override {
    Note("Resolve");
    return inner_->Resolve(ctx, wc, paths, accept);
  }
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& target) override {
    Note("Revision");
    return inner_->Revision(ctx, target);
  }
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                        const Paths& paths) override {
    Note("Status");
    if (status) return status(paths);
    return inner_->Status(ctx, root, paths);
  }
  base::Result<std::string> Update(const base::Context& ctx, const std::string& local) override {
    Note("Update");
    return inner_->Update(ctx, local);
  }
  base::Result<std::string> UpdateDepthEmpty(const base::Context& ctx, const std::string& root,
                                             const Paths& paths) override {
    Note("UpdateDepthEmpty");
    return inner_->UpdateDepthEmpty(ctx, root, paths);
  }
  client::TextOutcome Lock(const base::Context& ctx, const std::string& root, const Paths& paths) override {
    Note("Lock");
    return inner_->Lock(ctx, root, paths);
  }
  client::TextOutcome LockWithComment(const base::Context& ctx, const std::string& root, const Paths& paths,
                                      const std::string& comment, bool force) override {
    Note("LockWithComment");
    return inner_->LockWithComment(ctx, root, paths, comment, force);
  }
  client::TextOutcome Unlock(const base::Context& ctx, const std::string& root, const Paths& paths) override {
    Note("Unlock");
    return inner_->Unlock(ctx, root, paths);
  }
  base::Result<std::optional<client::LockInfo>> LockInfo(const base::Context& ctx, const std::string& root,
                                                         const std::string& path) override {
    Note("LockInfo");
    return inner_->LockInfo(ctx, root, path);
  }

 protected:
  void Note(const char* op) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(op);
  }
  std::shared_ptr<client::Client> inner_;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A forwarding client that can list locks; the listing goes to the inner
// client's unless list replaces it.
class ListingClient : public ForwardingClient {
 public:
  bool Offers(client::Operation op) const override { return op == client::Operation::kListLocks; }
  using ForwardingClient::ForwardingClient;
  std::function<base::Result<std::vector<client::LockEntry>>()> list;

  base::Result<std::vector<client::LockEntry>> ListLocks(const base::Context& ctx, const std::string& root) override {
    Note("ListLocks");
    if (list) return list();
    auto* lister = client::Offering(inner_.get(), client::Operation::kListLocks);
    if (lister == nullptr) return base::Fail("inner client cannot list locks");
    return lister->ListLocks(ctx, root);
  }
};

}  // namespace tavrel::passport::testing
