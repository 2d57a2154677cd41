// Download integrity against the real built tavrel-cfapi on a root the real
// tavrel-cloudfs mounts: the receipts are the real store's files inside the
// root. The staging of a file at a revision (which reads the server) is the
// one stand-in: it writes the bytes a test gives into an owner-only folder.
#include "pkg/anchorintegrity/integrity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/testing/mounted_root.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::anchorintegrity {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace ab = anchorbridge;
namespace cf = winlayer::cloudfiles;
namespace fs = std::filesystem;

constexpr const char* kURL = "svn+ssh://h/repo";
const std::string kContent = "the bytes of revision one\n";

std::string HeldText(const std::string& path, const std::string& cause) {
  return "[SYNC-2025] sync.download_integrity_held: " + path + ": " + cause;
}

class Integrity : public cfapi::testing::MountedRootTest {
 protected:
  void SetUp() override {
    MountedRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    record_.LocalPath = root();
    record_.RepoURL = kURL;
    record_.Anchor = true;
    integrityPorts ports;
    ports.call = [this](const base::Context& ctx, const std::string& input,
                        const std::vector<std::string>& args) -> base::Result<ab::cfapiAnswer> {
      {
        std::lock_guard lock(mu_);
        verbs_[args.at(0)]++;
      }
      if (args.at(0) == "file-states" && in_states_) {
        std::lock_guard lock(mu_);
        runs_.push_back(input);
      }
      if (args.at(0) == "file-states" && in_states_ && !states_held_.exchange(true)) {
        in_states_->set_value();
        release_states_.wait();
      }
      if (args.at(0) == "verify-download" && in_helper_) {
        in_helper_->set_value();
        in_helper_.reset();
        release_helper_.wait();
      }
      ab::verbOptions options;
      options.environment = {{"XDG_RUNTIME_DIR", runtime_dir().string()}};
      return ab::runCfapiVerb(ctx, TAVREL_CFAPI_BIN, input, args, options);
    };
    ports.fetchAuthority = [this](const localrepo::Record&) -> base::Status {
      authority_checks_++;
      if (!running_) return base::Fail("working copy is not running");
      return base::Ok();
    };
    ports.materializeCached = [this](const base::Context& ctx, const std::string& identity, int64_t revision,
                                     int64_t size, fetchcache::anchorFetchCache* cache,
                                     const localrepo::Record&) -> base::Result<materialization> {
      auto load = [this, identity]() -> base::Result<std::string> {
        const fs::path p = staged_ / ("copy-" + std::to_string(stagings_++));
        tavrel::testing::WriteFile(p, staged_bytes_);
        return p.string();
      };
      const int64_t read_at = revision > 0 ? revision : 1;
      materialization m{cache ? TAVREL_TRY(cache->get(ctx, {identity, read_at, size}, load)) : TAVREL_TRY(load()),
                        read_at};
      if (landed_) m.landed = landed_(m.path);
      return m;
    };
    integrity_ = std::make_unique<anchorIntegrity>(std::move(ports));
  }

  // A remote placeholder of the root whose bytes come from kContent.
  std::string Remote(const std::string& name, int64_t revision) {
    const std::string id =
        "tavrel.remote/v1:" + std::to_string(revision) + ":" + std::to_string(kContent.size()) + ":" + name;
    MakePlaceholder(root(), name, cfapi::IdentityBytes(id), static_cast<int64_t>(kContent.size()));
    return id;
  }
  void Hydrate(const std::string& name) { ASSERT_EQ(platform().HydratePlaceholder(root() + "/" + name), cf::kS_OK); }
  base::Result<commit::AnchorIntegrityRecord> Receipt(const std::string& path) {
    return commit::ReadAnchorIntegrity(root(), path);
  }
  int Verbs(const std::string& verb) {
    std::lock_guard lock(mu_);
    return verbs_[verb];
  }

