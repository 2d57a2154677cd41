/*
 * Connects the provisioner's recovery kit hooks to the recoverykit package. A draft is loaded or
 * created, finalised against a manifest and stored, and between these calls the kit rides inside
 * the view: viewOf puts it there and kitOf takes it out again. The registry receipt takes a
 * separate path that needs no view, only the entry's own fields. Failures come back as results for
 * the caller to handle.
 */
#include "pkg/provisioner/recovery_kit_hooks.hpp"

#include <any>
#include <string>
#include <utility>

#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::provisioner {
namespace {

detail::recoveryKitView viewOf(recoverykit::Kit kit) {
  detail::recoveryKitView view{
      .OperationID = kit.OperationID, .ServerAddress = kit.ServerAddress, .PublicKey = kit.PublicKey};
  // The move comes last because the three texts above are copied out of the same kit.
  view.Kit = std::move(kit);
  return view;
}

// A view that did not come from these hooks has no kit to write: refusing it
// keeps a half-made file from ever standing where a kit should.
base::Result<const recoverykit::Kit*> kitOf(const detail::recoveryKitView& view) {
  // The pointer form of any_cast yields null for an empty member or another type instead of
  // throwing. The pointer returned refers into the view, so it is good only while that view lives
  // and its Kit is not replaced.
  const auto* kit = std::any_cast<recoverykit::Kit>(&view.Kit);
  if (kit == nullptr) return base::Fail("recovery kit view carries no kit");
  return kit;
}

// The entry's times are the manifest's, written by the provisioner in RFC
// 3339; an empty text is the zero time.
base::Result<control::v1::codec::Time> parseEntryTime(const std::string& text) {
  if (text.empty()) return control::v1::codec::Time{};
  const base::ZonedTime t = TAVREL_TRY(base::ParseRFC3339(text));
  return control::v1::codec::Time{t.time};
}

}  // namespace

// The lambdas capture nothing, so no state is kept between calls and whatever a later step needs
// must be in its arguments.
detail::recoveryKitHooks NewRecoveryKitHooks() {
  detail::recoveryKitHooks h;
  h.loadDraft = [](const std::string& path) -> base::Result<detail::recoveryKitView> {
    return viewOf(TAVREL_TRY(recoverykit::LoadDraft(path)));
  };
  h.createDraft = [](const std::string& operation_id, const std::string& server_address,
                     const std::string& host_key) -> base::Result<detail::recoveryKitView> {
    // The hook takes the operation identifier first, CreateUnboundDraft takes it last; all three
    // are strings, so the compiler would not notice a mix-up.
    recoverykit::Draft draft = TAVREL_TRY(recoverykit::CreateUnboundDraft(server_address, host_key, operation_id));
    detail::recoveryKitView view = viewOf(std::move(draft.kit));
    // Replaces the key text that viewOf took from the kit with the one the draft carries beside
    // it.
    view.PublicKey = std::move(draft.public_key);
    return view;
  };
  h.finalize = [](const detail::recoveryKitView& draft,
                  const control::v1::RealmRecoveryManifest& manifest) -> base::Result<detail::recoveryKitView> {
    // The draft view stays as it was; the finalised kit comes back in a new view and reaches the
    // disk only through store.
    const recoverykit::Kit* kit = TAVREL_TRY(kitOf(draft));
    return viewOf(TAVREL_TRY(recoverykit::Finalize(*kit, manifest)));
  };
  h.store = [](const std::string& path, const detail::recoveryKitView& view) -> base::Status {
    const recoverykit::Kit* kit = TAVREL_TRY(kitOf(view));
    return recoverykit::Store(path, *kit);
  };
  h.put = [](const std::string& registry_root, const detail::recoveryRegistryEntry& entry) -> base::Status {
    recoverykit::RegistryEntry receipt{
        .Schema = std::string(recoverykit::kRegistrySchema),
        .OperationID = entry.OperationID,
        .ServerID = entry.ServerID,
        .ServerName = entry.ServerName,
        .KitPath = entry.KitPath,
        .AdminContact = entry.AdminContact,
        .ArchiveCount = entry.ArchiveCount,
    };
    // Both times are parsed before Put, so a text that does not parse returns an error naming its
    // field and no receipt is written.
    receipt.DownloadUntil = TAVREL_TRY_WRAP(parseEntryTime(entry.DownloadUntil), "recovery registry download_until");
    receipt.AdminGraceUntil =
        TAVREL_TRY_WRAP(parseEntryTime(entry.AdminGraceUntil), "recovery registry admin_grace_until");
    return recoverykit::Registry{.Root = registry_root}.Put(receipt);
  };
  return h;
}

}  // namespace tavrel::provisioner
