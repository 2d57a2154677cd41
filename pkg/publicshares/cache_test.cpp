// cache_test.cpp: the per-server share list with its file,
// epochs and ages, the differential state it keeps, and the gate and
// receipts of share mutations.
#include "pkg/publicshares/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::publicshares::detail {
namespace {

namespace cv1 = contract::v1;
namespace ctl = control::v1;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kServer[] = "srv-1";
constexpr char kClient[] = "11111111-2222-4333-8444-555555555555";
constexpr char kRealm[] = "66666666-7777-4888-8999-aaaaaaaaaaaa";
constexpr char kOtherRealm[] = "66666666-7777-4888-8999-bbbbbbbbbbbb";
constexpr char kRepoA[] = "aaaaaaaa-2222-4333-8444-bbbbbbbbbbbb";
constexpr char kRepoB[] = "bbbbbbbb-2222-4333-8444-bbbbbbbbbbbb";

// Takes a single digit: n completes the last group to twelve digits, so 1 gives ...000000000001,
// while 10 would make thirteen.
std::string Channel(int n) { return "cccccccc-0000-4000-8000-00000000000" + std::to_string(n); }

// The contract form of share n as a full listing delivers it. The observation time, stale mark,
// recipients and object map stay at their defaults, which is why the expected file text below
// holds "object_map":null.
cv1::PublicShareSummary Listed(int n, std::string repo = kRepoA) {
  cv1::PublicShareSummary s;
  s.ChannelID = Channel(n);
  s.ServerID = kServer;
  s.RepoID = std::move(repo);
  s.RepoDisplayName = "Dokumenty";
  s.Alias = "Plany " + std::to_string(n);
  s.Slug = "plany-" + std::to_string(n);
  s.State = "active";
  s.SourceRoot = "docs";
  s.UpdatedAt = "2026-01-02T03:04:05Z";
  return s;
}

// The control form of the same share n. It sets neither a server nor a repository display name:
// the cache has to add the first, and the second travels beside the share in the receipt or the
// state item.
ctl::PublicShareSummary Sent(int n, std::string state = "active") {
  ctl::PublicShareSummary s;
  s.ChannelID = Channel(n);
  s.RepoID = kRepoA;
  s.Alias = "Plany " + std::to_string(n);
  s.Slug = "plany-" + std::to_string(n);
  s.State = std::move(state);
  s.SourceRoot = "docs";
  s.UpdatedAt = "2026-01-02T03:04:05Z";
  return s;
}

// The result of a mutation of share n with its state receipt.
ctl::PublicShareResult Receipt(int n, std::string state = "active", std::string realm = kRealm) {
  ctl::PublicShareResult r;
  r.ChannelID = Channel(n);
  r.Alias = "Plany " + std::to_string(n);
  r.Slug = "plany-" + std::to_string(n);
  // Copied, not moved, because state is read again below to decide whether the receipt carries a
  // share.
  r.State = state;
  r.StateReceipt.emplace();
  r.StateReceipt->RealmID = std::move(realm);
  r.StateReceipt->RepoID = kRepoA;
  r.StateReceipt->RepoDisplayName = "Dokumenty";
  // A well-formed receipt has a share in the state of the result, or none at all for "deleted".
  // The refusal cases further down break this pairing one field at a time.
  if (state != "deleted") r.StateReceipt->Share = Sent(n, state);
  return r;
}

// Keeps the order of the shares, so an ElementsAre on the result checks the order as well as the
// membership.
std::vector<std::string> Channels(const std::vector<cv1::PublicShareSummary>& shares) {
  std::vector<std::string> out;
  for (const auto& s : shares) out.push_back(s.ChannelID);
  return out;
}

// Gives each test one cache bound to a file in a private temporary folder, a log that can be read
// back and a clock that stands still until the test moves now_. The members depend on their order:
// log_ opens a file inside dir_, and cache_ reads now_, so both must come after what they use and
// are destroyed before it.
class PublicShareCacheTest : public ::testing::Test {
 protected:
  // The clock captures this and reads now_ at the time of the call, so assigning now_ moves the
  // cache's time without telling the cache.
  PublicShareCacheTest() : cache_([this] { return now_; }) {
    // The cache file is written only into a private folder. The mode is set separately because
    // create_directory leaves it to the umask.
    std::filesystem::create_directory(dir_ / "profiles");
    ::chmod((dir_ / "profiles").c_str(), 0700);
  }