  localrepo::Record record_;
  std::unique_ptr<anchorIntegrity> integrity_;
  base::Context ctx_ = base::Context::Background();
  tavrel::testing::TempDir staged_;  // owner-only, as the work folders are
  std::string staged_bytes_ = kContent;
  // Set by a test: the digest the staging says it took as the file landed.
  std::function<std::optional<ab::landedDigest>(const std::string& staged)> landed_;
  std::atomic<int> stagings_{0};
  std::atomic<int> authority_checks_{0};
  std::atomic<bool> running_{true};
  std::mutex mu_;
  std::map<std::string, int> verbs_;
  // Set by a test: the next verify-download tells it and waits for release.
  std::optional<std::promise<void>> in_helper_;
  std::shared_future<void> release_helper_;
  // Set by a test: the first file-states run tells it and waits for
  // release; every file-states run's input is kept.
  std::optional<std::promise<void>> in_states_;
  std::shared_future<void> release_states_;
  std::atomic<bool> states_held_{false};
  std::vector<std::string> runs_;
  // Holds the next file-states run; the future is ready once it runs.
  std::future<void> HoldStates(std::promise<void>& release) {
    release_states_ = release.get_future().share();
    in_states_.emplace();
    return in_states_->get_future();
  }
  std::vector<std::string> StateRuns() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  void AwaitGathered(size_t n) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (integrity_->gatheredStates(root()) != n) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "gathered " << integrity_->gatheredStates(root());
      std::this_thread::yield();
    }
  }
};

TEST_F(Integrity, AFetchBindsAPendingReceiptAndTheHelperProvesIt) {
  const std::string id = Remote("h.txt", 1);
  fetchcache::anchorFetchCache cache;
  auto got = integrity_->materializeTransfer(ctx_, id, 0, -1, &cache, record_);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->revision, 1);

  auto state = integrity_->integrityState(ctx_, id, record_);
  ASSERT_THAT(state, IsOk());
  auto receipt = Receipt("h.txt");
  ASSERT_THAT(receipt, IsOk());
  EXPECT_EQ(receipt->schema, "tavrel.anchor-integrity/v1");
  EXPECT_EQ(receipt->path, "h.txt");
  EXPECT_EQ(receipt->url, kURL);
  EXPECT_EQ(receipt->identity, id);
  EXPECT_EQ(receipt->file_id, state->file_id);
  EXPECT_NE(receipt->file_id.find(':'), std::string::npos);
  EXPECT_EQ(receipt->revision, 1);
  EXPECT_EQ(receipt->size, static_cast<int64_t>(kContent.size()));
  EXPECT_EQ(receipt->sha256, base::Sha256Hex(kContent));
  EXPECT_EQ(receipt->phase, "pending");

  // A second fetch of the same revision keeps the receipt as it is.
  ASSERT_THAT(integrity_->materializeTransfer(ctx_, id, 0, -1, &cache, record_), IsOk());
  EXPECT_EQ(stagings_, 1);
  EXPECT_EQ(Receipt("h.txt")->generation, receipt->generation);

  // Not all bytes are resident yet.
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_),
              FailsWith(HeldText("h.txt", "download is not fully resident")));
  EXPECT_EQ(Verbs("verify-download"), 0);

  ServeFetches(kContent);
  Hydrate("h.txt");
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_), IsOk());
  EXPECT_EQ(Verbs("verify-download"), 1);
  EXPECT_EQ(Receipt("h.txt")->phase, "verified");
  EXPECT_EQ(Receipt("h.txt")->generation, receipt->generation);

  // A verified receipt answers again without the helper's reading.
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_), IsOk());
  EXPECT_EQ(Verbs("verify-download"), 1);

  // Released and fetched again, the file needs a new proof.
  state = integrity_->integrityState(ctx_, id, record_);
  ASSERT_THAT(state, IsOk());
  ASSERT_EQ(platform().DehydratePlaceholder(root() + "/h.txt", std::stoll(state->usn)), cf::kS_OK);
  ASSERT_THAT(integrity_->materializeTransfer(ctx_, id, 0, -1, &cache, record_), IsOk());
  auto again = Receipt("h.txt");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->phase, "pending");
  EXPECT_NE(again->generation, receipt->generation);
}

