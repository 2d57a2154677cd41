// sharing_test_support.hpp: what the tests of the realm, sharing and
// reservation commands share: a call log for their scripted services and a
// served daemon that knows two servers of one realm with repositories of two
// realms.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver::testsupport {

// What a scripted service was asked, one line per call in order, the time
// left on the budget of the latest call, and the failure it is told to
// answer with. Calls arrive on connection threads.
class CallLog {
 public:
  // Records the call; the failure to answer, when one is set.
  std::optional<base::Error> Saw(const base::Context& ctx, std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (auto d = ctx.Deadline()) budget_ = *d - ctx.GetClock()->Now();
    return failure_;
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<base::Clock::Duration> Budget() const {
    std::lock_guard lock(mu_);
    return budget_;
  }
  void FailWith(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    budget_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<base::Clock::Duration> budget_;
  std::optional<base::Error> failure_;
};

// The realm this installation belongs to, another one, and the two servers
// it is activated on.
inline constexpr char kOwnRealm[] = "realm-own";
inline constexpr char kOtherRealm[] = "realm-other";
inline constexpr char kHome[] = "home";
inline constexpr char kOffice[] = "office";

inline cv1::ErrorBody Refused(std::string code, std::string key, std::string hint) {
  return ErrBody(std::move(code), std::move(key), "ERROR", std::move(hint));
}
inline cv1::ErrorBody InvalidPayloadRefusal() { return Refused("PROTO-0001", "proto.invalid_payload", "NONE"); }
inline cv1::ErrorBody RepoNotFoundRefusal() { return Refused("PROTO-0005", "proto.repo_not_found", "NONE"); }

// One request and the refusal it must get.
struct RefusalCase {
  std::string command;
  std::string payload;
  cv1::ErrorBody want;
  // The envelope's repository, empty for none.
  std::string envelope_repo = "";
};

// One request that must reach its service as exactly that one call.
struct CallCase {
  std::string command;
  std::string payload;
  // The line the service logs.
  std::string call;
  // The answer's result; empty: not compared.
  std::string result;
  std::string envelope_repo = "";
};

// A served daemon activated on both servers as a creating writer of its
// realm. Home holds "own" (this realm's) and "foreign" (the other realm's);
// office holds "remote" (this realm's).
struct SharingDaemon : ServedDaemon {
  void SetUp() override {
    ServedDaemon::SetUp();
    Activate(kHome);
    Activate(kOffice);
    Project(kHome, "own", kOwnRealm);
    Project(kHome, "foreign", kOtherRealm);
    Project(kOffice, "remote", kOwnRealm);
  }

  void Activate(const std::string& server, std::string role = "rw", std::string realm = kOwnRealm,
                bool creator = true) {
    daemon.RegisterActivation(cv1::ActivationStatus{.ServerID = server,
                                                    .DisplayName = server,
                                                    .ClientRole = std::move(role),
                                                    .RealmID = std::move(realm),
                                                    .CanCreateRepositories = creator});
  }
  void Project(const std::string& server, const std::string& id, const std::string& owner) {
    daemon.RegisterProjectedRepoPolicy(id, id, "svn+ssh://" + server + "/" + id, server, "rw", "active", owner,
                                       "optional", false);
  }

  cv1::ErrorBody Refusal(const RefusalCase& c) {
    const cv1::Response r = Ask(c.command, c.envelope_repo, c.payload);
    EXPECT_EQ(r.status, "error") << c.command << " " << c.payload << ": " << r.result;
    return r.error.value_or(cv1::ErrorBody{});
  }
  // Every case gets its refusal and the log stays empty: no check lets a
  // call through.
  void ExpectRefusals(const std::vector<RefusalCase>& cases, const CallLog& log) {
    for (const RefusalCase& c : cases) {
      EXPECT_EQ(Refusal(c), c.want) << c.command << " " << c.payload << " envelope " << c.envelope_repo;
    }
    EXPECT_TRUE(log.Seen().empty()) << ::testing::PrintToString(log.Seen());
  }
  // Every case is answered ok after one call of its service, made on a
  // budget of the given length.
  void ExpectCalls(const std::vector<CallCase>& cases, CallLog& log, base::Clock::Duration budget) {
    for (const CallCase& c : cases) {
      log.Clear();
      const std::string result = OkResult(c.command, c.payload, c.envelope_repo);
      if (!c.result.empty()) {
        EXPECT_EQ(result, c.result) << c.command;
      }
      EXPECT_THAT(log.Seen(), ::testing::ElementsAre(c.call)) << c.command;
      EXPECT_EQ(log.Budget(), std::optional<base::Clock::Duration>(budget)) << c.command;
    }
  }
  // Every case reaches its service, which fails, and gets its failure.
  void ExpectFailures(const std::vector<RefusalCase>& cases, CallLog& log) {
    log.Clear();
    for (const RefusalCase& c : cases) EXPECT_EQ(Refusal(c), c.want) << c.command << " " << c.payload;
    EXPECT_EQ(log.Seen().size(), cases.size());
  }
  // The result of an answer that must be ok.
  std::string OkResult(const std::string& command, const std::string& payload, const std::string& envelope_repo = "") {
    const cv1::Response r = Ask(command, envelope_repo, payload);
    EXPECT_EQ(r.status, "ok") << command << " " << payload << ": "
                              << (r.error ? r.error->code + " " + r.error->message_key : r.result);
    return r.result;
  }
};

}  // namespace tavrel::ipcserver::testsupport
