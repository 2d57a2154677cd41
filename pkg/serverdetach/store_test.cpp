// store_test.cpp: the server detach's lifecycle steps over a
// real lifecycle store.
#include "pkg/serverdetach/store.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::serverdetach {
namespace {

using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

TEST(DetachLifecycleStoreTest, ListsDetachesAndAbandonsThroughTheStore) {
  tavrel::testing::TempDir state;
  const auto file = state.path() / localrepo::kLifecycleFileName;
  auto store = localrepo::Store::Open(file);
  ASSERT_THAT(store, IsOk());
  auto attached = (*store)->EnsureConfiguredAttached("srv", "docs", "svn+ssh://host/docs", "rw", "/w/docs", "docs");
  ASSERT_THAT(attached, IsOk());
  auto pending = (*store)->BeginAttach("srv", "later", "/w/later", true);
  ASSERT_THAT(pending, IsOk());
  DetachLifecycleStore lifecycle(*store);

  std::vector<LifecycleRecord> listed = lifecycle.List();
  ASSERT_EQ(listed.size(), 2u);
  for (const LifecycleRecord& r : listed) {
    EXPECT_EQ(r, DetachLifecycleRecord(*(*store)->Get(r.OperationID)));
  }

  auto detaching = lifecycle.BeginDetach("srv", "docs", false);
  ASSERT_THAT(detaching, IsOk());
  EXPECT_EQ(detaching->OperationID, attached->Record.OperationID);
  EXPECT_EQ(detaching->State, lifecycle::kDetaching);
  EXPECT_EQ(detaching->LocalPath, "/w/docs");
  EXPECT_THAT(lifecycle.BeginDetach("srv", "none", false), FailsWith("file does not exist"));

  EXPECT_THAT(lifecycle.AbandonForDroppedServer(attached->Record.OperationID),
              FailsWith("only an unfinished create, attach or move can be abandoned with its server"));
  ASSERT_THAT(lifecycle.AbandonForDroppedServer(pending->OperationID), IsOk());
  // Both reached the file.
  auto reopened = localrepo::Store::Open(file);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ((*reopened)->Get(pending->OperationID)->State, localrepo::kStateAbandoned);
  EXPECT_EQ((*reopened)->Get(attached->Record.OperationID)->State, localrepo::kStateDetaching);
}

}  // namespace
}  // namespace tavrel::serverdetach