TEST_F(Integrity, VerificationWithoutAReceiptFetchesAReference) {
  const std::string id = Remote("n.txt", 2);
  ServeFetches(kContent);
  Hydrate("n.txt");
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, id, 2, record_), IsOk());
  EXPECT_EQ(stagings_, 1);
  auto receipt = Receipt("n.txt");
  ASSERT_THAT(receipt, IsOk());
  EXPECT_EQ(receipt->phase, "verified");
  EXPECT_EQ(receipt->sha256, base::Sha256Hex(kContent));
}

// A digest taken as the file landed stands for the file only when it names
// the file the binding pinned: the digest of another file (a read begun
// again writes a new one) or of another length is no proof of this one.
TEST_F(Integrity, ADigestTakenAsTheFileLandedIsTakenOnlyForTheFileItNames) {
  const std::string taken(64, 'a');
  struct Case {
    const char* name;
    uint64_t inode_offset;
    int64_t size_offset;
    bool taken;
  };
  const Case cases[] = {
      {"the staged file", 0, 0, true},
      {"another file", 1, 0, false},
      {"fewer bytes", 0, -1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "l" + std::to_string(n++) + ".txt";
    const std::string id = Remote(name, 1);
    landed_ = [&](const std::string& staged) -> std::optional<ab::landedDigest> {
      base::Result<winlayer::FileStat> st = winlayer::StatNoFollow(staged);
      if (!st) return std::nullopt;
      return ab::landedDigest{
          .device = st->dev, .inode = st->inode + c.inode_offset, .size = st->size + c.size_offset, .sha256 = taken};
    };
    ASSERT_THAT(integrity_->materializeTransfer(ctx_, id, 0, -1, nullptr, record_), IsOk());
    auto receipt = Receipt(name);
    ASSERT_THAT(receipt, IsOk());
    EXPECT_EQ(receipt->sha256, c.taken ? taken : base::Sha256Hex(kContent));
  }
}

TEST_F(Integrity, OtherBytesHoldTheReceiptAndItsPath) {
  // A seeded placeholder: its identity is the plain path.
  MakePlaceholder(root(), "s.txt", cfapi::IdentityBytes("s.txt"), static_cast<int64_t>(kContent.size()));
  ServeFetches(kContent);
  Hydrate("s.txt");
  staged_bytes_ = std::string(kContent.size(), 'x');
  fetchcache::anchorFetchCache cache;
  ASSERT_THAT(integrity_->materializeTransfer(ctx_, "s.txt", 3, -1, &cache, record_), IsOk());
  const std::string reason = "download_integrity_unverified (0x80004005)";
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, "s.txt", 3, record_), FailsWith(HeldText("s.txt", reason)));
  auto receipt = Receipt("s.txt");
  ASSERT_THAT(receipt, IsOk());
  EXPECT_EQ(receipt->phase, "held");
  EXPECT_EQ(receipt->reason, reason);

  // Another revision of a held path is not bound over the hold.
  EXPECT_THAT(integrity_->materializeTransfer(ctx_, "s.txt", 4, -1, &cache, record_),
              FailsWith(HeldText("s.txt", "previous integrity hold needs inspection")));
}

