// transaction_fixture.hpp: a real client with faults put between it and the durable commit, for tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/client/client.hpp"
#include "pkg/client/operations.hpp"

namespace tavrel::commit::testing {

// Forwards everything to a real client. A test puts its fault around the
// commit (commit: given the real call, answers the outcome) or the head
// query, and counts the cleanups, commits and status reads.
class FaultClient : public client::Client {
 public:
  using RealCommit = std::function<client::CommitOutcome()>;
  // The inner client must not be null, since the forwards dereference it unchecked. Ownership is
  // shared, so the test may drop its own pointer.
  explicit FaultClient(std::shared_ptr<client::Client> inner) : in_(std::move(inner)) {}

  // A fixed list of five, not the inner client's answer. The calls are forwarded without asking
  // again, so the inner client must be able to carry out all five.
  bool Offers(client::Operation op) const override {
    return op == client::Operation::kCommitTransaction || op == client::Operation::kReconcileCommit ||
           op == client::Operation::kInspectCommitWriter || op == client::Operation::kReleaseCommitWriter ||
           op == client::Operation::kLogMessages;
  }

  // Free to skip the real call or to change its answer. A hook that returns a failure without
  // calling real is a commit lost before it was sent; one that calls real, lands revision 2 and
  // then returns a failure is a lost reply. Left empty, the real call runs alone. The hooks are
  // plain functions without a lock, so set them while no other thread can be inside a call.
  std::function<client::CommitOutcome(const RealCommit& real)> commit;
  // Runs on the thread that asks for the head, before the query goes out. FindCommit does not run
  // it.
  std::function<void()> beforeHead;
  // Called before the scheduling of additions.
  std::function<void()> beforeAdd;
  // A failure of a deletion's scheduling, answered instead of the real call.
  std::function<base::Status()> beforeDelete;
  // The counters are atomic because the service may call from another thread than the one the test
  // reads on. Each goes up before its call is forwarded, so a failed call counts too. Nothing
  // resets them: to count one phase, take the difference from an earlier reading.
  std::atomic<int> cleanups{0};
  // Durable commits only, including those whose script never made the real call. One means one
  // attempt, not one revision.
  std::atomic<int> commits{0};
  std::atomic<int> statuses{0};
  // Counts LogMessages alone; the receipt lookup through FindCommit is not part of it.
  std::atomic<int> logReads{0};

  // The way past the hooks and counters, for a call the test does not want scripted or counted.
  client::Client& inner() { return *in_; }

