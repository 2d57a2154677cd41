// manager_test_support.hpp: a scripted in-memory Vozuv server and a manager
// fixture over real folders, for the tests of the manager and its roads.
//
// ScriptedServer answers as a server must: PUT windows only at its durable
// offset (else "vozuv.offset_conflict"), the offset moving after a whole
// window only, commits only of complete generations with the right digest,
// discovery and windows of the files it stores. A script hook sees every
// request first and may answer in the server's place, and a window can be
// held until the test lets it go or the exchange's context ends, which then
// fails as a cut connection does.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"
#include "pkg/whaleclient/exchanger.hpp"
#include "pkg/whaleclient/manager.hpp"

namespace tavrel::whaleclient {

// Reaches the manager's internals that tests set up or inspect.
class ManagerTestPeer {
 public:
  static void SetAfterCaptureRead(Manager& m, std::function<void()> fn) { m.afterCaptureRead_ = std::move(fn); }
  static base::Status EnsureSpace(const std::string& path, int64_t bytes) { return Manager::ensureSpace(path, bytes); }
  static bool Running(Manager& m, const std::string& id) {
    std::lock_guard lock(m.mu);
    return m.cancels.contains(id);
  }
};

namespace testsupport {

namespace v1 = vozuv::v1;
using namespace std::chrono_literals;

inline constexpr std::string_view kServer = "srv-1";
inline constexpr std::string_view kRepo = "0b7c6a9e-58f1-4f0e-9d7a-3c1a2b4d5e6f";

inline std::string Content(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 23);
  return s;
}

class ScriptedServer final : public Exchanger {
 public:
  struct Upload {
    v1::Identity identity;
    std::string bytes;  // the durable prefix
    int64_t revision = 0;
  };
  struct Stored {
    v1::Identity identity;
    std::string bytes;  // served by windows (may differ from the identity's digest)
    int64_t revision = 0;
  };
  // Answers in the server's place when it returns a value.
  using Script = std::function<std::optional<base::Result<v1::Response>>(const v1::Request&)>;

