// detach_run.hpp: the pieces of a detach or delete that other parts of the
// daemon share: the removal of a working copy's metadata (also used by the
// clean-up of repositories that the server deleted), and the names a
// deletion derives from its detach operation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"

namespace tavrel::provisioner {

// The metadata folders of a working copy, removed in this order.
inline constexpr std::string_view kSVNMetadataFolder = ".svn";
inline constexpr std::string_view kTavrelMetadataFolder = ".tavrel";

// The request-identifier suffixes of a deletion's two tickets.
inline constexpr std::string_view kDeleteRepositorySuffix = ":delete-repository";
inline constexpr std::string_view kPrepareRecoverySuffix = ":prepare-repository-recovery";

namespace detail {

// Removes ".svn" and ".tavrel" from folder, keeping every other file. A
// missing folder is done. Refuses, before removing anything, a folder with a
// pending local mutation, a relative path or a volume root, the home folder,
// a detach operation identifier that is not a UUID, a folder that is not a
// real directory or sits under a symbolic link, and a metadata entry that is
// not a real directory.
[[nodiscard]] base::Status stripWorkingCopyMetadata(const std::string& folder, const std::string& detach_operation_id);

// The retry of StripWorkingCopyMetadataWithRetry around any attempt.
[[nodiscard]] base::Status retryMetadataCleanup(const base::Context& ctx, const std::function<base::Status()>& attempt);

// The name-based request identifier of a deletion ticket: the SHA-1 UUID of
// the detach operation identifier followed by suffix.
std::string deletionRequestID(const std::string& detach_operation_id, std::string_view suffix);

}  // namespace detail

// stripWorkingCopyMetadata in up to three attempts, 250 ms and 750 ms apart;
// after the third failure "local working-copy metadata cleanup is pending:
// %s" with the last failure's text (and a hint when another program holds
// the folder open). The end of ctx ends the retry with its error.
[[nodiscard]] base::Status StripWorkingCopyMetadataWithRetry(const base::Context& ctx, const std::string& folder,
                                                             const std::string& detach_operation_id);

// The address a recovery kit names: the profile's address, with the SSH port
// appended when the address carries none and the port is not 22 (an IPv6
// address then in brackets).
std::string RecoveryProfileAddress(const clientprofile::Profile& profile);

// The refusal of an answered control ticket: "%s: %s" of the result's error
// code and message, else the fallback text.
base::Error ControlResultError(const control::v1::Result& result,
                               std::string_view fallback = "server rejected control request");

// The control client of a realm removal or a deletion's tickets: the SSH
// client of the profile's address, identity, pinned host key and port, with
// the 45-minute limit of server work that can outlast a connection.
[[nodiscard]] base::Result<std::shared_ptr<controlclient::Exchanger>> RealmRemovalTransport(
    const clientprofile::Profile& profile);

}  // namespace tavrel::provisioner