  std::string Path() const { return (dir_ / "profiles" / "srv-1.view.json").string() + kPublicSharesCacheSuffix; }
  // The port is the one binding value a test varies: calling again with 22 repeats the binding,
  // any other number makes a new one. Track follows Bind so that the server takes part in Snapshot
  // and RefreshDue.
  void BindHere(PublicShareCache& c, int64_t port = 22) {
    c.Bind(kServer, kClient, "srv.example", port, Path());
    c.Track(kServer);
  }
  // A full listing of the given shares, as the refresh task runs it.
  void Refresh(std::vector<cv1::PublicShareSummary> shares, std::vector<std::string> failed = {}) {
    // The epoch returned here must accompany both later calls, since a call with an older epoch
    // has no effect.
    const uint64_t epoch = cache_.BeginRefresh(kServer);
    cache_.CompleteRefresh(kServer, epoch, std::move(shares), std::move(failed));
    cache_.EndRefresh(kServer, epoch);
  }
  std::string Logged() const { return log_.Text(); }

  TempDir dir_;
  tavrel::testing::LogToFile log_{dir_ / "log.txt"};
  // 1,800,000,000 seconds after the Unix epoch is 2027-01-15T08:00:00Z. The extra 250 milliseconds
  // show that fractions survive the file and are printed without trailing zeros, as ".25Z".
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1'800'000'000)) + std::chrono::milliseconds(250);
  PublicShareCache cache_;
};

TEST_F(PublicShareCacheTest, FileHoldsTheCompactRecord) {
  BindHere(cache_);
  cv1::PublicShareSummary s = Listed(1);
  s.Recipients = {"a@example.org"};
  Refresh({s});
  // Compares the whole text, so a change of member order, spacing or null handling fails here. The
  // binding is written without the file's path.
  EXPECT_EQ(
      ReadFile(Path()),
      R"({"schema":1,"binding":{"server_id":"srv-1","client_id":"11111111-2222-4333-8444-555555555555",)"
      R"("address":"srv.example","port":22},"observed":"2027-01-15T08:00:00.25Z","shares":[)"
      R"({"observed_at":"2027-01-15T08:00:00.25Z","channel_id":"cccccccc-0000-4000-8000-000000000001",)"
      R"("server_id":"srv-1","repo_id":"aaaaaaaa-2222-4333-8444-bbbbbbbbbbbb","repo_display_name":"Dokumenty",)"
      R"("alias":"Plany 1","slug":"plany-1","state":"active","source_root":"docs","recipients":["a@example.org"],)"
      R"("object_map":null,"updated_at":"2026-01-02T03:04:05Z"}]})");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A confirmed empty list is written as null; no temporary file is left.
  Refresh({});
  EXPECT_THAT(ReadFile(Path()), HasSubstr(R"("shares":null})"));
  // Counts whatever lies beside the cache file; a temporary file left by either of the two writes
  // would make it 1.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "profiles")) entries += e.path() != Path();
  EXPECT_EQ(entries, 0u);
}

TEST_F(PublicShareCacheTest, RestartShowsTheStoredListAsUnverified) {
  BindHere(cache_);
  Refresh({Listed(1), Listed(2)});
  ASSERT_FALSE(cache_.RefreshDue(kServer));

  // Ten seconds is well inside the 60 seconds for which a confirmed list is not due, so the
  // refresh due below follows from the list being unverified and not from its age.
  now_ += std::chrono::seconds(10);
  // Shares the file and the clock with cache_ but no memory, as a new process would.
  PublicShareCache restarted([this] { return now_; });
  BindHere(restarted);
  EXPECT_TRUE(restarted.RefreshDue(kServer));
  const cv1::PublicShareListResult snap = restarted.Snapshot();
  EXPECT_TRUE(snap.Stale);
  // The stored confirmation time, not the time of the restart, which would read 08:00:10.25.
  EXPECT_EQ(snap.AsOf, "2027-01-15T08:00:00.25Z");
  ASSERT_EQ(snap.Shares->size(), 2u);
  for (const auto& s : *snap.Shares) EXPECT_TRUE(s.Stale);
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(PublicShareCacheTest, UnusableFilesAreIgnored) {
  BindHere(cache_);
  Refresh({Listed(1)});
  const std::string good = ReadFile(Path());
  // Replaces the first match in the good file. The text must occur there: otherwise find returns
  // npos and replace throws std::out_of_range.
  auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // One way to spoil the file: lay puts it in place, and warned tells whether the cache logs that
  // it ignores it.
  struct Case {
    std::string name;
    std::function<void()> lay;
    bool warned;
  };
  const std::string path = Path();
  auto file = [path](std::string bytes, mode_t mode = 0600) {
    // Holds copies of its arguments, because it runs later, inside the loop, after the previous
    // case's file has been removed.
    return [path, bytes, mode] {
      WriteFile(path, bytes);
      ::chmod(path.c_str(), mode);
    };
  };
  // Still the good JSON, padded with spaces to one byte over the limit, so that the size is the
  // one reason to refuse it.
  std::string huge = good;
  huge.resize(kPublicSharesCacheMaxBytes + 1, ' ');
  // Content that parses but does not fit the binding or schema is passed over silently, as are a
  // link and a folder; size, mode and syntax are warned about. The "another server" case matches
  // "server_id" followed by "repo_id", which hits the share and not the binding, where "client_id"
  // follows.
  const std::vector<Case> cases = {
      {"schema 2", file(replaced(R"("schema":1)", R"("schema":2)")), false},
      {"share of another server",
       file(replaced(R"("server_id":"srv-1","repo_id")", R"("server_id":"srv-2","repo_id")")), false},
      {"another port", file(replaced(R"("port":22)", R"("port":2222)")), false},
      {"too large", file(huge), true},
      {"readable by others", file(good, 0644), true},
      {"not JSON", file("{\"schema\":"), true},
      {"link to a good file",
       [&] {
         // The target is a good file with owner-only mode, so the refusal can come only from the
         // path being a link.
         WriteFile(dir_ / "elsewhere.json", good);
         ::chmod((dir_ / "elsewhere.json").c_str(), 0600);
         std::filesystem::create_symlink(dir_ / "elsewhere.json", path);
       },
       false},
      {"folder", [&] { std::filesystem::create_directory(path); }, false},
  };
  for (const Case& c : cases) {
    // The previous case may have left a file, a link or a folder. For a link, remove_all deletes
    // the link and not its target.
    std::filesystem::remove_all(path);
    c.lay();
    const std::string before = Logged();
    // A new cache for each case, because binding the same five values again would not start a new
    // epoch and load the file.
    PublicShareCache fresh([this] { return now_; });
    // Each case binds anew; "another port" binds with port 22 like the rest.
    fresh.Bind(kServer, kClient, "srv.example", 22, path);
    fresh.Track(kServer);
    EXPECT_THAT(*fresh.Snapshot().Shares, IsEmpty()) << c.name;
    // The log only grows, so cutting off its earlier length leaves what this case wrote.
    const std::string said = Logged().substr(before.size());
    if (c.warned) {
      EXPECT_THAT(said, HasSubstr("ignore disposable local listing cache: ")) << c.name;
    } else {
      EXPECT_THAT(said, IsEmpty()) << c.name;
    }
  }
  // The good file again: it is read.
  std::filesystem::remove_all(path);
  // Builds the writer and runs it at once. This is the counter-check: with the untouched bytes the
  // list appears, so the empty lists above are due to the edits.
  file(good)();
  PublicShareCache fresh([this] { return now_; });
  BindHere(fresh);
  EXPECT_EQ(fresh.Snapshot().Shares->size(), 1u);
}

TEST_F(PublicShareCacheTest, RebindingStartsANewEpoch) {
  BindHere(cache_);
  Refresh({Listed(1)});
  // BeginRefresh is used here to read the current epoch; the EndRefresh after it takes the loading
  // mark away again.
  const uint64_t epoch = cache_.BeginRefresh(kServer);
  cache_.EndRefresh(kServer, epoch);
  BindHere(cache_);
  EXPECT_EQ(cache_.BeginRefresh(kServer), epoch) << "the same five values keep the epoch";
  cache_.EndRefresh(kServer, epoch);
  EXPECT_EQ(cache_.Snapshot().Shares->size(), 1u);

  // Only the port changes: a new epoch, and the file (stored with port 22)
  // is not taken for port 2222.
  BindHere(cache_, 2222);
  const uint64_t next = cache_.BeginRefresh(kServer);
  EXPECT_GT(next, epoch);
  EXPECT_THAT(*cache_.Snapshot().Shares, IsEmpty());
  cache_.EndRefresh(kServer, next);
}

TEST_F(PublicShareCacheTest, WorkOfAnOlderEpochHasNoEffect) {
  BindHere(cache_);
  Refresh({Listed(1)});
  // Two ways to overtake a running refresh: a binding with another port, and a detach followed by
  // attaching and binding again.
  for (const bool detach : {false, true}) {
    const uint64_t epoch = cache_.BeginRefresh(kServer);
    if (detach) {
      cache_.SetDetached(kServer, true);
      cache_.SetDetached(kServer, false);
      // Detaching forgot the binding and tracking, so both are set up again.
      BindHere(cache_);
    } else {
      BindHere(cache_, 2200);
      cache_.Track(kServer);
    }
    // Read after the epoch has moved, so the three late calls below must leave it unchanged.
    const uint64_t generation = cache_.Snapshot().Generation;
    cache_.CompleteRefresh(kServer, epoch, {Listed(7)}, {});
    cache_.FailRefresh(kServer, epoch);
    cache_.EndRefresh(kServer, epoch);
    EXPECT_EQ(cache_.Snapshot().Generation, generation) << detach;
    EXPECT_THAT(Channels(*cache_.Snapshot().Shares), Not(ElementsAre(Channel(7)))) << detach;
  }
}

TEST_F(PublicShareCacheTest, DetachedServerIsForgottenAndFrozen) {
  BindHere(cache_);
  Refresh({Listed(1)});
  // Makes sure that the file exists first; without this the check after detaching could pass for a
  // file that was never written.
  ASSERT_TRUE(std::filesystem::exists(Path()));
  cache_.SetDetached(kServer, true);
  EXPECT_FALSE(std::filesystem::exists(Path()));
  // Taken after the detach, which may itself count as a change. From here on the calls that track,
  // list, begin, complete or fail must all be without effect.
  const uint64_t generation = cache_.Snapshot().Generation;
  cache_.Track(kServer);
  cache_.SetPartial(kServer, {Listed(2)}, {});
  const uint64_t epoch = cache_.BeginRefresh(kServer);
  cache_.CompleteRefresh(kServer, epoch, {Listed(3)}, {});
  cache_.FailRefresh(kServer, epoch);
  EXPECT_FALSE(cache_.RefreshDue(kServer));
  const cv1::PublicShareListResult snap = cache_.Snapshot();
  EXPECT_EQ(snap.Generation, generation);
  EXPECT_THAT(*snap.Shares, IsEmpty());
  EXPECT_FALSE(snap.Loading);
  EXPECT_THAT(Logged(), IsEmpty());
}

TEST_F(PublicShareCacheTest, PartialListingKeepsTheFailedRepositoryStale) {
  BindHere(cache_);
  Refresh({Listed(1, kRepoA), Listed(2, kRepoB), Listed(3, kRepoB)});
  // Formatted before the clock moves, to be compared with times that must not move along.
  const std::string first_seen = base::FormatRFC3339Nano(now_);
  now_ += std::chrono::seconds(30);
  // Repository A answers with share 4 alone, repository B fails. Share 1 therefore disappears,
  // because A was listed without it, while shares 2 and 3 of B stay with their old observation
  // time and a stale mark.
  Refresh({Listed(4, kRepoA)}, {kRepoB});
  const cv1::PublicShareListResult snap = cache_.Snapshot();
  EXPECT_TRUE(snap.Stale);
  EXPECT_EQ(snap.AsOf, first_seen) << "the confirmation time stays";
  EXPECT_TRUE(cache_.RefreshDue(kServer));
  ASSERT_THAT(Channels(*snap.Shares), ElementsAre(Channel(2), Channel(3), Channel(4)));
  EXPECT_TRUE((*snap.Shares)[0].Stale);
  EXPECT_EQ((*snap.Shares)[0].ObservedAt, first_seen);
  EXPECT_FALSE((*snap.Shares)[2].Stale);
}

TEST_F(PublicShareCacheTest, AgesOfListsAndShares) {
  // Nothing is bound or tracked yet: the list is present but empty, and with no server waiting for
  // confirmation it is not stale.
  cv1::PublicShareListResult empty = cache_.Snapshot();
  ASSERT_TRUE(empty.Shares.has_value());
  EXPECT_THAT(*empty.Shares, IsEmpty());
  EXPECT_FALSE(empty.Stale);
  EXPECT_FALSE(empty.Loading);
  EXPECT_EQ(empty.AsOf, "");

  BindHere(cache_);
  EXPECT_TRUE(cache_.RefreshDue(kServer));
  EXPECT_TRUE(cache_.Snapshot().Stale) << "tracked, never confirmed";
  EXPECT_EQ(cache_.Snapshot().AsOf, "");
  const uint64_t epoch = cache_.BeginRefresh(kServer);
  EXPECT_TRUE(cache_.Snapshot().Loading);
  EXPECT_FALSE(cache_.RefreshDue(kServer)) << "loading";
  // Handed over as 2, 1 and expected below as 1, 2: the snapshot sorts the shares.
  cache_.CompleteRefresh(kServer, epoch, {Listed(2), Listed(1)}, {});
  cache_.EndRefresh(kServer, epoch);

  const base::WallTime confirmed = now_;
  // A confirmed list becomes due at exactly 60 seconds: 59.9 is still too early, 60 is enough.
  now_ = confirmed + std::chrono::milliseconds(59'900);
  EXPECT_FALSE(cache_.RefreshDue(kServer));
  now_ = confirmed + std::chrono::seconds(60);
  EXPECT_TRUE(cache_.RefreshDue(kServer));

  // The stale mark has its own, later limit, and here the boundary belongs to the fresh side: five
  // minutes exactly is fresh, one nanosecond more is stale. Between 60 seconds and five minutes a
  // list is due for refresh yet not shown as stale.
  now_ = confirmed + std::chrono::minutes(5);
  cv1::PublicShareListResult snap = cache_.Snapshot();
  EXPECT_FALSE(snap.Stale);
  EXPECT_THAT(Channels(*snap.Shares), ElementsAre(Channel(1), Channel(2)));
  EXPECT_FALSE((*snap.Shares)[0].Stale);
  now_ += std::chrono::nanoseconds(1);
  snap = cache_.Snapshot();
  EXPECT_TRUE(snap.Stale);
  EXPECT_TRUE((*snap.Shares)[0].Stale);
}

TEST_F(PublicShareCacheTest, UnsavableListStaysInMemory) {
  BindHere(cache_);
  ::chmod((dir_ / "profiles").c_str(), 0755);
  // The folder is open to others at this moment, so the privacy check refuses the write; the
  // refresh itself still succeeds in memory.
  Refresh({Listed(1)});
  ::chmod((dir_ / "profiles").c_str(), 0700);
  EXPECT_THAT(Logged(), HasSubstr("public-shares:srv-1"));
  EXPECT_THAT(Logged(), HasSubstr("cannot save disposable local listing cache: "));
  EXPECT_EQ(cache_.Snapshot().Shares->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Path()));

  // The folder is private again, so the size, one byte over the limit, is what refuses this write.
  EXPECT_THAT(writePublicShareCache(Path(), std::string(kPublicSharesCacheMaxBytes + 1, ' ')),
              FailsWith("cache exceeds size limit"));
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

// ---- the differential state and share mutations ----

publicstate::Binding Bound(std::string realm = kRealm) {
  return {.ServerID = kServer, .ClientID = kClient, .RealmID = std::move(realm)};
}

// The server's answer to request when it holds items under binding.
publicstate::Response Current(const publicstate::Request& request, const std::vector<publicstate::Item>& items,
                              const publicstate::Binding& binding = Bound()) {
  // Plays the server for a differential answer: Versions names every item held, Changes carries in
  // full just those the request does not know at that version. If the request knows share 1
  // unchanged and the items are 1 and 2, Versions has two entries and Changes holds share 2.
  publicstate::Response r{.Schema = std::string(publicstate::kSchema),
                          .Binding = binding,
                          .Base = publicstate::requestBase(request),
                          .Complete = true,
                          .Versions = publicstate::Versions{},
                          .Changes = {}};
  for (const publicstate::Item& item : items) {
    // The version is computed from the binding as well as the item, so the same share under
    // another realm is not taken as known.
    const std::string v = publicstate::itemVersion(binding, item);
    (*r.Versions)[item.Share.ChannelID] = v;
    // contains must come first, since at throws for a channel the request does not list.
    if (!request.Known.contains(item.Share.ChannelID) || request.Known.at(item.Share.ChannelID) != v) {
      r.Changes.push_back(item);
    }
  }
  return r;
}

publicstate::Item Held(int n) { return {.RepoDisplayName = "Dokumenty", .Share = Sent(n)}; }

TEST_F(PublicShareCacheTest, DifferentialStateBecomesTheConfirmedList) {
  BindHere(cache_);
  uint64_t epoch = cache_.BeginRefresh(kServer);
  // The serial marks how many mutations had begun or ended when the request was made. It has to go
  // back to completeState together with that same request.
  auto [request, serial] = cache_.stateRequest(kServer, kRealm, epoch);
  EXPECT_THAT(request.Known, IsEmpty());
  ASSERT_THAT(cache_.completeState(kServer, epoch, serial, request, Current(request, {Held(1), Held(2)}), Bound()),
              IsOk());
  cache_.EndRefresh(kServer, epoch);
  cv1::PublicShareListResult snap = cache_.Snapshot();
  EXPECT_FALSE(snap.Stale);
  ASSERT_THAT(Channels(*snap.Shares), ElementsAre(Channel(1), Channel(2)));
  EXPECT_EQ((*snap.Shares)[0].ServerID, kServer);
  EXPECT_EQ((*snap.Shares)[0].RepoDisplayName, "Dokumenty");
  EXPECT_TRUE((*snap.Shares)[0].ObjectMap.has_value()) << "an absent object list becomes an empty one";
  EXPECT_THAT(ReadFile(Path()), HasSubstr(Channel(2)));

  // The next request knows both versions; a refused answer changes nothing.
  epoch = cache_.BeginRefresh(kServer);
  std::tie(request, serial) = cache_.stateRequest(kServer, kRealm, epoch);
  EXPECT_EQ(request.Known.size(), 2u);
  publicstate::Response bad = Current(request, {Held(1), Held(2)});
  // The base of an empty request, while the real one knows two versions: the answer then describes
  // changes against a state the cache did not send.
  bad.Base = publicstate::requestBase({});
  const uint64_t generation = cache_.Snapshot().Generation;
  EXPECT_THAT(cache_.completeState(kServer, epoch, serial, request, bad, Bound()),
              FailsWith("public link delta binding or base mismatch"));
  EXPECT_EQ(cache_.Snapshot().Generation, generation);
  cache_.EndRefresh(kServer, epoch);

  // Another realm in the client view: the stored snapshot is forgotten.
  epoch = cache_.BeginRefresh(kServer);
  std::tie(request, serial) = cache_.stateRequest(kServer, kOtherRealm, epoch);
  EXPECT_THAT(request.Known, IsEmpty());
  cache_.EndRefresh(kServer, epoch);
}

TEST_F(PublicShareCacheTest, ListingOvertakenByAMutationIsDropped) {
  BindHere(cache_);
  Refresh({Listed(1)});
  const uint64_t epoch = cache_.BeginRefresh(kServer);
  auto [request, serial] = cache_.stateRequest(kServer, kRealm, epoch);
  {
    // Lives until the end of the block, which ends the mutation; the second completeState below
    // therefore runs after it.
    auto m = cache_.beginMutation(base::Context::Background(), kServer);
    ASSERT_THAT(m, IsOk());
    // While it runs as well as after it ended.
    EXPECT_TRUE(
        base::Is(cache_.completeState(kServer, epoch, serial, request, Current(request, {Held(5)}), Bound()).error(),
                 errPublicLinksSuperseded()));
    EXPECT_TRUE(cache_.applyReceipt(kServer, kClient, m->epoch(), Receipt(2)));
  }
  EXPECT_TRUE(
      base::Is(cache_.completeState(kServer, epoch, serial, request, Current(request, {Held(5)}), Bound()).error(),
               errPublicLinksSuperseded()));
  // Share 6 must be dropped like share 5 before it. What remains is share 1 from the first listing
  // and share 2 from the receipt.
  cache_.CompleteRefresh(kServer, epoch, {Listed(6)}, {});
  cache_.EndRefresh(kServer, epoch);
  EXPECT_THAT(Channels(*cache_.Snapshot().Shares), ElementsAre(Channel(1), Channel(2)));
  EXPECT_FALSE(cache_.RefreshDue(kServer)) << "the receipt confirmed the mutation";
}

TEST_F(PublicShareCacheTest, ReceiptsReplaceAndRemoveTheirShare) {
  BindHere(cache_);
  Refresh({Listed(1), Listed(2)});
  // Runs one complete mutation: m is released on return, so the next call does not wait for this
  // one.
  auto mutate = [this](const ctl::PublicShareResult& r) {
    auto m = cache_.beginMutation(base::Context::Background(), kServer);
    EXPECT_THAT(m, IsOk());
    return cache_.applyReceipt(kServer, kClient, m->epoch(), r);
  };
  // The update moves share 1 to the end; a receipt into an empty snapshot
  // sets its binding, so the next request lists the share's version.
  ctl::PublicShareResult update = Receipt(1);
  // A changed alias changes the version too, so the comparison below proves that the receipt's
  // share was stored and not the listed one.
  update.StateReceipt->Share->Alias = "Nowa nazwa";
  ASSERT_TRUE(mutate(update));
  auto snap = cache_.Snapshot();
  ASSERT_THAT(Channels(*snap.Shares), ElementsAre(Channel(1), Channel(2)));
  EXPECT_THAT(ReadFile(Path()), HasSubstr(R"("alias":"Plany 2")"));
  // The file keeps the stored order, 2 then 1, although the snapshot above returned them sorted as
  // 1, 2.
  EXPECT_LT(ReadFile(Path()).find(Channel(2)), ReadFile(Path()).find(Channel(1)));
  const uint64_t epoch = cache_.BeginRefresh(kServer);
  auto [request, serial] = cache_.stateRequest(kServer, kRealm, epoch);
  // Share 2 is missing here because it came from a plain listing, which carries no versions; only
  // the receipt added to the differential snapshot.
  ASSERT_EQ(request.Known.size(), 1u);
  publicstate::Item updated{.RepoDisplayName = "Dokumenty", .Share = *update.StateReceipt->Share};
  EXPECT_EQ(request.Known.at(Channel(1)), publicstate::itemVersion(Bound(), updated));
  cache_.EndRefresh(kServer, epoch);

  ASSERT_TRUE(mutate(Receipt(1, "deleted")));
  ASSERT_TRUE(mutate(Receipt(2, "deleted")));
  EXPECT_THAT(*cache_.Snapshot().Shares, IsEmpty());
  // Removing the last share by receipt writes [], unlike the null of a refresh that found nothing.
  EXPECT_THAT(ReadFile(Path()), HasSubstr(R"("shares":[]})"));
  EXPECT_FALSE(cache_.RefreshDue(kServer));
}

TEST_F(PublicShareCacheTest, RefusedReceiptsLeaveTheListUnverified) {
  // Starts from a valid receipt for share 1 and spoils a single condition: edit changes the
  // result, client the caller's identity, stale_epoch the binding.
  struct Case {
    std::string name;
    std::function<void(ctl::PublicShareResult&)> edit;
    std::string client = kClient;
    bool stale_epoch = false;
  };
  const std::vector<Case> cases = {
      {"no receipt", [](ctl::PublicShareResult& r) { r.StateReceipt.reset(); }},
      {"another client", [](ctl::PublicShareResult&) {}, "11111111-2222-4333-8444-666666666666"},
      {"older epoch", [](ctl::PublicShareResult&) {}, kClient, true},
      {"another realm than the snapshot", [](ctl::PublicShareResult& r) { r.StateReceipt->RealmID = kOtherRealm; }},
      {"deleted with a share", [](ctl::PublicShareResult& r) { r.State = "deleted"; }},
      {"active without a share", [](ctl::PublicShareResult& r) { r.StateReceipt->Share.reset(); }},
      {"share of another channel", [](ctl::PublicShareResult& r) { r.StateReceipt->Share->ChannelID = Channel(9); }},
      {"share of another repository", [](ctl::PublicShareResult& r) { r.StateReceipt->Share->RepoID = kRepoB; }},
      {"share in another state", [](ctl::PublicShareResult& r) { r.StateReceipt->Share->State = "revoked"; }},
  };
  for (const Case& c : cases) {
    PublicShareCache cache([this] { return now_; });
    BindHere(cache);
    // A verified snapshot of the realm, confirmed now.
    const uint64_t epoch = cache.BeginRefresh(kServer);
    auto [request, serial] = cache.stateRequest(kServer, kRealm, epoch);
    ASSERT_THAT(cache.completeState(kServer, epoch, serial, request, Current(request, {Held(1)}), Bound()), IsOk());
    cache.EndRefresh(kServer, epoch);
    // Not due before the mutation, so the refresh due at the end of the case is caused by what
    // happens in between.
    ASSERT_FALSE(cache.RefreshDue(kServer));
    const auto before = cache.Snapshot();

    auto m = cache.beginMutation(base::Context::Background(), kServer);
    ASSERT_THAT(m, IsOk());
    // Rebinding while the mutation is held makes the epoch in m an old one.
    if (c.stale_epoch) BindHere(cache, 2222);
    ctl::PublicShareResult r = Receipt(1);
    c.edit(r);
    EXPECT_FALSE(cache.applyReceipt(kServer, c.client, m->epoch(), r)) << c.name;
    // Rebinding empties the list, so comparing it with the earlier one makes sense only for the
    // other cases.
    if (!c.stale_epoch) {
      EXPECT_EQ(Channels(*cache.Snapshot().Shares), Channels(*before.Shares)) << c.name;
    }
    m->end();
    EXPECT_TRUE(cache.RefreshDue(kServer)) << c.name;
  }
  // Outside a mutation no receipt is taken.
  BindHere(cache_);
  // The epoch is the current one and the receipt is well formed; the one thing lacking is a
  // running mutation.
  EXPECT_FALSE(cache_.applyReceipt(kServer, kClient, cache_.BeginRefresh(kServer), Receipt(1)));
}

TEST_F(PublicShareCacheTest, MutationsOfOneServerRunOneAfterTheOther) {
  BindHere(cache_);
  auto first = cache_.beginMutation(base::Context::Background(), kServer);
  ASSERT_THAT(first, IsOk());
  std::atomic<bool> second_in{false};
  std::thread waiter([&] {
    auto second = cache_.beginMutation(base::Context::Background(), kServer);
    second_in = second.has_value();
  });
  // Gives the second thread time to reach the gate and wait there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_in.load());
  // Another server is not held up.
  auto other = cache_.beginMutation(base::Context::Background(), "srv-2");
  EXPECT_THAT(other, IsOk());
  // Must come before the join: the waiter cannot finish while this mutation holds the gate.
  first->end();
  waiter.join();
  EXPECT_TRUE(second_in.load());
}

TEST_F(PublicShareCacheTest, CancelledWaiterLeavesNoTrace) {
  BindHere(cache_);
  Refresh({Listed(1)});
  auto held = cache_.beginMutation(base::Context::Background(), kServer);
  ASSERT_THAT(held, IsOk());
  // Confirms the held mutation, so that its end does not leave the list unverified.
  ASSERT_TRUE(cache_.applyReceipt(kServer, kClient, held->epoch(), Receipt(2)));
  // A listing begun during the mutation would see the same serial if the
  // cancelled waiter changed nothing.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    // The delay lets beginMutation below enter its wait first, so the cancellation has to wake a
    // waiter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  const uint64_t generation = cache_.Snapshot().Generation;
  auto waited = cache_.beginMutation(ctx, kServer);
  canceller.join();
  EXPECT_EQ(cache_.Snapshot().Generation, generation);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled()));
  held->end();
  // Begun after the held mutation ended, so only a trace left by the next, refused call could
  // overtake this listing.
  const uint64_t epoch = cache_.BeginRefresh(kServer);
  auto ended = cache_.beginMutation(ctx, kServer);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled())) << "an ended context takes no free place";
  // Lands if the refused call left the serial alone. Had it counted as a mutation, the listing
  // would be dropped and shares 1 and 2 would remain instead of 3.
  cache_.CompleteRefresh(kServer, epoch, {Listed(3)}, {});
  cache_.EndRefresh(kServer, epoch);
  EXPECT_THAT(Channels(*cache_.Snapshot().Shares), ElementsAre(Channel(3)));
  // The place is free again.
  EXPECT_THAT(cache_.beginMutation(base::Context::Background(), kServer), IsOk());
}