  // Puts a file on the server for downloads: identity from its bytes.
  v1::Identity Store(std::string_view path, std::string bytes, int64_t revision = 7) {
    std::lock_guard lock(mu_);
    Stored s;
    s.identity = v1::Identity{.LogicalRepoID = std::string(kRepo),
                              .LogicalPath = std::string(path),
                              .GenerationID = base::Uuid::NewRandom().String(),
                              .ExpectedSize = static_cast<int64_t>(bytes.size()),
                              .SHA256 = base::Sha256Hex(bytes)};
    s.bytes = std::move(bytes);
    s.revision = revision;
    stored_[std::string(path)] = s;
    return s.identity;
  }
  void Corrupt(std::string_view path, std::string bytes) {
    std::lock_guard lock(mu_);
    stored_[std::string(path)].bytes = std::move(bytes);
  }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // The next window of this operation is held: once it has taken `after`
  // bytes it waits until Let() or the end of the exchange's context.
  void HoldNext(std::string_view operation, int64_t after = 0) {
    std::lock_guard lock(mu_);
    hold_op_ = std::string(operation);
    hold_after_ = after;
    holding_ = false;
    let_go_ = false;
  }
  // Waits until a held window is waiting.
  bool WaitHeld(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return holding_; });
  }
  void Let() {
    std::lock_guard lock(mu_);
    let_go_ = true;
    cv_.notify_all();
  }
  std::vector<v1::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Operations() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.Operation);
    return out;
  }
  // Payload bytes that reached the server in PUT windows, whole or cut.
  int64_t BytesReceived() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::optional<Upload> UploadOf(const std::string& generation) const {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(generation);
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
  }
  // Makes the server hold the first n bytes of a generation as durable
  // without the client having heard of it (an answer lost on the way).
  void SetDurable(const v1::Identity& id, std::string bytes) {
    std::lock_guard lock(mu_);
    uploads_[id.GenerationID] = Upload{id, std::move(bytes), 0};
  }

  base::Result<v1::Response> Do(const base::Context& ctx, const v1::Request& req, v1::Reader* payload,
                                const std::vector<v1::Writer*>& dests) override {
    if (auto st = v1::Validate(req); !st) return base::Fail(st.error());
    Script script;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      script = script_;
    }
    if (script) {
      if (auto answer = script(req)) return *answer;
    }
    if (req.Operation == v1::kOperationPutWindow) return putWindow(ctx, req, payload);
    if (req.Operation == v1::kOperationPutStatus) {
      std::lock_guard lock(mu_);
      return ok(req, resultOf(req, static_cast<int64_t>(uploads_[req.Identity.GenerationID].bytes.size())));
    }
    if (req.Operation == v1::kOperationPutCommit) return putCommit(req);
    if (req.Operation == v1::kOperationGetDiscover) {
      std::lock_guard lock(mu_);
      auto it = stored_.find(req.Identity.LogicalPath);
      if (it == stored_.end()) return refuse("VOZUV-1001", "vozuv.operation_failed", "no such content");
      v1::Result r = resultOf(req, 0);
      r.Identity = it->second.identity;
      r.Revision = it->second.revision;
      return ok(req, r);
    }
    if (req.Operation == v1::kOperationGetQuote) {
      std::lock_guard lock(mu_);
      if (!stored_.contains(req.Identity.LogicalPath)) {
        return refuse("VOZUV-1001", "vozuv.operation_failed", "no such content");
      }
      return ok(req, resultOf(req, 0));
    }
    if (req.Operation == v1::kOperationGetWindow) return getWindow(ctx, req, dests);
    if (req.Operation == v1::kOperationGetRelease) {
      v1::Result r = resultOf(req, 0);
      r.State = std::string(v1::kStateLocal);
      return ok(req, r);
    }
    return base::Fail("unexpected operation");
  }

  static base::Result<v1::Response> ok(const v1::Request& req, v1::Result r, std::string_view status = "ok") {
    v1::Response resp;
    resp.RequestID = req.RequestID;
    resp.Operation = req.Operation;
    resp.Status = std::string(status);
    resp.Result = std::move(r);
    return resp;
  }
  static base::Result<v1::Response> refuse(std::string code, std::string key, std::string message) {
    return base::Fail(NewRemoteError(v1::ErrorBody{std::move(code), std::move(key), std::move(message), {}}));
  }
  static v1::Result resultOf(const v1::Request& req, int64_t offset) {
    v1::Result r;
    r.GenerationID = req.Identity.GenerationID;
    r.TransferID = req.TransferID;
    r.Offset = offset;
    r.State = "open";
    return r;
  }

 private:
  // Waits at a held window; false when the context ended first.
  bool holdHere(const base::Context& ctx, const v1::Request& req, int64_t taken) {
    std::unique_lock lock(mu_);
    if (hold_op_ != req.Operation || taken < hold_after_) return true;
    hold_op_.clear();
    holding_ = true;
    cv_.notify_all();
    while (!let_go_ && !ctx.IsDone()) cv_.wait_for(lock, 2ms);
    holding_ = false;
    return !ctx.IsDone();
  }

  base::Result<v1::Response> putWindow(const base::Context& ctx, const v1::Request& req, v1::Reader* payload) {
    {
      std::lock_guard lock(mu_);
      Upload& up = uploads_[req.Identity.GenerationID];
      up.identity = req.Identity;
      if (static_cast<int64_t>(up.bytes.size()) != req.Offset) {
        return refuse("VOZUV-2003", "vozuv.offset_conflict", "Vozuv resume offset conflicts with durable state");
      }
    }
    if (!payload) return base::Fail("Vozuv PUT window requires payload");
    std::string window;
    std::vector<char> buf(1024);
    while (static_cast<int64_t>(window.size()) < req.PayloadSize) {
      if (!holdHere(ctx, req, static_cast<int64_t>(window.size()))) {
        return base::Fail("send Vozuv window: connection closed");
      }
      size_t want = std::min<size_t>(buf.size(), req.PayloadSize - window.size());
      size_t n = TAVREL_TRY(payload->Read(std::span<char>(buf.data(), want)));
      if (n == 0) return base::Fail("send Vozuv window: payload ended early");
      window.append(buf.data(), n);
      std::lock_guard lock(mu_);
      received_ += static_cast<int64_t>(n);
    }
    std::lock_guard lock(mu_);
    Upload& up = uploads_[req.Identity.GenerationID];
    up.bytes += window;
    return ok(req, resultOf(req, static_cast<int64_t>(up.bytes.size())));
  }

  base::Result<v1::Response> putCommit(const v1::Request& req) {
    std::lock_guard lock(mu_);
    Upload& up = uploads_[req.Identity.GenerationID];
    if (static_cast<int64_t>(up.bytes.size()) != req.Identity.ExpectedSize ||
        base::Sha256Hex(up.bytes) != req.Identity.SHA256) {
      return refuse("VOZUV-2004", "vozuv.digest_mismatch", "Vozuv payload size or sha256 mismatch");
    }
    if (up.revision == 0) up.revision = ++next_revision_;
    v1::Result r = resultOf(req, static_cast<int64_t>(up.bytes.size()));
    r.Revision = up.revision;
    return ok(req, r);
  }

  base::Result<v1::Response> getWindow(const base::Context& ctx, const v1::Request& req,
                                       const std::vector<v1::Writer*>& dests) {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      auto it = stored_.find(req.Identity.LogicalPath);
      if (it == stored_.end()) return refuse("VOZUV-1001", "vozuv.operation_failed", "no such content");
      bytes = it->second.bytes.substr(req.Offset, req.PayloadSize);
    }
    if (dests.size() != 1 || dests[0] == nullptr) return base::Fail("Vozuv GET window requires one destination");
    for (size_t at = 0; at < bytes.size(); at += 1024) {
      if (!holdHere(ctx, req, static_cast<int64_t>(at))) return base::Fail("receive Vozuv window: connection closed");
      TAVREL_TRY(dests[0]->Write(std::string_view(bytes).substr(at, 1024)));
    }
    v1::Result r = resultOf(req, req.Offset);
    r.PayloadSize = static_cast<int64_t>(bytes.size());
    return ok(req, r);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<v1::Request> requests_;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, Stored> stored_;
  int64_t received_ = 0;
  int64_t next_revision_ = 40;
  std::string hold_op_;
  int64_t hold_after_ = 0;
  bool holding_ = false;
  bool let_go_ = false;
};

