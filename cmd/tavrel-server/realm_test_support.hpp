// realm_test_support.hpp: the state folder the realm tickets' tests share
// (test-only): two clients of two realms, enrolled over loopback, and the
// tickets sent as the control client sends them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server::test {

namespace v1 = control::v1;

// Alice (kClient) owns docs; Bob (kOther) is a client of another realm.
// Both are enrolled over loopback, so their views are committed.
class RealmFixture : public ControlFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ControlFixture::SetUp());
    bob_ = AddClientWithKey(kOther, "bob");
    for (const char* id : {kClient, kOther}) ASSERT_NO_FATAL_FAILURE(EnrolOverLoopback(*state_, id));
    auto docs = state_->CreateRepository("docs", kClient);
    ASSERT_THAT(docs, testing::IsOk());
    docs_ = docs->RepoID;
    alice_realm_ = RealmOf(kClient);
    bob_realm_ = RealmOf(kOther);
  }

  std::string RealmOf(const std::string& client) {
    auto reg = state_->ReadRegistry();
    EXPECT_THAT(reg, testing::IsOk());
    return reg && reg->FindClient(client) ? reg->FindClient(client)->RealmID : "";
  }

  // One ticket of client, answered; the result as the control client
  // reads it (enveloped, echoed, validated).
  template <class P>
  v1::Result Call(const std::string& client, std::string_view type, const P& payload) {
    const auto t = Ticket(type, payload, base::Uuid::NewRandom().String(), client);
    return Parse(t, SendAs(client, Line(t)));
  }

  // The same, which must be "ok"; its result record decoded strictly.
  template <class R, class P>
  R Ok(const std::string& client, std::string_view type, const P& payload) {
    const v1::Result r = Call(client, type, payload);
    EXPECT_EQ(r.Status, "ok") << (r.Error ? r.Error->Code + " " + r.Error->Message : "");
    R rec{};
    EXPECT_THAT(v1::DecodeResultPayload(r.Result, rec), testing::IsOk()) << r.Result;
    return rec;
  }

  // The same, which must be refused with code and message.
  template <class P>
  void Refused(const std::string& client, std::string_view type, const P& payload, std::string_view code,
               std::string_view message) {
    const v1::Result r = Call(client, type, payload);
    ASSERT_EQ(r.Status, "error") << r.Result;
    EXPECT_EQ(r.Error->Code, code);
    EXPECT_EQ(r.Error->Message, message);
  }

  std::vector<std::string> ViewRepos(const std::string& client) {
    std::vector<std::string> out;
    for (const auto& r : CommittedViewOf(*state_, client).Repositories) out.push_back(r.DisplayName + ":" + r.Access);
    return out;
  }

  std::string Authz() { return testing::ReadFile(state_->authz_file()); }
  // The rules of docs, from its section to the end.
  // The rules of the docs section alone, up to the next section.
  std::string DocsRules() {
    const std::string all = Authz();
    const size_t at = all.find("[docs:/]");
    if (at == std::string::npos) return "";
    const size_t next = all.find("\n[", at + 1);
    return all.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
  }

  KeyPair bob_;
  std::string docs_, alice_realm_, bob_realm_;
};

}  // namespace tavrel::server::test
