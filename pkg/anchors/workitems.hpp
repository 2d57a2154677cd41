// workitems.hpp: the rules the work-item projection and its completion
// share: which placeholder states may keep their bytes, the proof that a
// local file came through the fetch road, and the reading of the helper's
// busy answer. The two hooks themselves are members of the anchor manager
// (manager.hpp).
#pragma once

#include <string>
#include <string_view>

#include "pkg/anchoredit/delete_state.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/error.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::anchors {

inline constexpr std::string_view kErrProjectionAttachmentDiffers = "SVN projection attachment differs";
inline constexpr std::string_view kErrProjectionVirtualOff = "SVN projection virtual folders are disabled";
inline constexpr std::string_view kErrProjectionNotEnabled = "SVN projection attachment is not enabled";
inline constexpr std::string_view kErrProjectionAmbiguous = "ambiguous projection attachment";
inline constexpr std::string_view kErrProjectionUnavailable = "SVN projection attachment is not available";
inline constexpr std::string_view kErrProjectionLocalDirty =
    "SVN recovery: local file is dirty, partial or lacks complete metadata; bytes retained";
inline constexpr std::string_view kErrProjectionAbsent = "SVN projection path is absent from the bound manifest";
inline constexpr std::string_view kErrProjectionProvenance =
    "SVN recovery: local file lacks matching delivery provenance; bytes retained";

inline constexpr std::string_view kErrReconcileUnavailable = "SVN recovery: local reconciliation is unavailable";
inline constexpr std::string_view kErrReconcileRegressed = "SVN recovery: server revision regressed";
inline constexpr std::string_view kErrReconcileGeneration = "SVN recovery: projection generation changed";
inline constexpr std::string_view kErrReconcileStatus = "SVN recovery: retained file status is incomplete";
inline constexpr std::string_view kErrReconcileBase = "SVN recovery: retained file has another BASE";
inline constexpr std::string_view kErrReconcileReplaced = "SVN recovery: retained object was replaced";
inline constexpr std::string_view kErrReconcileBinding = "SVN recovery: retained object binding changed";

// The identity of a local file's placeholder.
inline constexpr std::string_view kAnchorLocalMarker = "tavrel.local/v1";

// A hydrated remote placeholder whose bytes can stay: a remote identity
// with a revision, read whole, a placeholder in sync, not local, not a
// folder, some but not more than the identity's bytes on disk, nothing
// modified, the identity's size and a canonical change number. A partly
// hydrated file qualifies.
bool anchorProjectionRetainState(const anchoredit::AnchorDeleteFileState& s);
// A clean local file: read whole, a placeholder carrying the local marker,
// not a folder, wholly on disk and in sync, nothing modified, a size and a
// canonical change number.
bool anchorProjectionLocalState(const anchoredit::AnchorDeleteFileState& s);

// Succeeds when the local file in state s is the one the fetch road
// delivered for node and proved: a clean local file of node's size, node's
// identity naming its own path and size at a revision, and a verified
// receipt of the path binding the record's URL, that identity, revision
// and size to the file's binding; else kErrProjectionProvenance.
[[nodiscard]] base::Status anchorProjectionLocalProof(const anchortree::AnchorRemoteNode& node,
                                                      const localrepo::Record& record,
                                                      const anchoredit::AnchorDeleteFileState& s);

// A projection's hold on the anchor's live connection: ctx ends with the
// caller's context or with the connection's provider, and is cancelled
// when the scope goes.
struct anchorProjectionScope {
  anchorConnection connection;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Subscription ended;
  anchorProjectionScope() = default;
  anchorProjectionScope(const anchorProjectionScope&) = delete;
  anchorProjectionScope& operator=(const anchorProjectionScope&) = delete;
  ~anchorProjectionScope() {
    ended.Reset();
    if (cancel) cancel();
  }
};

// The helper's answer while it transfers the file (0x800700aa) as the busy
// refusal "%w: SVN projection waits for an active file transfer: %v";
// every other result unchanged.
[[nodiscard]] base::Status anchorProjectionProviderResult(base::Status result);

}  // namespace tavrel::anchors
