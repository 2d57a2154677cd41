/*
 * Takes one kit through the hooks in the order a deletion needs them: a load that finds nothing, a
 * new draft, a store, a reload, the finalising and a second store, then a registry receipt. Real
 * files in a temporary folder carry the state from step to step, so the order of the calls
 * matters. The results are read back through the kit package itself, which checks what was written
 * and not just what the hooks returned.
 */
#include "pkg/provisioner/recovery_kit_hooks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/recoverykit/recoverykit.hpp"
#include "pkg/recoverykit/test_support.hpp"

namespace tavrel::provisioner::detail {
namespace {

namespace rk = recoverykit;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

TEST(RecoveryKitHooks, AStoredDraftComesBackWithItsKeyAndIsFinalisedFromDisk) {
  ::tavrel::testing::TempDir tmp;
  const recoveryKitHooks hooks = NewRecoveryKitHooks();
  ASSERT_TRUE(hooks.Available());
  const std::string path = (tmp / "recovery" / "kit.tkr").string();
  const std::string address = "127.0.0.1:2222";
  // The pin names the same host and port as address, in the bracketed form used for a port other
  // than the default.
  const std::string pin = rk::testsupport::PinLine("[127.0.0.1]:2222", rk::testsupport::NewKey());

  auto missing = hooks.loadDraft(path);
  ASSERT_FALSE(missing);
  // The hook must pass the load error on in a form that still reads as "not found", so that a
  // caller can tell an absent kit from an unreadable one.
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  auto draft = hooks.createDraft(std::string(rk::testsupport::kOperation), address, pin);
  ASSERT_THAT(draft, IsOk());
  EXPECT_EQ(draft->OperationID, rk::testsupport::kOperation);
  EXPECT_EQ(draft->ServerAddress, address);
  // The test does not create the parent folder itself before this call.
  ASSERT_THAT(hooks.store(path, *draft), IsOk());

  // A later attempt reuses the stored key pair.
  auto loaded = hooks.loadDraft(path);
  ASSERT_THAT(loaded, IsOk());
  // One text comes from the new draft and the other from the kit read back, so surrounding white
  // space is left out of the comparison.
  EXPECT_EQ(base::TrimSpace(loaded->PublicKey), base::TrimSpace(draft->PublicKey));
  const rk::RecoveryManifest manifest =
      rk::testsupport::Manifest({rk::testsupport::ArchiveOf(rk::testsupport::kArchiveA, rk::testsupport::kRepoA, "x")});
  // Finalising starts from the reloaded view, not from draft, which shows that the stored file
  // alone is enough to go on after a restart.
  auto final = hooks.finalize(*loaded, manifest);
  ASSERT_THAT(final, IsOk());
  // The same path is written again, so the finalised kit takes the draft's place.
  ASSERT_THAT(hooks.store(path, *final), IsOk());
  auto kit = rk::Load(path, rk::testsupport::At("2026-01-15T00:00:00Z"));
  ASSERT_THAT(kit, IsOk());
  EXPECT_EQ(kit->RealmID, rk::testsupport::kRealm);

  // The receipt takes the manifest's times as the provisioner writes them.
  const std::string root = (tmp / "recovery").string();
  ASSERT_THAT(hooks.put(root, recoveryRegistryEntry{.OperationID = std::string(rk::testsupport::kOperation),
                                                    .ServerID = "home",
                                                    .ServerName = "Home",
                                                    .KitPath = path,
                                                    .ArchiveCount = 1,
                                                    .DownloadUntil = "2026-02-01T00:00:00Z",
                                                    .AdminGraceUntil = "2026-03-01T00:00:00Z"}),
              IsOk());
  // The lookup time lies before both limits of the receipt.
  auto entry =
      rk::Registry{.Root = root}.Find(rk::testsupport::kOperation, rk::testsupport::At("2026-01-15T00:00:00Z"));
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(*entry->DownloadUntil, rk::testsupport::At("2026-02-01T00:00:00Z"));

  // A view that did not come from these hooks has no kit to write.
  EXPECT_THAT(hooks.store(path, recoveryKitView{.OperationID = "x"}), FailsWith("recovery kit view carries no kit"));
}

}  // namespace
}  // namespace tavrel::provisioner::detail
