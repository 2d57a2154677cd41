/*
 * Puts the passport manager behind the daemon's PassportManager interface. adaptPassportManager
 * refuses a null manager and wraps any other in managerAdapter, whose methods forward to it and
 * turn its outcomes and records into the interface's own types. The adapter and the end functions
 * it hands out share ownership of the manager, so an open gate can still be ended after the
 * adapter is gone.
 */
#include "pkg/repoinstances/passport_adapter.hpp"

#include <utility>

namespace tavrel::repoinstances::detail {

namespace {

// The end of one open gate. The gate's end is declared after the manager,
// so it is destroyed first: a gate dropped without its call is released
// while its manager still exists.
struct gateEnd {
  std::shared_ptr<passport::Manager> manager;
  passport::PublishEnd end;
  void operator()() const { end(); }
};

class managerAdapter final : public PassportManager {
 public:
  explicit managerAdapter(std::shared_ptr<passport::Manager> m) : m_(std::move(m)) {}

  void Run(const base::Context& ctx) override { m_->Run(ctx); }

  base::Status ReleaseAll(const base::Context& ctx) override { return m_->ReleaseAll(ctx); }

  base::Result<std::string> Acquire(const base::Context& ctx, const std::vector<std::string>& paths,
                                    const std::string& realm) override {
    passport::AcquireOutcome out = m_->Acquire(ctx, paths, realm);
    // Output is handed on only when Err holds no failure; otherwise the caller gets the error
    // alone and any text that came with it is dropped. Release follows the same rule.
    if (!out.Err) return base::Fail(out.Err.error());
    return std::move(out.Output);
  }

  base::Result<std::string> Release(const base::Context& ctx, const std::vector<std::string>& paths) override {
    passport::OutputOutcome out = m_->Release(ctx, paths);
    if (!out.Err) return base::Fail(out.Err.error());
    return std::move(out.Output);
  }

  base::Status AcquireOwned(const base::Context& ctx, const std::vector<std::string>& paths,
                            const std::string& realm) override {
    return m_->AcquireOwned(ctx, paths, realm);
  }

  base::Result<std::function<void()>> BeginPublish(const base::Context& ctx,
                                                   const std::vector<std::string>& paths) override {
    passport::PublishEnd end = TAVREL_TRY(m_->BeginPublish(ctx, paths));
    // A refused gate has already returned above, so an end function exists only for a gate that
    // opened. std::function may copy its target, and every copy of gateEnd carries its own share
    // in the manager.
    return std::function<void()>(gateEnd{m_, std::move(end)});
  }

  base::Status AutoUnlockOwned(const base::Context& ctx, const std::string& wc, const std::string& realm) override {
    return m_->AutoUnlockOwned(ctx, wc, realm);
  }

  void Touch(const std::string& path) override { m_->Touch(path); }
  void MarkPublished(const std::vector<std::string>& paths) override { m_->MarkPublished(paths); }
  void ForgetRemoved(const std::vector<std::string>& paths) override { m_->ForgetRemoved(paths); }

  std::vector<PassportView> Snapshot() override {
    std::vector<PassportView> out;
    for (passport::Passport& p : m_->Snapshot()) {
      out.push_back(PassportView{
          .Path = std::move(p.Path), .FencingToken = std::move(p.FencingToken), .State = std::move(p.State)});
    }
    return out;
  }

 private:
  std::shared_ptr<passport::Manager> m_;
};

}  // namespace

base::Result<std::shared_ptr<PassportManager>> adaptPassportManager(std::shared_ptr<passport::Manager> manager) {
  // The forwarding methods use m_ without a check, so null has to stop here.
  if (!manager) return base::Fail("passport manager is required");
  return std::shared_ptr<PassportManager>(std::make_shared<managerAdapter>(std::move(manager)));
}

}  // namespace tavrel::repoinstances::detail
