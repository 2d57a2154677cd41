// realm_e2e_test.cpp: two installations, each in a realm of its own, with
// real daemons on one user's server, using the realm's services through
// their contracts only. Ann's realm grants Bob's realm a repository of hers
// and takes it back, requires locks for editing it, and releases her lock at
// Bob's request; her daemon's listing of public shares follows the server
// by the differential state, takes a mutation's receipt without asking the
// server again, and drops a listing that a mutation overtook.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/daemon/two_installations.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using testing::daemon::Installation;
using testing::daemon::kRunLimit;
using testing::daemon::kServerID;
using testing::daemon::ServerRepositoryOf;
using testing::daemon::Tool;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// The installations follow the server this often (client view and state
// lane alike), so that a change on the server reaches them within seconds.
constexpr std::string_view kFollowInterval = "5s";
// A change on the server reaches a view within a few follow intervals; a
// repository whose policy changed is started again before it takes locks.
constexpr auto kViewLimit = 120s;
// Each lock attempt may use the daemon's whole 30-second budget on a loaded
// machine, and the first ones are refused until the installation that lost
// the race to commit the lock-required change has updated past it (its next
// poll, a minute later).
constexpr auto kLockLimit = 240s;
constexpr char kListingTicket[] = "LIST_PUBLIC_SHARES";

class RealmServices : public testing::daemon::TwoInstallations {
 protected:
  // Starts the installation, enrols it, and starts it again following the
  // server every few seconds.
  void Join(Installation& i) {
    ASSERT_NO_FATAL_FAILURE(Start(i));
    ASSERT_NO_FATAL_FAILURE(Enrol(i));
    ASSERT_NO_FATAL_FAILURE(Restart(i));
  }
  // Claims alias for the installation's realm: locks are taken under it.
  void ClaimAlias(Installation& i, const std::string& alias) {
    cv1::RealmAliasClaimPayload claim;
    claim.ServerID = kServerID;
    claim.Alias = alias;
    auto claimed = i.CallFor<cv1::RealmAliasClaimResult>("realm.alias_claim", cv1::Marshal(claim));
    ASSERT_TRUE(claimed) << i.last() << "\n" << i.Logs();
    EXPECT_EQ(claimed->Alias, alias);
  }
  void Restart(Installation& i) {
    i.Stop();
    ASSERT_NO_FATAL_FAILURE(FollowEvery(i, kFollowInterval));
    ASSERT_NO_FATAL_FAILURE(Start(i));
    ASSERT_NO_FATAL_FAILURE(WaitForView(i));
  }

  // The locks of the server's repository, as `svnadmin lslocks` lists them:
  // each path (without the leading slash) with its lock token.
  std::map<std::string, std::string> ServerLocks(const std::string& repo_id) const {
    const fs::path repo = ServerRepositoryOf(server_.state(), repo_id);
    EXPECT_FALSE(repo.empty()) << "the server's registry names no repository " << repo_id;
    auto r = Tool({"svnadmin", "lslocks", repo.string()});
    EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
    std::map<std::string, std::string> locks;
    std::string path;
    for (std::string_view line : base::SplitAt(r.stdout_data, "\n")) {
      if (line.starts_with("Path: /")) {
        path = std::string(line.substr(7));
        locks[path];
      } else if (line.starts_with("UUID Token: ") && !path.empty()) {
        locks[path] = std::string(line.substr(12));
      }
    }
    return locks;
  }

  // How many tickets of each type the server has answered.
  std::map<std::string, int64_t> TicketCounts() {
    std::map<std::string, int64_t> out;
    const std::string text = server_.Admin("ticket-counts", {});
    for (std::string_view line : base::SplitAt(text, "\n")) {
      line = base::TrimSpace(line);
      const size_t blank = line.rfind(' ');
      if (blank == std::string_view::npos) continue;
      out[std::string(base::TrimSpace(line.substr(0, blank)))] = std::stoll(std::string(line.substr(blank + 1)));
    }
    return out;
  }

  // The installation's reservations of the server (none when the list
  // cannot be had).
  static std::optional<std::vector<cv1::Reservation>> Reservations(Installation& i) {
    cv1::RepoReservationListPayload ask;
    ask.ServerID = kServerID;
    auto list = i.CallFor<cv1::RepoReservationListResult>("repo.reservation_list", cv1::Marshal(ask));
    if (!list) return std::nullopt;
    return list->Reservations.value_or(std::vector<cv1::Reservation>{});
  }
  static std::optional<cv1::Reservation> Reserved(Installation& i, const std::string& repo_id,
                                                  const std::string& path) {
    for (const cv1::Reservation& r : Reservations(i).value_or(std::vector<cv1::Reservation>{})) {
      if (r.RepoID == repo_id && r.Path == path) return r;
    }
    return std::nullopt;
  }

