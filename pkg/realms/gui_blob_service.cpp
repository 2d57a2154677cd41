// The realm's desktop interface state, read or written through the realm
// service's frame.
#include "pkg/guiblob/guiblob.hpp"
#include "pkg/realms/alias_service.hpp"

namespace tavrel::realms {

base::Result<contract::v1::State> RealmAliasService::GUIBlob(const base::Context& ctx, const std::string& server_id,
                                                             const std::optional<contract::v1::Write>& write) {
  const std::optional<clientprofile::Profile> profile = options_.profiles ? options_.profiles(server_id) : std::nullopt;
  if (!profile) return base::Fail("no active profile");
  base::Result<control::v1::Result> result =
      write ? exchange(ctx, control::v1::kSetGUIBlob, *write, *profile)
            : exchange(ctx, control::v1::kGetGUIBlob, control::v1::EmptyPayload{}, *profile);
  if (!result) return base::Fail(result.error());
  // A conflict is an answer, not a failure: the caller shows the state the
  // server kept.
  guiblob::State state = TAVREL_TRY(decoded<guiblob::State>(*result));
  TAVREL_TRY(guiblob::Validate(state));
  return state;
}

}  // namespace tavrel::realms
