// history_service.hpp: the daemon's reads of a repository's past on the
// user's servers, behind the contract server's history commands.
//
// Every read opens a Subversion client for the server's client profile with
// the native helper, asks it and turns its answer into the contract's
// records. Nothing is kept between calls: the profile is read anew each
// time, so a changed address, port, key or session time-out counts from the
// next read on, and any number of reads may run at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/history.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::reads {

namespace detail {
// The native helper's path, asked anew on every read; an empty or relative
// path means there is none.
using historyHelperFunc = std::function<std::string()>;
}  // namespace detail

class HistoryService final : public ipcserver::HistoryService {
 public:
  // root holds the per-server client profiles (clientprofile::DefaultRoot).
  HistoryService(std::filesystem::path root, detail::historyHelperFunc helper);

  // Whether the helper path is absolute; the file itself is not examined.
  bool HistoryEnabled() override;
  [[nodiscard]] base::Result<std::vector<contract::v1::RepoHistoryEntry>> HistoryList(const base::Context& ctx,
                                                                                      const std::string& server_id,
                                                                                      const std::string& repo_url,
                                                                                      const std::string& path,
                                                                                      int64_t revision) override;
  [[nodiscard]] base::Result<std::vector<ipcserver::HistoryLogEntry>> HistoryLog(const base::Context& ctx,
                                                                                 const std::string& server_id,
                                                                                 const std::string& repo_url,
                                                                                 int64_t newest, int64_t oldest,
                                                                                 int64_t limit) override;
  [[nodiscard]] base::Result<std::string> HistoryRepositoryUUID(const base::Context& ctx, const std::string& server_id,
                                                                const std::string& repo_url) override;
  [[nodiscard]] base::Result<ipcserver::HistoryRevision> HistoryRevisionAt(const base::Context& ctx,
                                                                           const std::string& server_id,
                                                                           const std::string& repo_url,
                                                                           base::WallTime moment) override;

  // A fresh client for the server's profile that offers the history reads
  // (and, with the native client, the history trees). Errors:
  // "history: invalid server id" before anything is read from disk, the
  // server folder's and the profile's own, "history: native SVN helper is
  // not configured".
  [[nodiscard]] base::Result<std::shared_ptr<client::Client>> reader(const std::string& server_id) const;

 private:
  std::filesystem::path root_;
  detail::historyHelperFunc helper_;
};

namespace detail {

// The options of a history client for a server's profile: the helper, the
// profile's session time-out (30 minutes when it has none), the log scope
// "svn:history:<server id>" and the profile's SSH settings.
client::Options historyClientOptions(const clientprofile::Profile& profile, const std::string& server_id,
                                     const std::string& helper);

// The URL of a repository-relative folder path below root_url: one trailing
// "/" of the root dropped, each path segment percent-encoded.
std::string historyURL(std::string_view root_url, std::string_view path);

// The client's commits as the contract server needs them, in their order:
// the shout text of each message, copy sources only where there is one.
std::vector<ipcserver::HistoryLogEntry> historyLogEntries(const std::vector<client::HistoryCommit>& commits);

}  // namespace detail
}  // namespace tavrel::reads
