// connected_commands.hpp: what the daemon's commands of the connect session
// do to the placeholders of the root.
//
// Every command proves that the item is still the one the daemon observed
// (change number, identity, size, binding) before it changes anything, and
// answers 0x800704d5 when it is not, so the daemon observes again.
//
// On Linux a Windows open with share modes is a shared open through the
// cloud-files service (OpenFileShared), or a protected one with an oplock
// (OpenFileWithOplock); an open for reading attributes only is an O_PATH
// descriptor through the mount. The platform's changes go by path, so each
// one that the item's own handle would make on Windows also carries the
// item's change number, and fails when the path names another version.
#pragma once

#include "native/tavrel-cfapi/session.hpp"

namespace tavrel::cfapi {

// ERROR_BUSY as an HRESULT: a fetch of the item is in flight.
inline constexpr HRESULT kFetchInFlightResult = kBusyResult;

class ConnectedCommands : public CommandHandler {
 public:
  HRESULT StateSet(SessionState& s, const StateSetCommand& c) override;
  HRESULT StreamSet(SessionState& s, const StreamSetCommand& c) override;
  HRESULT DirectorySet(SessionState& s, const DirectorySetCommand& c) override;
  HRESULT TreeSet(SessionState& s, const TreeSetCommand& c) override;
  HRESULT Recovery(SessionState& s, const RecoveryCommand& c) override;
  HRESULT TreeMove(SessionState& s, const TreeMoveCommand& c) override;
  HRESULT TreeIdentity(SessionState& s, const TreeIdentityCommand& c) override;
  HRESULT PrepareRelease(SessionState& s, const PrepareReleaseCommand& c) override;
  HRESULT RestoreRelease(SessionState& s, const RestoreReleaseCommand& c) override;
  HRESULT Revert(SessionState& s, const RevertCommand& c) override;
};

}  // namespace tavrel::cfapi