inline clientprofile::Profile TestProfile() {
  clientprofile::Profile p;
  p.Schema = std::string(clientprofile::kSchema);
  p.ServerID = std::string(kServer);
  p.Address = "127.0.0.1";
  p.SSHPort = 22;
  return p;
}

// A manager over a temporary root wired to one scripted server, with a
// task lifetime the test can wait on. Managers made with Open share the
// root, as a daemon started again would.
class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture() {
    std::tie(ctx_, stop_) = base::Context::WithCancel(runtime::WithLifetime(base::Context::Background(), &lifetime_));
    manager_ = Open();
  }
  ~ManagerFixture() override {
    stop_();
    lifetime_.Wait();
  }

  std::unique_ptr<Manager> Open() {
    auto m = NewManager(root_.native(), {TestProfile()});
    EXPECT_THAT(m, testing::IsOk());
    (*m)->TransportFor = [server = server_](const clientprofile::Profile&) -> base::Result<std::shared_ptr<Exchanger>> {
      return std::shared_ptr<Exchanger>(server);
    };
    return std::move(*m);
  }

  // Stops every task of the fixture's context (the daemon's stop) and waits
  // for them; later work uses a fresh context.
  void StopDaemon() {
    stop_();
    lifetime_.Wait();
    std::tie(ctx_, stop_) = base::Context::WithCancel(runtime::WithLifetime(base::Context::Background(), &lifetime_));
  }

  // Waits until the operation has no task.
  void WaitIdle(Manager& m, const std::string& id) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (ManagerTestPeer::Running(m, id) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(ManagerTestPeer::Running(m, id)) << "task of " << id << " still running";
  }

  Operation Record(const std::string& id) {
    auto op = manager_->Get(id);
    EXPECT_THAT(op, testing::IsOk());
    return op ? *op : Operation{};
  }

  std::filesystem::path WriteSource(std::string_view name, const std::string& bytes) {
    std::filesystem::path p = files_ / name;
    testing::WriteFile(p, bytes);
    return p;
  }

  testing::TempDir tmp_;
  std::filesystem::path root_ = tmp_ / "whales";
  std::filesystem::path files_ = tmp_ / "files";
  std::shared_ptr<ScriptedServer> server_ = std::make_shared<ScriptedServer>();
  runtime::Lifetime lifetime_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::unique_ptr<Manager> manager_;
};

inline bool Exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace testsupport
}  // namespace tavrel::whaleclient