TEST_F(Integrity, AFileOpenElsewhereIsTriedAgainLater) {
  const std::string id = Remote("o.txt", 1);
  fetchcache::anchorFetchCache cache;
  ASSERT_THAT(integrity_->materializeTransfer(ctx_, id, 0, -1, &cache, record_), IsOk());
  ServeFetches(kContent);
  Hydrate("o.txt");
  const auto before = Receipt("o.txt");
  ASSERT_THAT(before, IsOk());
  {
    base::UniqueFd reader(::open((root() + "/o.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto st = integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), commit::ErrLocalStatusBusy())) << st.error().Message();
  }
  EXPECT_EQ(*Receipt("o.txt"), *before);
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_), IsOk());
}

TEST_F(Integrity, ConcurrentVerificationsOfOneFileShareOneRun) {
  const std::string id = Remote("c.txt", 1);
  fetchcache::anchorFetchCache cache;
  ASSERT_THAT(integrity_->materializeTransfer(ctx_, id, 0, -1, &cache, record_), IsOk());
  ServeFetches(kContent);
  Hydrate("c.txt");

  std::promise<void> release;
  release_helper_ = release.get_future().share();
  in_helper_.emplace();
  auto inside = in_helper_->get_future();
  auto first = std::async(std::launch::async, [&] { return integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_); });
  ASSERT_EQ(inside.wait_for(60s), std::future_status::ready);

  // A request whose context has ended joins the run and returns at once,
  // without a run of its own.
  const int checks = authority_checks_;
  auto [ended, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  auto joined = integrity_->verifyAnchorIntegrity(ended, id, 1, record_);
  ASSERT_FALSE(joined);
  EXPECT_TRUE(base::Is(joined.error(), base::ErrCanceled())) << joined.error().Message();
  EXPECT_EQ(authority_checks_, checks);

  auto second = std::async(std::launch::async, [&] { return integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_); });
  release.set_value();
  EXPECT_THAT(first.get(), IsOk());
  EXPECT_THAT(second.get(), IsOk());
  EXPECT_EQ(Verbs("verify-download"), 1);
}

// Fetches that ask for their placeholders' states while a run of the
// helper is under way share the next run; each gets its own file's state,
// and a receipt bound to it.
TEST_F(Integrity, FetchesAskingMeanwhileShareTheNextStatesRun) {
  std::map<std::string, std::string> ids;
  for (const std::string name : {"a.txt", "b.txt", "c.txt", "d.txt"}) ids[name] = Remote(name, 1);
  fetchcache::anchorFetchCache cache;
  std::promise<void> release;
  auto held = HoldStates(release);
  auto fetch = [&](const std::string& name) {
    return std::async(std::launch::async, [&, name] {
      return integrity_->materializeTransfer(ctx_, ids.at(name), 0, -1, &cache, record_);
    });
  };
  auto first = fetch("a.txt");
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  std::vector<std::future<base::Result<materialization>>> meanwhile;
  for (const std::string name : {"b.txt", "c.txt", "d.txt"}) meanwhile.push_back(fetch(name));
  ASSERT_NO_FATAL_FAILURE(AwaitGathered(3));
  release.set_value();
  EXPECT_THAT(first.get(), IsOk());
  for (auto& f : meanwhile) EXPECT_THAT(f.get(), IsOk());

  const std::vector<std::string> runs = StateRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], "a.txt\n");
  std::vector<std::string> shared;
  for (std::string_view line : base::SplitFields(runs[1], '\n')) {
    if (!line.empty()) shared.emplace_back(line);
  }
  std::ranges::sort(shared);
  EXPECT_EQ(shared, (std::vector<std::string>{"b.txt", "c.txt", "d.txt"}));
  std::set<std::string> bindings;
  for (const auto& [name, id] : ids) {
    auto state = integrity_->integrityState(ctx_, id, record_);
    ASSERT_THAT(state, IsOk());
    auto receipt = Receipt(name);
    ASSERT_THAT(receipt, IsOk());
    EXPECT_EQ(receipt->identity, id);
    EXPECT_EQ(receipt->file_id, state->file_id) << name;
    bindings.insert(receipt->file_id);
  }
  EXPECT_EQ(bindings.size(), ids.size());
}