  // The lock-release request of the installation's view with request_id.
  static std::optional<cv1::LockReleaseRequest> Requested(Installation& i, const std::string& request_id) {
    auto st = i.CallFor<cv1::SystemStatusResult>("system.status", "{}");
    if (!st) return std::nullopt;
    for (const cv1::LockReleaseRequest& r : st->LockReleaseRequests) {
      if (r.RequestID == request_id) return r;
    }
    return std::nullopt;
  }

  static std::optional<std::string> EditingPolicy(Installation& i, const std::string& repo_id) {
    auto st = i.CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id);
    if (!st) return std::nullopt;
    return st->EditingPolicy;
  }

  static std::optional<cv1::PublicShareListResult> AllShares(Installation& i) {
    return i.CallFor<cv1::PublicShareListResult>("repo.public_share_list_all", "{}");
  }
  static const cv1::PublicShareSummary* Share(const cv1::PublicShareListResult& list, const std::string& channel_id) {
    if (!list.Shares) return nullptr;
    for (const cv1::PublicShareSummary& s : *list.Shares) {
      if (s.ChannelID == channel_id) return &s;
    }
    return nullptr;
  }

  // A share of the repository's index page under slug.
  static std::optional<cv1::PublicShareResult> CreateShare(Installation& i, const std::string& repo_id,
                                                           const std::string& slug) {
    cv1::PublicShareCreatePayload p;
    p.ServerID = kServerID;
    p.PublicShareDeclaration.RepoID = repo_id;
    p.PublicShareDeclaration.SourceRoot = ".";
    p.PublicShareDeclaration.Slug = slug;
    cv1::PublicShareObject page;
    page.PublicID = "page" + slug + "0000000000000000";
    page.RepoPath = "index.html";
    page.DisplayName = "index.html";
    p.PublicShareDeclaration.ObjectMap = std::vector<cv1::PublicShareObject>{page};
    return i.CallFor<cv1::PublicShareResult>("repo.public_share_create", cv1::Marshal(p));
  }

  // The installation's listing cache files.
  static std::vector<fs::path> ListingCaches(const Installation& i) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(i.dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().ends_with(".public-shares.json")) out.push_back(it->path());
    }
    return out;
  }
};

// The server holds the answer of every listing of public shares while a
// file exists (it checks every 20 ms); the first listing it holds writes the
// file's ".held" companion.
class ListingPause {
 public:
  explicit ListingPause(fs::path file) : file_(std::move(file)) {}
  const fs::path& file() const { return file_; }
  bool Held() const {
    std::error_code ec;
    return fs::exists(held(), ec);
  }
  void Hold() const { WriteFile(file_, ""); }
  void Release() const {
    std::error_code ec;
    fs::remove(file_, ec);
    fs::remove(held(), ec);
  }
  // Lets the held answer go while the next listing stays held. The hold's
  // mark goes first, so that Held() tells of the next hold only.
  void ReleaseOneAndHoldNext() const {
    std::error_code ec;
    fs::remove(held(), ec);
    WriteFile(file_.string() + ".release-one", "");
  }

 private:
  fs::path held() const { return file_.string() + ".held"; }
  fs::path file_;
};

