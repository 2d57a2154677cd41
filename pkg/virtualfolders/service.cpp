// service.cpp: reading and changing the virtual-folder preference.
#include "pkg/virtualfolders/service.hpp"

#include <utility>
#include <vector>

#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/clientprofile/folders.hpp"

namespace tavrel::virtualfolders {

namespace cv1 = contract::v1;

namespace {

// An error that carries the answer that still holds.
std::unexpected<base::Error> Refuse(const cv1::VirtualFoldersStatus& answer, std::string_view text) {
  return base::Fail(base::Error::WithPayload(answer, std::string(text)));
}
std::unexpected<base::Error> Refuse(const cv1::VirtualFoldersStatus& answer, const base::Error& cause) {
  return base::Fail(base::Error::WithPayload(answer, cause.Message(), {cause}));
}

}  // namespace

virtualFoldersService::virtualFoldersService(virtualFoldersDeps deps) : deps_(std::move(deps)) {}

bool virtualFoldersService::virtualEnabled(const std::string& server_id) const {
  return virtualfolders::virtualEnabled(deps_.options.get(), server_id);
}

base::Result<cv1::VirtualFoldersStatus> virtualFoldersService::VirtualFolders(const base::Context& ctx,
                                                                              const std::string& server_id,
                                                                              std::optional<bool> enabled) {
  // 1. Without a loaded preference nothing is answered.
  anchorOptions* options = deps_.options.get();
  if (options == nullptr) return base::Fail(std::string(kErrUnavailable));

  // 2. The whole set, read without a lock from one published snapshot.
  if (server_id.empty()) {
    if (enabled) return base::Fail(std::string(kErrServerIDRequired));
    cv1::VirtualFoldersStatus all;
    all.Enabled = false;
    all.Servers = options->servers();
    return all;
  }

  // 3. Only a server activated on this computer has a preference: an
  // unknown activation must not create an opt-in for a later one.
  if (!validVirtualServerID(server_id) || !deps_.profiles.is_absolute()) {
    return base::Fail(std::string(kErrActivationUnavailable));
  }
  const std::filesystem::path dir = TAVREL_TRY(clientprofile::ServerDir(deps_.profiles, server_id));
  auto profile = clientprofile::Load(dir / clientprofile::kProfileFileName);
  if (!profile || profile->ServerID != server_id) return base::Fail(std::string(kErrActivationUnavailable));

  // 4. A read.
  cv1::VirtualFoldersStatus answer;
  answer.ServerID = server_id;
  answer.Enabled = options->enabled(server_id);
  if (!enabled) return answer;

  // 5. A change: never waits for the local-intent lock, holds it to the end.
  if (auto st = ctx.Err(); !st) return Refuse(answer, st.error());
  localIntentTurn turn = deps_.tryLocalIntent ? deps_.tryLocalIntent() : nullptr;
  if (!turn) return Refuse(answer, kErrLocalBusy);

  // 6. The preference as it holds under the lock.
  answer.Enabled = options->enabled(server_id);
  if (options->loadError()) return Refuse(answer, kErrUnreadable);

  // 7. Nothing to change.
  if (*enabled == answer.Enabled) return answer;

  // 8. Off only once the server's anchors are retired.
  if (!*enabled) {
    if (!deps_.lifecycle) return Refuse(answer, kErrRetirementUnconfirmed);
    if (!deps_.lifecycle->CheckServerAnchorRetirement(server_id)) return Refuse(answer, kErrDetachFirst);
  }

  // 9. to 11. The whole new set, written, then published.
  virtualServerSet next = options->servers();
  if (*enabled) {
    next[server_id] = true;
  } else {
    next.erase(server_id);
  }
  if (auto st = options->replace(std::move(next)); !st) {
    // The set follows the file: after a rename whose folder flush failed it
    // is the new one.
    answer.Enabled = options->enabled(server_id);
    if (answer.Enabled == *enabled && deps_.changed) deps_.changed(server_id, *enabled);
    return Refuse(answer, st.error());
  }
  answer.Enabled = *enabled;
  if (deps_.changed) deps_.changed(server_id, *enabled);
  return answer;
}

const cv1::VirtualFoldersStatus* answerOf(const base::Error& err) { return base::As<cv1::VirtualFoldersStatus>(err); }

}  // namespace tavrel::virtualfolders