// Many mutations, receipts, listings and readers of one server at once:
// never two mutations inside the gate, every receipt taken, no listing that
// overlapped a mutation lands.
TEST(PublicShareMutationGateConcurrency, OneMutationAtATime) {
  TempDir dir;
  PublicShareCache cache;
  cache.Bind(kServer, kClient, "srv.example", 22, (dir / "view.json").string() + kPublicSharesCacheSuffix);
  cache.Track(kServer);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> applied{0};
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto m = cache.beginMutation(base::Context::Background(), kServer);
        ASSERT_TRUE(m.has_value());
        // fetch_add returns the count before the addition, so anything but 0 means another writer
        // was already inside.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        if (cache.applyReceipt(kServer, kClient, m->epoch(), Receipt(w))) applied.fetch_add(1);
        // Must precede end(): the other way round, the next writer could enter while the count is
        // still 1 and be reported as an overlap.
        inside.fetch_sub(1);
        m->end();
      }
    });
  }
  threads.emplace_back([&] {
    // As many empty listings as there are mutations, 4 × 25 = 100. One that falls between two
    // mutations may land and clear the list; one that overlaps a mutation is dropped.
    for (int i = 0; i < kWriters * kRounds; ++i) {
      const uint64_t epoch = cache.BeginRefresh(kServer);
      cache.CompleteRefresh(kServer, epoch, {}, {});
      cache.EndRefresh(kServer, epoch);
      (void)cache.Snapshot();
      (void)cache.RefreshDue(kServer);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(applied.load(), kWriters * kRounds);
  // An upper bound only: each writer uses its own channel, which makes four shares at most, and an
  // empty listing may have removed some of them along the way.
  EXPECT_LE(cache.Snapshot().Shares->size(), static_cast<size_t>(kWriters));
}

}  // namespace
}  // namespace tavrel::publicshares::detail