TEST_F(RealmServices, GrantsPolicyAndLockReleaseCrossRealms) {
  for (Installation* i : {&a_, &b_}) ASSERT_NO_FATAL_FAILURE(Join(*i));
  ASSERT_NO_FATAL_FAILURE(ClaimAlias(a_, "ann-studio"));
  ASSERT_NO_FATAL_FAILURE(ClaimAlias(b_, "bob-studio"));
  const std::string bob_realm = RealmID(b_);
  ASSERT_FALSE(bob_realm.empty());
  ASSERT_NE(RealmID(a_), bob_realm);

  std::string repo_id;
  ASSERT_NO_FATAL_FAILURE(Create(a_, "plans", {{"doc.txt", "the first text\n"}}, repo_id));
  EXPECT_FALSE(b_.Listed(repo_id).has_value()) << "offered to another realm before any grant";

  // Ann's realm grants Bob's realm write access: Bob's daemon offers the
  // repository and attaches it.
  cv1::RepoGrantAccessPayload grant;
  grant.ServerID = kServerID;
  grant.RepoID = repo_id;
  grant.RecipientRealmID = bob_realm;
  grant.Access = "rw";
  auto granted = a_.CallFor<cv1::RealmGrantResult>("repo.grant_access", cv1::Marshal(grant));
  ASSERT_TRUE(granted) << a_.last() << "\n" << a_.Logs();
  EXPECT_EQ(granted->RepoID, repo_id);
  EXPECT_EQ(granted->RecipientRealmID, bob_realm);
  EXPECT_EQ(granted->Access, "rw");
  EXPECT_EQ(granted->State, "active");
  const fs::path bob_doc = b_.dir() / "desk" / "plans" / "doc.txt";
  ASSERT_NO_FATAL_FAILURE(Attach(b_, repo_id, bob_doc.parent_path()));
  EXPECT_EQ(ReadFile(bob_doc), "the first text\n");

  // Ann requires locks for editing: both daemons run the repository so.
  cv1::RepoSetEditingPolicyPayload policy;
  policy.ServerID = kServerID;
  policy.RepoID = repo_id;
  policy.Policy = "lock_required";
  auto set = a_.CallFor<cv1::RepoSetEditingPolicyResult>("repo.set_editing_policy", cv1::Marshal(policy));
  ASSERT_TRUE(set) << a_.last() << "\n" << a_.Logs();
  EXPECT_EQ(set->Policy, "lock_required");
  for (Installation* i : {&a_, &b_}) {
    ASSERT_TRUE(Eventually(i->name() + " runs the repository lock-required", kViewLimit,
                           [&] { return EditingPolicy(*i, repo_id) == "lock_required"; }));
  }

  // Ann locks the file under an edit passport; Bob's list shows it as
  // someone else's.
  const fs::path ann_doc = a_.dir() / "desk" / "plans" / "doc.txt";
  cv1::RepoLockPayload lock;
  lock.Paths = std::vector<std::string>{ann_doc.string()};
  ASSERT_TRUE(Eventually("Ann locks doc.txt", kLockLimit, [&] {
    return a_.CallFor<cv1::LockResult>("repo.lock", cv1::Marshal(lock), repo_id).has_value();
  }));
  const std::map<std::string, std::string> anns_lock = ServerLocks(repo_id);
  ASSERT_EQ(anns_lock.size(), 1u);
  ASSERT_TRUE(anns_lock.contains("doc.txt"));
  std::optional<cv1::Reservation> theirs;
  ASSERT_TRUE(Eventually("Bob sees Ann's lock", kViewLimit, [&] {
    theirs = Reserved(b_, repo_id, "doc.txt");
    return theirs.has_value();
  }));
  EXPECT_FALSE(theirs->CanRelease);
  EXPECT_FALSE(theirs->Token.empty());
  // Ann's own list comes from her state lane, which a loaded machine can
  // leave stale for a while after Bob's already shows the lock.
  std::optional<cv1::Reservation> mine;
  ASSERT_TRUE(Eventually("Ann sees her own lock", kViewLimit, [&] {
    mine = Reserved(a_, repo_id, "doc.txt");
    return mine.has_value();
  })) << a_.last();
  EXPECT_TRUE(mine->CanRelease);
  EXPECT_TRUE(mine->ActivePassport);
  EXPECT_EQ(mine->Token, theirs->Token);

  // Bob asks for the lock; both views carry the request, Ann's as holder.
  cv1::LockReleaseRequestPayload ask;
  ask.ServerID = kServerID;
  ask.RepoID = repo_id;
  ask.Path = "doc.txt";
  ask.ObservedLockID = theirs->Token;
  auto asked = b_.CallFor<cv1::LockReleaseRequest>("lock.release-request", cv1::Marshal(ask));
  ASSERT_TRUE(asked) << b_.last() << "\n" << b_.Logs();
  EXPECT_EQ(asked->Role, "requester");
  EXPECT_EQ(asked->State, "pending");
  EXPECT_EQ(asked->ServerID, kServerID);
  ASSERT_FALSE(asked->RequestID.empty());
  std::optional<cv1::LockReleaseRequest> held;
  ASSERT_TRUE(Eventually("Ann's view holds the request", kViewLimit, [&] {
    held = Requested(a_, asked->RequestID);
    return held && held->State == "pending";
  }));
  EXPECT_EQ(held->Role, "holder");
  EXPECT_EQ(held->CounterpartyRealmAlias, "bob-studio");
  EXPECT_EQ(held->Path, "doc.txt");
  EXPECT_EQ(held->ObservedLockID, theirs->Token);
  ASSERT_TRUE(Eventually("Bob's view has the request", kViewLimit, [&] {
    auto r = Requested(b_, asked->RequestID);
    return r && r->Role == "requester";
  }));

  // Ann accepts: her daemon closes the passport and the lock is gone on the
  // server at once.
  cv1::LockReleaseDecisionPayload accept;
  accept.ServerID = kServerID;
  accept.RequestID = asked->RequestID;
  // A loaded machine can run a decision out of its budget while it waits for
  // a process slot; the request then stays pending and is accepted again, as
  // its holder would.
  std::optional<cv1::LockReleaseRequest> accepted;
  ASSERT_TRUE(Eventually("Ann accepts the request", kViewLimit, [&] {
    accepted = a_.CallFor<cv1::LockReleaseRequest>("lock.release-request-accept", cv1::Marshal(accept));
    return accepted.has_value();
  })) << a_.Logs();
  EXPECT_EQ(accepted->State, "accepted");
  EXPECT_EQ(accepted->Role, "holder");
  // Ann's lock is gone from the server at once; Bob's daemon then claims the
  // released file for him, so what the server holds next is his own lock.
  const std::map<std::string, std::string> after = ServerLocks(repo_id);
  EXPECT_TRUE(after.empty() ||
              (after.size() == 1 && after.contains("doc.txt") && after.at("doc.txt") != anns_lock.at("doc.txt")))
      << "Ann's lock outlived her acceptance";
  std::optional<cv1::Reservation> claimed;
  ASSERT_TRUE(Eventually("Bob's daemon takes the released lock", kLockLimit,
                         [&] {
                           claimed = Reserved(b_, repo_id, "doc.txt");
                           return claimed && claimed->Token != theirs->Token && claimed->ActivePassport;
                         }))
      << b_.last() << "\n"
      << b_.Logs();
  EXPECT_TRUE(claimed->CanRelease);
  EXPECT_EQ(ServerLocks(repo_id), (std::map<std::string, std::string>{{"doc.txt", claimed->Token}}));
  ASSERT_TRUE(Eventually("Ann sees Bob's lock", kViewLimit, [&] {
    mine = Reserved(a_, repo_id, "doc.txt");
    return mine && mine->Token == claimed->Token;
  })) << a_.last();
  EXPECT_FALSE(mine->CanRelease);
  EXPECT_FALSE(mine->ActivePassport);

  // Ann takes the grant back: the repository leaves Bob's view.
  cv1::RepoRevokeAccessPayload revoke;
  revoke.ServerID = kServerID;
  revoke.RepoID = repo_id;
  revoke.RecipientRealmID = bob_realm;
  auto revoked = a_.CallFor<cv1::RealmGrantResult>("repo.revoke_access", cv1::Marshal(revoke));
  ASSERT_TRUE(revoked) << a_.last() << "\n" << a_.Logs();
  EXPECT_EQ(revoked->State, "revoked");
  // Bob's view no longer carries it: what his daemon lists is at most his
  // own local copy, without the server's name or owner for it.
  ASSERT_TRUE(Eventually("the repository leaves Bob's view", kViewLimit, [&] {
    auto listed = b_.Listed(repo_id);
    return !listed || (listed->OwnerRealmID.empty() && listed->DisplayName != "plans");
  }));
  EXPECT_TRUE(fs::exists(bob_doc)) << "Bob's files are his to keep";
  auto still = a_.Listed(repo_id);
  ASSERT_TRUE(still) << a_.last();
  EXPECT_TRUE(still->Attached);
}

