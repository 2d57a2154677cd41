// anchorseed.hpp: making an anchor's folder a sync root of this product,
// seeding its whole placeholder tree once at one repository revision (the
// seed record "anchor-seed.json" remembers that revision), and the watch
// that notices when the platform no longer sees the anchor's provider.
//
// The anchor manager owns these operations; it hands them what it holds
// through Dependencies, so this package needs none of the manager itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::winlayer::cloudfiles {
class Platform;
}

namespace tavrel::anchorseed {

inline constexpr std::string_view kSeedSchema = "tavrel.anchor-seed/v1";
inline constexpr std::string_view kSeedFile = "anchor-seed.json";
inline constexpr std::string_view kMetadataFolder = ".tavrel";
inline constexpr size_t kSeedMaxBytes = 4096;
// Lines of one placeholders command; the helper takes at most 4,096.
inline constexpr size_t kSeedBatch = 4000;
// Folders of one depth seeded side by side, each one helper run at a time.
inline constexpr size_t kSeedFoldersAtOnce = 16;
inline constexpr std::string_view kPlanFolderPrefix = "tavrel-anchor-plan-";
inline constexpr std::string_view kPlanFile = "plan.jsonl";
// The provider status words of the platform that mean "gone".
inline constexpr int64_t kProviderDisconnected = 0;
inline constexpr int64_t kProviderTerminated = 0xC0000001;

// The refusal of every unusable seed record, also when there is none.
const base::Error& ErrNoConfirmedSeedRevision();

// The anchor seed record: the revision whose tree was projected and the
// listing's folder and file counts.
struct anchorSeed {
  int64_t revision = 0;
  int64_t dirs = 0;
  int64_t files = 0;
  friend bool operator==(const anchorSeed&, const anchorSeed&) = default;
};

// {"schema":"tavrel.anchor-seed/v1","revision":…,"dirs":…,"files":…},
// compact, without a line end.
std::string encodeAnchorSeed(const anchorSeed& seed);

// root/.tavrel/anchor-seed.json.
std::filesystem::path anchorSeedPath(const std::filesystem::path& root);

// Writes the record of the anchor at root by atomic replace, owner-only,
// into the existing .tavrel folder (a missing folder is an error). A torn
// record written in place would mark the anchor seeded with no readable
// revision, and its seeded placeholders could never be fetched.
[[nodiscard]] base::Status writeAnchorSeed(const std::filesystem::path& root, const anchorSeed& seed);

// The record of the anchor at root, decoded strictly: at most 4,096 bytes
// holding one JSON object with no member named twice and nothing after it,
// the schema, an integer revision that is not negative, integer counts
// (absent ones count 0) that are not negative, and revision 0 only for an
// empty tree. Unknown members are accepted. Errors: "anchor seed record %s:
// %w", naming the file and wrapping the read's error or what is wrong.
[[nodiscard]] base::Result<anchorSeed> readAnchorSeed(const std::filesystem::path& root);
// The same decoding of bytes already read (what is wrong with them, if
// anything), for a reader that keeps the bytes to compare them later.
[[nodiscard]] base::Result<anchorSeed> decodeAnchorSeed(std::string_view bytes);

// The confirmed seed revision of the anchor at root: that of a record
// readAnchorSeed takes, when above 0. Anything else, also no record, fails
// with ErrNoConfirmedSeedRevision ("legacy remote entry has no confirmed
// seed revision").
[[nodiscard]] base::Result<int64_t> readAnchorSeedRevision(const std::filesystem::path& root);

// What the anchor manager provides to preparation and seeding.
struct Dependencies {
  // The one-shot helper call (anchorbridge::runCfapiVerb over the manager's
  // helper path, with its registration trace).
  anchorbridge::verbRunner call;
  // The Subversion client of a server (the manager's factory, else the
  // profile-bound client).
  std::function<base::Result<std::shared_ptr<client::Client>>(const std::string& server_id)> svn;
  // The server's virtual-folder preference; empty while no preference is
  // loaded, which counts as off.
  std::function<bool(const std::string& server_id)> virtualEnabled;
  // Puts the record into the shell registration queue; true when the queue
  // took it.
  std::function<bool(const localrepo::Record&)> queueShell;
  // Wakes the manager's run loop; must never block.
  std::function<void()> wake;
  // Scope "anchor".
  talk::Logger log;
  // The cloud-files platform that pins the folder chain while a folder is
  // seeded; must outlive every call.
  winlayer::cloudfiles::Platform* platform = nullptr;
};

// Before every connection attempt: makes sure the anchor's folder
// (record.LocalPath) is a sync root of this product (registering it when
// info does not answer ok), decorates it, queues its shell registration
// when the server's virtual folders are on, and seeds it when it has no
// seed record. While a local mutation is pending nothing of that happens;
// without an existing registration that is refused, and so is a folder
// never seeded (commit::LocalMutationPendingError): served, it would show
// none of its entries until the recovery is done. Either way a record
// that is there but does not read (readAnchorSeed) is refused, not seeded
// over: its folder would otherwise be served with placeholders that can
// never be fetched. Failures: the call's own, "%s is registered by %s", "cannot
// verify sync root: %s (%s)", "local recovery requires its existing Tavrel
// registration: %w (provider: %s %s)", "register: %s %s", "%w; the folder
// is seeded again once that file is removed" over readAnchorSeed's error,
// and those of seeding.
[[nodiscard]] base::Status prepare(const Dependencies& deps, const base::Context& ctx, const localrepo::Record& record);

// Seeds at the repository's current revision. Failures: the client's,
// "SVN client cannot list the repository tree", the revision query's, and
// those of seedTreeAt.
[[nodiscard]] base::Status seed(const Dependencies& deps, const base::Context& ctx, const localrepo::Record& record);

// Seeds at an explicit revision (the working-copy conversion's):
// "conversion seed requires an explicit nonnegative revision" for a
// negative one, else as seed.
[[nodiscard]] base::Status seedAt(const Dependencies& deps, const base::Context& ctx, int64_t revision,
                                  const localrepo::Record& record);

// The seeding itself: lists the tree at revision into a private plan
// folder, checks every entry, creates the placeholders parent by parent
// (top level first, then depth by depth, the folders of one depth side by
// side, at most kSeedFoldersAtOnce at once) in commands of at most 4,000
// lines under a pinned folder chain, and writes the seed record only after
// every command succeeded. After a failure no further folder is started;
// the first failure in the order above is the answer. Failures: "anchor seed revision is
// invalid", "seed listing differs from the bound revision", "seed listing
// counts differ from the bound tree", "placeholders in %q: %s %s", and
// those of the listing, the identity and tree checks, the pins and the
// calls.
[[nodiscard]] base::Status seedTreeAt(const Dependencies& deps, const base::Context& ctx, client::Client& reader,
                                      int64_t revision, const localrepo::Record& record);

// The current suspicion signal; asked anew before every wait.
using suspicionSource = std::function<base::Signal()>;
// The helper's info answer for the anchor's folder.
using providerStatusQuery = std::function<base::Result<anchorbridge::cfapiAnswer>(const base::Context& ctx)>;

// While ctx lasts, asks the status at every tick of interval (on ctx's
// clock) and whenever the suspicion signal fires; runs lost once and
// returns after two consecutive reports of a disconnected or terminated
// provider of ours at ticks, or one after a suspicion signal. Any other
// answer, or a failed query, starts the count again. source may be empty.
void watchAnchorProvider(const base::Context& ctx, base::Clock::Duration interval, const suspicionSource& source,
                         const providerStatusQuery& query, const std::function<void()>& lost);

}  // namespace tavrel::anchorseed
