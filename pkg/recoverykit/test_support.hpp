// test_support.hpp: fixtures shared by the recovery kit tests: fixed
// identifiers and times, manifests, final kits, and a small SSH server that
// speaks the server's half of "tavrel recovery-v1" from what a test gives it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshserver/server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/codec.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::recoverykit::testsupport {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

inline constexpr std::string_view kOperation = "5f1c2a36-9d0e-4b7a-8c31-2e6f4d9a7b10";
inline constexpr std::string_view kRealm = "a3e9b5c1-7f24-4d68-9b0a-1c5e8f3d2a47";
inline constexpr std::string_view kRepoA = "0c7d3e91-4a5b-4f62-8e17-b93a6d2c5f08";
inline constexpr std::string_view kRepoB = "d81f6a2e-3b9c-4e57-a0d4-7c2b1e9f6a35";
inline constexpr std::string_view kArchiveA = "e4a2c6b8-1d3f-4a57-9c0e-8b6d2f4a1c73";
inline constexpr std::string_view kArchiveB = "17b9d3f5-6e2a-4c81-b4d7-3a9e5c1f8b26";

inline base::WallTime At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_THAT(t, IsOk());
  return t ? t->time : base::WallTime{};
}

// Created 1 January 2026, downloads until 1 February, held until 1 March.
inline RecoveryManifest Manifest(std::vector<RecoveryArchive> archives, std::string_view operation = kOperation,
                                 std::string_view realm = kRealm) {
  RecoveryManifest m;
  m.Schema = "tavrel.realm-recovery-manifest/v1";
  m.OperationID = operation;
  m.RealmID = realm;
  m.Archives = std::move(archives);
  m.CreatedAt = At("2026-01-01T00:00:00Z");
  m.DownloadUntil = At("2026-02-01T00:00:00Z");
  m.AdminGraceUntil = At("2026-03-01T00:00:00Z");
  return m;
}

inline RecoveryArchive ArchiveOf(std::string_view archive_id, std::string_view repo_id, std::string_view bytes) {
  return RecoveryArchive{std::string(archive_id), std::string(repo_id), base::Sha256Hex(bytes),
                         static_cast<int64_t>(bytes.size())};
}

// "pattern ssh-ed25519 AAAA...".
inline std::string PinLine(std::string_view pattern, const sshconv::Ed25519Key& key) {
  return std::string(pattern) + " " + key.AuthorizedKey();
}

inline sshconv::Ed25519Key NewKey() {
  auto k = sshconv::Ed25519Key::Generate();
  EXPECT_THAT(k, IsOk());
  return k ? std::move(*k) : sshconv::Ed25519Key{};
}

// A final kit for the server at address pinned to host_key.
inline Kit FinalKit(std::string_view address, std::string_view pin, const RecoveryManifest& manifest) {
  auto draft = CreateDraft(address, pin, manifest.OperationID, manifest.RealmID);
  EXPECT_THAT(draft, IsOk());
  if (!draft) return {};
  auto kit = Finalize(draft->kit, manifest);
  EXPECT_THAT(kit, IsOk());
  return kit ? *kit : Kit{};
}

inline std::string ManifestText(const RecoveryManifest& m) {
  auto text = control::v1::Marshal(m);
  EXPECT_THAT(text, IsOk());
  return text ? *text : std::string();
}

// The names in a folder, sorted; none for a missing folder.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The server's half of the recovery command on loopback, with its own host
// key: "list" answers manifest_text, "get" answers the bytes kept for the
// archive, each with the exit status and standard error the test sets.
class RecoveryServer {
 public:
  struct Answer {
    std::string bytes;
    int status = 0;
    std::string error_text;
  };

  RecoveryServer() {
    sshserver::Options o;
    o.host_key_pem = *host_key.EncodeOpenSSH("recovery test server");
    o.accept_key = [this](const std::string& account, const std::string& key) {
      std::lock_guard lock(mu_);
      return account == "_tavrel-recovery" && key == accepted_key_;
    };
    o.exec = [this](const base::Context& ctx, const sshserver::ExecRequest& req, sshserver::Streams& io) {
      return Serve(ctx, req, io);
    };
    auto s = sshserver::Server::Start(std::move(o));
    EXPECT_THAT(s, IsOk());
    if (s) server_ = std::move(*s);
  }

  int port() const { return server_ ? server_->port() : 0; }
  std::string Address() const { return base::Sprintf("127.0.0.1:%d", port()); }
  std::string Pin() const { return PinLine(base::Sprintf("[127.0.0.1]:%d", port()), host_key); }

  // The kit's public key, the one login the account accepts.
  void Accept(const Kit& kit) {
    std::string k = kit.PublicKey;
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
    std::lock_guard lock(mu_);
    accepted_key_ = std::move(k);
  }
  void SetManifest(Answer a) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(a);
  }
  void SetArchive(std::string_view archive_id, Answer a) {
    std::lock_guard lock(mu_);
    archives_[std::string(archive_id)] = std::move(a);
  }
  // Called once the first half of this archive's bytes is sent; the rest
  // waits for the connection's end.
  void StallArchive(std::string_view archive_id, std::function<void()> on_half) {
    std::lock_guard lock(mu_);
    stall_id_ = archive_id;
    on_half_ = std::move(on_half);
  }
  // The request lines received, in order.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  sshconv::Ed25519Key host_key = NewKey();

 private:
  int Serve(const base::Context& ctx, const sshserver::ExecRequest& req, sshserver::Streams& io) {
    if (req.command != "tavrel recovery-v1") return 127;
    std::string line;
    char buf[512];
    for (;;) {
      auto n = io.Read(std::span<char>(buf, sizeof buf));
      if (!n) return 1;
      if (*n == 0) break;
      line.append(buf, *n);
      if (line.size() > 4096) return 2;
    }
    Answer answer;
    bool stall = false;
    std::function<void()> on_half;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
      const std::string get = "get " + std::string(kOperation) + " ";
      if (line == "list " + std::string(kOperation) + "\n") {
        answer = manifest_;
      } else if (line.starts_with(get) && line.ends_with("\n")) {
        const std::string id = line.substr(get.size(), line.size() - get.size() - 1);
        auto it = archives_.find(id);
        if (it == archives_.end()) {
          answer = Answer{"", 1, "unknown archive"};
        } else {
          answer = it->second;
          stall = id == stall_id_;
          on_half = on_half_;
        }
      } else {
        answer = Answer{"", 1, "bad request"};
      }
    }
    if (stall) {
      if (!io.Write(answer.bytes.substr(0, answer.bytes.size() / 2))) return 1;
      if (on_half) on_half();
      ctx.Done().WaitForever();
      return 1;
    }
    if (!answer.bytes.empty() && !io.Write(answer.bytes)) return 1;
    if (!answer.error_text.empty() && !io.WriteError(answer.error_text)) return 1;
    return answer.status;
  }

  std::string accepted_key_;
  std::unique_ptr<sshserver::Server> server_;
  std::mutex mu_;
  Answer manifest_;
  std::map<std::string, Answer> archives_;
  std::string stall_id_;
  std::function<void()> on_half_;
  std::vector<std::string> requests_;
};

}  // namespace tavrel::recoverykit::testsupport
