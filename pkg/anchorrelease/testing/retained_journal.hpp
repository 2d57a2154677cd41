// retained_journal.hpp: a release journal as a release leaves it once the
// file's copy is kept (test-only), for the tests that take a release on
// from there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::anchorrelease::testing {

// A journal for identity in store whose copy holds copy and whose first
// record is "retained", bound to the root of the identity's working copy.
inline AnchorReleaseJournal RetainedJournal(const std::filesystem::path& store, const AnchorReleaseIdentity& identity,
                                            std::string_view copy) {
  AnchorReleaseJournal j(store.string(), identity, base::Uuid::NewRandom().String());
  std::filesystem::create_directories(j.dir());
  ::tavrel::testing::WriteFile(j.copy(), copy);
  auto st = winlayer::StatNoFollow(identity.WC);
  auto serial = winlayer::VolumeSerial(identity.WC);
  EXPECT_TRUE(st && serial);
  const AnchorReleaseRecord first{.Version = 2,
                                  .ID = j.id(),
                                  .Identity = identity,
                                  .Root = {serial ? *serial : 0, st ? st->inode : 0},
                                  .Source = {1, 9},
                                  .USN = "4",
                                  .Size = static_cast<int64_t>(copy.size()),
                                  .SHA256 = base::Sha256Hex(copy),
                                  .Phase = std::string(kPhaseRetained)};
  EXPECT_THAT(WriteAnchorReleaseJSON(j.dir(), 0, AnchorReleaseRecordJSON(first)), ::tavrel::testing::IsOk());
  return j;
}

}  // namespace tavrel::anchorrelease::testing