TEST_F(RealmServices, ShareListingFollowsTheServerAndDropsWhatAMutationOvertook) {
  // Before any enrolment the listing is empty and settled, and a realm
  // command finds no server to ask.
  ASSERT_NO_FATAL_FAILURE(Start(a_));
  auto none = AllShares(a_);
  ASSERT_TRUE(none) << a_.last();
  EXPECT_TRUE(none->Shares && none->Shares->empty()) << a_.last();
  EXPECT_FALSE(none->Stale);
  EXPECT_FALSE(none->Loading);
  cv1::RealmAliasClaimPayload claim;
  claim.ServerID = kServerID;
  claim.Alias = "ann-studio";
  EXPECT_FALSE(a_.Call("realm.alias_claim", cv1::Marshal(claim)).has_value()) << a_.last();
  ASSERT_NO_FATAL_FAILURE(Enrol(a_));
  ASSERT_NO_FATAL_FAILURE(Restart(a_));
  std::string repo_id;
  ASSERT_NO_FATAL_FAILURE(Create(a_, "site", {{"index.html", "<p>hello</p>\n"}}, repo_id));

  // The first differential refresh confirms the realm's (empty) listing.
  ASSERT_TRUE(Eventually("the listing is confirmed", kViewLimit, [&] {
    auto all = AllShares(a_);
    return all && !all->Stale && !all->Loading && !all->AsOf.empty();
  }));

  // A share made with a state receipt is in the listing as soon as the
  // command answers, with no listing asked of the server.
  auto first = CreateShare(a_, repo_id, "first");
  ASSERT_TRUE(first) << a_.last() << "\n" << a_.Logs();
  ASSERT_FALSE(first->ChannelID.empty());
  auto all = AllShares(a_);
  ASSERT_TRUE(all) << a_.last();
  const cv1::PublicShareSummary* shown = Share(*all, first->ChannelID);
  ASSERT_NE(shown, nullptr) << a_.last();
  EXPECT_EQ(shown->RepoID, repo_id);
  EXPECT_EQ(shown->Slug, first->Slug);
  EXPECT_EQ(shown->ServerID, kServerID);
  EXPECT_FALSE(shown->Stale);
  EXPECT_FALSE(TicketCounts().contains(kListingTicket)) << "listed in full";

  // Without its listing cache the next daemon gets the share back by the
  // differential state alone.
  a_.Stop();
  for (const fs::path& f : ListingCaches(a_)) fs::remove(f);
  ASSERT_NO_FATAL_FAILURE(Start(a_));
  ASSERT_TRUE(Eventually("the share is listed again", kViewLimit, [&] {
    auto now = AllShares(a_);
    return now && !now->Stale && Share(*now, first->ChannelID) != nullptr;
  }));
  EXPECT_FALSE(TicketCounts().contains(kListingTicket)) << "listed in full";

  // The server forgets the differential state and holds every listing: the
  // next daemon lists in full, and a share made meanwhile (without a
  // receipt) overtakes that listing, which is dropped. The follow-up
  // listing, held too, shows that the listing stays unverified.
  ListingPause pause(tmp_ / "listing-pause");
  server_.Admin("configure", {"--share-compat", "no-public-links", "--share-pause",
                              std::string(kListingTicket) + "=" + pause.file().string()});
  pause.Hold();
  a_.Stop();
  ASSERT_NO_FATAL_FAILURE(Start(a_));
  // Shares are managed by the realm that owns the repository, which the
  // daemon knows again once it has applied the server's view.
  const std::string ann_realm = RealmID(a_);
  ASSERT_TRUE(Eventually("Ann's daemon runs her repository again", kViewLimit, [&] {
    auto s = a_.Listed(repo_id);
    return s && s->Attached && s->OwnerRealmID == ann_realm;
  }));
  ASSERT_TRUE(Eventually(
      "a full listing is held", kViewLimit, [&] { return pause.Held(); }, 100ms));
  auto second = CreateShare(a_, repo_id, "second");
  ASSERT_TRUE(second) << a_.last() << "\n" << a_.Logs();
  pause.ReleaseOneAndHoldNext();
  ASSERT_TRUE(Eventually(
      "the follow-up listing is held", kViewLimit, [&] { return pause.Held(); }, 100ms));
  all = AllShares(a_);
  ASSERT_TRUE(all) << a_.last();
  EXPECT_TRUE(all->Stale) << "the overtaken listing was taken";
  EXPECT_TRUE(all->Loading);
  EXPECT_EQ(Share(*all, second->ChannelID), nullptr) << "a share without a receipt came from nowhere";

  pause.Release();
  ASSERT_TRUE(Eventually("the listing has both shares", kViewLimit, [&] {
    auto now = AllShares(a_);
    return now && !now->Stale && !now->Loading && Share(*now, first->ChannelID) != nullptr &&
           Share(*now, second->ChannelID) != nullptr;
  }));
  EXPECT_GE(TicketCounts()[kListingTicket], 2);
}

}  // namespace
}  // namespace tavrel::cmd