  base::Result<std::string> Add(const base::Context& c, const std::string& r,
                                const std::vector<std::string>& p) override {
    // This hook has no answer to give, so it can delay or observe an addition but not fail it. A
    // test blocks here to show that something else happens while the batch is being scheduled.
    if (beforeAdd) beforeAdd();
    return in_->Add(c, r, p);
  }
  base::Result<std::string> Checkout(const base::Context& c, const std::string& u, const std::string& l) override {
    return in_->Checkout(c, u, l);
  }
  base::Result<std::string> Cleanup(const base::Context& c, const std::string& wc) override {
    cleanups.fetch_add(1);
    return in_->Cleanup(c, wc);
  }
  // A durable commit goes to the transaction's committer, counted and
  // scripted; any other to the inner client.
  client::CommitOutcome Commit(const base::Context& c, const client::CommitRequest& q) override {
    if (!q.Durable) return in_->Commit(c, q);
    commits.fetch_add(1);
    // Captures the context and the request by reference, so a hook may call it several times but
    // must not keep it after returning.
    RealCommit real = [&] { return tx().Commit(c, q); };
    // The caller sees what the hook returns, which may differ from what the repository now holds.
    return commit ? commit(real) : real();
  }
  base::Result<std::string> Delete(const base::Context& c, const std::string& r,
                                   const std::vector<std::string>& p) override {
    if (beforeDelete) {
      // The inner client is not reached, so nothing gets scheduled and the working copy stays as
      // the steps before left it. An Ok answer falls through to the real deletion.
      if (auto st = beforeDelete(); !st) return base::Fail(st.error());
    }
    return in_->Delete(c, r, p);
  }
  base::Result<std::string> DeleteKeepLocal(const base::Context& c, const std::string& r,
                                            const std::vector<std::string>& p) override {
    // Neither beforeDelete nor a counter applies to this variant.
    return in_->DeleteKeepLocal(c, r, p);
  }
  base::Result<std::string> GetInfo(const base::Context& c, const std::string& t) override {
    return in_->GetInfo(c, t);
  }
  base::Result<std::string> PropDel(const base::Context& c, const std::string& r, const std::string& n,
                                    const std::vector<std::string>& p) override {
    return in_->PropDel(c, r, n, p);
  }
  base::Result<std::string> PropGet(const base::Context& c, const std::string& r, const std::string& n,
                                    const std::vector<std::string>& p) override {
    return in_->PropGet(c, r, n, p);
  }
  base::Result<client::PropertyMap> PropList(const base::Context& c, const std::string& r,
                                             const std::string& n) override {
    return in_->PropList(c, r, n);
  }
  base::Result<std::string> PropSet(const base::Context& c, const std::string& r, const std::string& n,
                                    const std::string& v, const std::vector<std::string>& p) override {
    return in_->PropSet(c, r, n, v, p);
  }
  base::Result<std::string> Resolve(const base::Context& c, const std::string& wc, const std::vector<std::string>& p,
                                    const std::string& a) override {
    return in_->Resolve(c, wc, p, a);
  }
  base::Result<int64_t> Revision(const base::Context& c, const std::string& t) override { return in_->Revision(c, t); }
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& c, const std::string& r,
                                                        const std::vector<std::string>& p) override {
    statuses.fetch_add(1);
    return in_->Status(c, r, p);
  }
  base::Result<std::string> Update(const base::Context& c, const std::string& l) override { return in_->Update(c, l); }
  base::Result<std::string> UpdateDepthEmpty(const base::Context& c, const std::string& r,
                                             const std::vector<std::string>& p) override {
    return in_->UpdateDepthEmpty(c, r, p);
  }
  client::TextOutcome Lock(const base::Context& c, const std::string& r, const std::vector<std::string>& p) override {
    return in_->Lock(c, r, p);
  }
  client::TextOutcome LockWithComment(const base::Context& c, const std::string& r, const std::vector<std::string>& p,
                                      const std::string& m, bool f) override {
    return in_->LockWithComment(c, r, p, m, f);
  }
  client::TextOutcome Unlock(const base::Context& c, const std::string& r, const std::vector<std::string>& p) override {
    return in_->Unlock(c, r, p);
  }
  base::Result<std::optional<client::LockInfo>> LockInfo(const base::Context& c, const std::string& r,
                                                         const std::string& p) override {
    return in_->LockInfo(c, r, p);
  }

  base::Result<int64_t> CommitHead(const base::Context& c, const std::string& url) override {
    // With one FaultClient for the service and another for its head reads, this hook on each tells
    // which of the two was asked.
    if (beforeHead) beforeHead();
    return tx().CommitHead(c, url);
  }
  base::Result<int64_t> FindCommit(const base::Context& c, const std::string& url, const std::string& id,
                                   int64_t first) override {
    // No hook here: after a scripted outcome the lookup still reads the real log, so recovery is
    // judged by what truly landed.
    return tx().FindCommit(c, url, id, first);
  }
  bool GatesCommitStart() override { return in_->GatesCommitStart(); }
  base::Status ReconcileCommit(const base::Context& c, const std::string& wc, const std::string& url,
                               const std::vector<std::string>& paths, const std::string& id, int64_t rev) override {
    return in_->ReconcileCommit(c, wc, url, paths, id, rev);
  }
  base::Result<std::string> InspectCommitWriter(const base::Context& c, const std::string& wc) override {
    return in_->InspectCommitWriter(c, wc);
  }
  base::Status ReleaseCommitWriter(const base::Context& c, const std::string& wc, const std::string& id) override {
    return in_->ReleaseCommitWriter(c, wc, id);
  }
  base::Result<std::vector<client::LogMessage>> LogMessages(const base::Context& c, const std::string& t, int64_t from,
                                                            int64_t to) override {
    logReads.fetch_add(1);
    return in_->LogMessages(c, t, from, to);
  }

 private:
  // Commit, CommitHead and FindCommit go through here, while the reconciling and writer calls use
  // in_ directly. Both are one object, and must stay so, or the commit and its reconciliation
  // would act through different clients.
  client::Client& tx() { return *in_; }
  std::shared_ptr<client::Client> in_;
};

}  // namespace tavrel::commit::testing