// The fetch that leads a shared run but stops waiting for its turn leaves
// the others to ask alone.
TEST_F(Integrity, AStatesRunWhoseLeaderStopsLetsTheOthersAskAlone) {
  const std::string a = Remote("a.txt", 1), b = Remote("b.txt", 1), c = Remote("c.txt", 1);
  fetchcache::anchorFetchCache cache;
  std::promise<void> release;
  auto held = HoldStates(release);
  auto first =
      std::async(std::launch::async, [&] { return integrity_->materializeTransfer(ctx_, a, 0, -1, &cache, record_); });
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  auto [leading, stop] = base::Context::WithCancel(ctx_);
  auto leader = std::async(std::launch::async,
                           [&, c = leading] { return integrity_->materializeTransfer(c, b, 0, -1, &cache, record_); });
  ASSERT_NO_FATAL_FAILURE(AwaitGathered(1));
  auto other =
      std::async(std::launch::async, [&] { return integrity_->materializeTransfer(ctx_, c, 0, -1, &cache, record_); });
  ASSERT_NO_FATAL_FAILURE(AwaitGathered(2));
  stop();
  auto stopped = leader.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled())) << stopped.error().Message();
  EXPECT_THAT(other.get(), IsOk());
  release.set_value();
  EXPECT_THAT(first.get(), IsOk());
  EXPECT_EQ(StateRuns(), (std::vector<std::string>{"a.txt\n", "c.txt\n"}));
  EXPECT_TRUE(base::IsNotExist(Receipt("b.txt").error()));
  EXPECT_THAT(Receipt("c.txt"), IsOk());
}

TEST_F(Integrity, WhatCannotBeBoundIsRefused) {
  const std::string id = Remote("r.txt", 1);
  fetchcache::anchorFetchCache cache;

  // A placeholder that carries another revision than the one asked for.
  const std::string other = "tavrel.remote/v1:2:" + std::to_string(kContent.size()) + ":r.txt";
  EXPECT_THAT(integrity_->materializeTransfer(ctx_, other, 0, -1, &cache, record_),
              FailsWith(HeldText("r.txt",
                                 "integrity object binding unavailable or changed: placeholder=true directory=false "
                                 "local=false file_id_known=true usn_known=true size_known=true "
                                 "identity_matches=false expected_revision=2 observed_revision=1")));
  // A staged copy of another size than the placeholder's.
  staged_bytes_ = kContent + "more";
  EXPECT_THAT(integrity_->materializeTransfer(ctx_, id, 0, -1, nullptr, record_),
              FailsWith(HeldText("r.txt", "reference size differs")));
  EXPECT_THAT(integrity_->materializeTransfer(ctx_, "../r.txt", 0, -1, nullptr, record_),
              FailsWith("invalid integrity identity"));
  EXPECT_THAT(integrity_->materializeTransfer(ctx_, "missing.txt", 0, -1, nullptr, record_),
              FailsWith(HeldText("missing.txt", "integrity metadata unavailable")));

  running_ = false;
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_), FailsWith("working copy is not running"));
}

TEST_F(Integrity, AnUnsafeReceiptHoldsTheVerification) {
  const std::string id = Remote("u.txt", 1);
  fetchcache::anchorFetchCache cache;
  ASSERT_THAT(integrity_->materializeTransfer(ctx_, id, 0, -1, &cache, record_), IsOk());
  ServeFetches(kContent);
  Hydrate("u.txt");
  const fs::path file = fs::path(root()) / ".tavrel" / "state" / "anchor-integrity" / commit::IntegrityName("u.txt");
  ASSERT_TRUE(fs::exists(file));
  fs::remove(file);
  fs::create_symlink(staged_.path() / "elsewhere.json", file);
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, id, 1, record_),
              FailsWith(HeldText("u.txt", "unsafe integrity receipt")));
  EXPECT_EQ(Verbs("verify-download"), 0);
}

TEST_F(Integrity, ALocalObjectIsServedOnlyUnderItsProof) {
  tavrel::testing::WriteFile(root() + "/l.txt", kContent);
  ASSERT_EQ(platform().ConvertToPlaceholder(root() + "/l.txt", cfapi::IdentityBytes(cfapi::kLocalMarker),
                                            cf::kCfConvertFlagMarkInSync),
            cf::kS_OK);
  EXPECT_THAT(integrity_->materializeTransfer(ctx_, "l.txt", 1, -1, nullptr, record_),
              FailsWith(HeldText("l.txt", "unverified local object during fetch")));
  EXPECT_THAT(integrity_->verifyAnchorIntegrity(ctx_, "l.txt", 1, record_),
              FailsWith(HeldText("l.txt", "local object lacks its initial delivery proof")));
}

}  // namespace
}  // namespace tavrel::anchorintegrity
