/*
 * Checks the contract server fixture from a client's side, over its socket. One test registers a
 * thousand repositories and compares the listing with the identifiers handed out. The other runs a
 * server with all the fakes beside one with none and compares what they offer, then sends the
 * empty one a command it must refuse.
 */
#include "internal/testing/standin/contract_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::testing::standin {
namespace {

namespace cv1 = contract::v1;
using ::tavrel::testing::IsOk;
using ::testing::Contains;
using ::testing::Not;

TEST(ContractServer, ListsAThousandRepositoriesFilledIntoItsRegistry) {
  ContractServer s;
  const std::vector<std::string> ids = s.AddRepositories(1000);
  ASSERT_THAT(s.Start(), IsOk());
  auto text = s.Client().Call(base::Context::Background(), "repo.list", "");
  ASSERT_THAT(text, IsOk());
  auto list = cv1::Unmarshal<cv1::RepoListResult>(*text);
  ASSERT_THAT(list, IsOk());
  // The list is optional in the record, so its presence is checked before the loop dereferences
  // it.
  ASSERT_TRUE(list->Repos);
  std::vector<std::string> listed;
  for (const cv1::RepoSummary& r : *list->Repos) {
    listed.push_back(r.ID);
    EXPECT_TRUE(r.Attached) << r.ID;
    EXPECT_EQ(r.ServerID, "home") << r.ID;
    EXPECT_EQ(r.Access, "rw") << r.ID;
  }
  // Only the listed side is sorted, so the test does not depend on the answer's order; ids is in
  // text order already, from repo-0001 to repo-1000. Comparing whole vectors also catches a
  // missing or repeated entry.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, ids);
  EXPECT_EQ(ids.front(), "repo-0001");
  EXPECT_EQ(ids.back(), "repo-1000");
}

TEST(ContractServer, WithoutServicesItOffersAndServesLess) {
  // Each server has its own temporary folder and so its own socket, which lets both run at once.
  ContractServer every;
  ContractServer none(ContractServer::Services::kNone);
  ASSERT_THAT(every.Start(), IsOk());
  ASSERT_THAT(none.Start(), IsOk());
  auto capabilities = [](const ContractServer& s) {
    auto text = s.Client().Call(base::Context::Background(), "system.hello", "");
    EXPECT_THAT(text, IsOk());
    // ASSERT macros cannot be used in a lambda that returns a value, so a failed call is recorded
    // by EXPECT and replaced with a failed Result, which ends as an empty list.
    auto hello = text ? cv1::Unmarshal<cv1::HelloResult>(*text) : base::Result<cv1::HelloResult>(base::Fail("none"));
    EXPECT_THAT(hello, IsOk());
    return hello && hello->Capabilities ? std::vector<std::string>(*hello->Capabilities) : std::vector<std::string>{};
  };
  EXPECT_THAT(capabilities(every), Contains("realm.gui_blob.v1"));
  EXPECT_THAT(capabilities(none), Not(Contains("realm.gui_blob.v1")));

  // A command whose slot is empty is refused.
  auto ask = [](const ContractServer& s) {
    // A refusal still counts as a completed exchange: the Result is expected to be good, and the
    // refusal is in its status.
    auto r = s.Client().Exchange(base::Context::Background(), "update.status", "");
    EXPECT_THAT(r, IsOk());
    return r ? r->status : std::string();
  };
  EXPECT_EQ(ask(none), cv1::kStatusError);
}

}  // namespace
}  // namespace tavrel::testing::standin
