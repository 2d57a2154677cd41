// attached_anchor_test_support.hpp: the lifecycle store of a mounted test
// with one anchor, "srv"/"repo", attached at its root (test-only).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::anchors::testsupport {

// Returns void because the ASSERT macros need it, and hands its results back through store and
// record. A failed assertion leaves only this function, so the caller has to check for a fatal
// failure before using them; record is filled last.
inline void AttachAnchor(const std::filesystem::path& dir, const std::string& root,
                         std::shared_ptr<localrepo::Store>& store, localrepo::Record& record) {
  auto opened = localrepo::Store::Open(dir / "repository-lifecycle.json");
  ASSERT_THAT(opened, tavrel::testing::IsOk());
  store = *opened;
  auto begun = store->BeginAnchorAttach("srv", "repo", root, false);
  ASSERT_THAT(begun, tavrel::testing::IsOk());
  // The operation ID from the begun attach ties approval and completion to it, so the order is
  // fixed.
  ASSERT_THAT(store->ApproveAttach(begun->OperationID, "srv", "repo", "svn+ssh://h/repo", "rw"),
              tavrel::testing::IsOk());
  auto attached = store->MarkAttached(begun->OperationID, "repo");
  ASSERT_THAT(attached, tavrel::testing::IsOk());
  record = *attached;
}

}  // namespace tavrel::anchors::testsupport
