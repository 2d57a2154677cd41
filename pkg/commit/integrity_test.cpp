// integrity_test.cpp: download-integrity receipts on disk, the batch check, retirement and the attempt's use of them.
#include "pkg/commit/integrity.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/merge_fixture.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Sixty-four hex digits, so it passes the form check on sha256. No file in these tests has this
// digest; the receipts are finished by flag, not by hashing bytes.
const std::string kSha(64, 'a');

// Fills just the seven binding fields. Generation, schema and phase stay empty until
// BeginAnchorIntegrity sets them. An empty sha gives a valid binding that can be begun but not
// finished as verified.
AnchorIntegrityRecord Binding(const std::string& path, const std::string& sha = kSha) {
  AnchorIntegrityRecord r;
  r.path = path;
  r.url = "https://svn.example/repo";
  r.identity = "tavrel.remote/v1:7:5:" + path;
  r.file_id = "1:2";
  r.revision = 7;
  r.size = 5;
  r.sha256 = sha;
  return r;
}

class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override { wc_ = MakeWorkingCopy(tmp_.path()).string(); }
  // The folder does not exist in a fresh working copy; the first successful begin creates it. A
  // test that writes files here directly must call Put first.
  fs::path Dir() { return fs::path(wc_) / ".tavrel" / "state" / "anchor-integrity"; }
  // Begins and finishes a receipt of path in the given phase.
  AnchorIntegrityRecord Put(const std::string& path, const std::string& phase, const std::string& reason = "") {
    AnchorIntegrityRecord r = Binding(path);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns a record. On success r now carries the generation that the finish
    // below must present.
    EXPECT_TRUE(BeginAnchorIntegrity(wc_, &r, false));
    if (phase != kIntegrityPhasePending) {
      EXPECT_TRUE(FinishAnchorIntegrity(wc_, phase == kIntegrityPhaseVerified, reason, r));
    }
    // This is the record as begun: after a finish its phase still reads as it did before, so a
    // test that wants the stored phase has to read the receipt back.
    return r;
  }
  // Flattens the status to its message, with "" for no hold, so that a test can compare the whole
  // outcome as text.
  std::string Check(const std::vector<std::string>& paths) {
    auto st = CheckAnchorIntegrity(wc_, paths);
    return st ? "" : st.error().Message();
  }

  tavrel::testing::TempDir tmp_;
  std::string wc_;
};

TEST_F(IntegrityTest, ReceiptBytesNameAndFolder) {
  AnchorIntegrityRecord r = Binding("docs/a.txt", "");
  ASSERT_TRUE(BeginAnchorIntegrity(wc_, &r, false));
  // The SHA-256 of "DOCS/A.TXT": letter case never splits a path's receipts.
  const fs::path file = Dir() / "9c7d7d64d9cbd9a3be66855fd39ec689b0b2f2a6bf6efcd9e67dc984c9d06c1a.json";
  EXPECT_EQ(IntegrityName("DOCS/a.TXT"), file.filename().string());
  ASSERT_TRUE(fs::exists(file));
  // Pins the exact bytes: field order, two-space indent and the final newline. An empty sha256 is
  // written out while an empty reason is left out, so the two fields must not be treated alike.
  EXPECT_EQ(ReadFile(file), "{\n  \"generation\": \"" + r.generation +
                                "\",\n  \"schema\": \"tavrel.anchor-integrity/v1\",\n  \"path\": \"docs/a.txt\",\n"
                                "  \"url\": \"https://svn.example/repo\",\n"
                                "  \"identity\": \"tavrel.remote/v1:7:5:docs/a.txt\",\n"
                                "  \"file_id\": \"1:2\",\n  \"revision\": 7,\n  \"size\": 5,\n  \"sha256\": \"\",\n"
                                "  \"phase\": \"pending\"\n}\n");
  // The receipt folder is open to its owner alone (0700). The mask drops the set-id and sticky
  // bits, which perms::all does not include.
  EXPECT_EQ(fs::status(Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Asked for in another letter case, the same file is found, and the record keeps the spelling it
  // was begun with: path is still "docs/a.txt", or the comparison with r would fail.
  auto back = ReadAnchorIntegrity(wc_, "DOCS/A.TXT");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST_F(IntegrityTest, Lifecycle) {
  // Beginning again while pending keeps the generation, so the first finish still lands.
  AnchorIntegrityRecord first = Binding("a.txt", "");
  ASSERT_TRUE(BeginAnchorIntegrity(wc_, &first, false));
  AnchorIntegrityRecord again = Binding("a.txt", "");
  ASSERT_TRUE(BeginAnchorIntegrity(wc_, &again, false));
  EXPECT_EQ(again.generation, first.generation);
  // No reference hash: verification is refused and the receipt stays pending.
  auto st = FinishAnchorIntegrity(wc_, true, "", first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "[SYNC-2025] sync.download_integrity_held: a.txt: verification lacks a reference hash");
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "a.txt")->phase, "pending");

  // With the hash: a new generation replaces the first one.
  AnchorIntegrityRecord hashed = Binding("a.txt");
  // The hash is part of the binding, so going from an empty sha256 to a full one counts as another
  // binding. A pending receipt gives way to it, unlike a held one, which refuses further down.
  ASSERT_TRUE(BeginAnchorIntegrity(wc_, &hashed, false));
  EXPECT_NE(hashed.generation, first.generation);
  // The finish is matched by generation: a verification that started before the replacement comes
  // too late and cannot settle the newer delivery.
  EXPECT_EQ(FinishAnchorIntegrity(wc_, true, "", first).error().Message(),
            "[SYNC-2025] sync.download_integrity_held: a.txt: integrity binding changed");
  ASSERT_TRUE(FinishAnchorIntegrity(wc_, true, "", hashed));
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "a.txt")->phase, "verified");

  // Verified: the same binding stays unless the file became partial.
  AnchorIntegrityRecord same = Binding("a.txt");
  ASSERT_TRUE(BeginAnchorIntegrity(wc_, &same, false));
  EXPECT_EQ(same.generation, hashed.generation);
  EXPECT_EQ(same.phase, "verified");
  AnchorIntegrityRecord partial = Binding("a.txt");
  // Same binding, but partial is true: the earlier proof no longer stands for the file, so a fresh
  // pending generation is issued instead of the verified receipt.
  ASSERT_TRUE(BeginAnchorIntegrity(wc_, &partial, true));
  EXPECT_NE(partial.generation, hashed.generation);
  EXPECT_EQ(partial.phase, "pending");

  // Held: the same binding is handed back held, another is refused; a
  // verified finish of that generation releases the hold.
  ASSERT_TRUE(FinishAnchorIntegrity(wc_, false, "bytes differ", partial));
  AnchorIntegrityRecord held = Binding("a.txt");
  ASSERT_TRUE(BeginAnchorIntegrity(wc_, &held, false));
  EXPECT_EQ(held.phase, "held");
  EXPECT_EQ(held.reason, "bytes differ");
  AnchorIntegrityRecord other = Binding("a.txt");
  // One differing binding field is enough. If this begin were let through, the new pending receipt
  // would wipe out the record of the bad delivery.
  other.revision = 8;
  EXPECT_EQ(BeginAnchorIntegrity(wc_, &other, false).error().Message(),
            "[SYNC-2025] sync.download_integrity_held: a.txt: previous integrity hold needs inspection");
  // A refused begin leaves the caller's record untouched, so it holds no generation that could be
  // mistaken for one in force.
  EXPECT_EQ(other.revision, 8);
  EXPECT_TRUE(other.generation.empty());
  // held took over the generation of the hold from the begin above; without it this finish would
  // be refused as a changed binding.
  ASSERT_TRUE(FinishAnchorIntegrity(wc_, true, "", held));
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "a.txt")->phase, "verified");
  EXPECT_TRUE(ReadAnchorIntegrity(wc_, "a.txt")->reason.empty());
}

TEST_F(IntegrityTest, BeginRefusals) {
  EXPECT_EQ(BeginAnchorIntegrity(wc_, nullptr, false).error().Message(), "missing integrity binding");
  struct Case {
    std::string name;
    std::function<void(AnchorIntegrityRecord&)> spoil;
  };
  // Each case spoils one field of an otherwise valid binding, so the refusal can come from that
  // field alone. ".SVN" shows that the administrative folder's name is matched in any letter case
  // and at any depth.
  const std::vector<Case> cases = {
      {"dotdot", [](auto& r) { r.path = "../a"; }},  {"svn", [](auto& r) { r.path = "x/.SVN/a"; }},
      {"colon", [](auto& r) { r.path = "a:b"; }},    {"url", [](auto& r) { r.url.clear(); }},
      {"revision", [](auto& r) { r.revision = 0; }}, {"size", [](auto& r) { r.size = -1; }},
      {"sha", [](auto& r) { r.sha256 = "abc"; }},
  };
  for (const Case& c : cases) {
    AnchorIntegrityRecord r = Binding("a.txt");
    c.spoil(r);
    auto st = BeginAnchorIntegrity(wc_, &r, false);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "invalid integrity binding") << c.name;
  }
  fs::remove_all(fs::path(wc_) / ".tavrel" / "state");
  // The link leads to a real folder, so the refusal is due to the link itself and not to a missing
  // target. This step comes last because it replaces the state folder the earlier cases rely on.
  fs::create_symlink(tmp_.path(), fs::path(wc_) / ".tavrel" / "state");
  AnchorIntegrityRecord r = Binding("a.txt");
  EXPECT_EQ(BeginAnchorIntegrity(wc_, &r, false).error().Message(),
            "[SYNC-2025] sync.download_integrity_held: a.txt: unsafe integrity directory");
}

TEST_F(IntegrityTest, ReadRefusals) {
  EXPECT_TRUE(base::IsNotExist(ReadAnchorIntegrity(wc_, "a.txt").error()));
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "/abs").error().Message(), "invalid integrity path");
  Put("a.txt", kIntegrityPhasePending);
  EXPECT_TRUE(base::IsNotExist(ReadAnchorIntegrity(wc_, "b.txt").error()));
  const std::string bytes = ReadFile(Dir() / IntegrityName("a.txt"));
  // The receipt of a.txt stored under b.txt's name.
  WriteFile(Dir() / IntegrityName("b.txt"), bytes);
  // The bytes are a well-formed receipt, but the path inside is a.txt. The file name alone is not
  // taken as proof of which path a receipt belongs to.
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "b.txt").error().Message(), "misbound integrity receipt");
  // One character after the closing brace and newline is enough to refuse the whole receipt.
  WriteFile(Dir() / IntegrityName("b.txt"), bytes + "x");
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "b.txt").error().Message(), "invalid integrity receipt");
  // One byte over 16 KiB. The answer is "unsafe" and not "invalid", so the size is judged before
  // the content is parsed.
  WriteFile(Dir() / IntegrityName("b.txt"), std::string(16385, ' '));
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "b.txt").error().Message(), "unsafe integrity receipt");
  // The name must be free first, since create_symlink throws when it already exists.
  fs::remove(Dir() / IntegrityName("b.txt"));
  fs::create_symlink(Dir() / IntegrityName("a.txt"), Dir() / IntegrityName("b.txt"));
  // The link's target is a readable receipt of a.txt. Following it would end in "misbound", so
  // "unsafe" shows that the link is refused before any content counts.
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "b.txt").error().Message(), "unsafe integrity receipt");
}

TEST_F(IntegrityTest, CheckConcernsPathsAndFolders) {
  EXPECT_EQ(Check({"."}), "");  // no folder: nothing to wait for
  Put("DOCS/a.TXT", kIntegrityPhasePending);
  Put("photos", kIntegrityPhasePending);
  Put("done.txt", kIntegrityPhaseVerified);
  const std::string waitA =
      "[SYNC-2026] sync.download_integrity_pending: DOCS/a.TXT: waiting for completed download verification; close "
      "the file if it is open";
  // Paths match without regard to letter case, and the message names the path as the receipt
  // spells it, not as the caller asked.
  EXPECT_EQ(Check({"docs/A.txt"}), waitA);
  EXPECT_EQ(Check({"docs"}), waitA);                                               // a folder holding a waiting file
  EXPECT_NE(Check({"photos/x.jpg"}).find(" photos: waiting"), std::string::npos);  // a file below a waiting folder
  // "docsx/a.txt" and "doc" share leading letters with the waiting "DOCS/a.TXT" but no whole path
  // component, so a plain prefix comparison would wrongly hold them.
  EXPECT_EQ(Check({"done.txt", "docsx/a.txt", "doc"}), "");
  EXPECT_NE(Check({"."}), "");
  auto st = CheckAnchorIntegrity(wc_, {"docs/a.txt"});
  const errcat::Fault* f = errcat::Find(st.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Code.str(), "SYNC-2026");
  EXPECT_EQ(f->Details->at("path"), "DOCS/a.TXT");

  // A held receipt anywhere in the listing wins over a wait met first.
  Put("zzz.txt", kIntegrityPhaseHeld, "bytes differ");
  EXPECT_EQ(Check({"."}), "[SYNC-2025] sync.download_integrity_held: zzz.txt: held: bytes differ");
  // The hold on zzz.txt does not reach a caller asking about another path; that caller still gets
  // its own wait.
  EXPECT_EQ(Check({"docs/a.txt"}), waitA);

  // A stray entry holds everything with an empty path; writer temporaries do not.
  WriteFile(Dir() / ".tavrel-cache-123.tmp", "partial");
  EXPECT_EQ(Check({"done.txt"}), "");
  fs::create_directory(Dir() / "stray");
  // Even a path with a verified receipt is held, because an entry that cannot be read might
  // concern any path. The gap between the two colons is the empty path.
  EXPECT_EQ(Check({"done.txt"}), "[SYNC-2025] sync.download_integrity_held: : unsafe integrity receipt");
}

TEST_F(IntegrityTest, EntryLimit) {
  Put("done.txt", kIntegrityPhaseVerified);
  // The receipt plus 19,999 temporaries makes exactly 20,000 entries, which still passes; the next
  // file makes 20,001. Temporaries are otherwise ignored, yet they count towards the limit.
  for (int i = 0; i < 19999; ++i) WriteFile(Dir() / (".tavrel-cache-" + std::to_string(i) + ".tmp"), "");
  EXPECT_EQ(Check({"."}), "");
  WriteFile(Dir() / ".tavrel-cache-last.tmp", "");
  EXPECT_EQ(Check({"."}), "[SYNC-2025] sync.download_integrity_held: : integrity receipt limit");
}

// Verified receipts go once their paths were published, deleted or released;
// otherwise the folder only grows and its limit holds the anchor for good.
TEST_F(IntegrityTest, RetirementRemovesOnlyVerifiedReceiptsOfThePaths) {
  Put("docs/a.txt", kIntegrityPhaseVerified);
  Put("docs/sub/b.txt", kIntegrityPhaseVerified);
  Put("docs/c.txt", kIntegrityPhasePending);
  Put("docsx.txt", kIntegrityPhaseVerified);
  Put("keep.txt", kIntegrityPhaseVerified);
  // "DOCS" covers docs/a.txt and docs/sub/b.txt at any depth and in any letter case. The pending
  // docs/c.txt stays because its proof is still awaited, and docsx.txt is not below the folder.
  ASSERT_TRUE(RetireAnchorIntegrity(wc_, {"DOCS"}));
  EXPECT_TRUE(base::IsNotExist(ReadAnchorIntegrity(wc_, "docs/a.txt").error()));
  EXPECT_TRUE(base::IsNotExist(ReadAnchorIntegrity(wc_, "docs/sub/b.txt").error()));
  EXPECT_EQ(ReadAnchorIntegrity(wc_, "docs/c.txt")->phase, "pending");
  EXPECT_TRUE(ReadAnchorIntegrity(wc_, "docsx.txt"));
  EXPECT_TRUE(ReadAnchorIntegrity(wc_, "keep.txt"));
  // A path that is not valid and one without a receipt are passed over, and keep.txt beside them
  // is still retired.
  ASSERT_TRUE(RetireAnchorIntegrity(wc_, {"keep.txt", "../x", "never.txt"}));
  EXPECT_FALSE(ReadAnchorIntegrity(wc_, "keep.txt"));
  tavrel::testing::TempDir other;
  EXPECT_TRUE(RetireAnchorIntegrity(other.path().string(), {"a.txt"}));  // no folder
}

TEST(IntegrityWaitFilter, Table) {
  const base::Error wait = detail::anchorIntegrityPending("a.txt");
  const base::Error held = AnchorIntegrityError("b.txt", base::Error::New("held: bad"));
  const base::Error net = base::Error::New("connection refused");
  struct Case {
    std::string name;
    base::Error in;
    std::string want;  // "" for none
  };
  // When something is filtered inside a wrapper, the wrapper's text goes too: "publish: " with
  // net, wait and held becomes the plain join of net and held. A held fault is no wait, so it
  // survives everywhere.
  const std::vector<Case> cases = {
      {"wait", wait, ""},
      {"held fault stays whole", held, held.Message()},
      {"plain", net, "connection refused"},
      {"joined waits", base::Join({wait, detail::anchorIntegrityPending("c.txt")}), ""},
      {"joined wait and network", base::Join({wait, net}), "connection refused"},
      {"wrapped join", base::Errorf("publish: %w", base::Join({net, wait, held})), base::Join({net, held}).Message()},
      {"wrapped wait", base::Errorf("publish: %w", wait), ""},
  };
  for (const Case& c : cases) {
    auto out = detail::withoutIntegrityWaiting(c.in);
    EXPECT_EQ(out ? out->Message() : "", c.want) << c.name;
  }
  // The network failure stays reachable in what remains.
  auto rest = detail::withoutIntegrityWaiting(base::Join({wait, net}));
  ASSERT_TRUE(rest);
  // Compares by identity, not text: a caller that tests for a particular cause must still find it
  // after filtering.
  EXPECT_TRUE(base::Is(*rest, net));
}

class IntegrityAttemptTest : public IntegrityTest {
 protected:
  void SetUp() override {
    // Must run first: it sets wc_, which BindWorkingCopy needs below.
    IntegrityTest::SetUp();
    cli_ = std::make_shared<MergeClient>();
    cli_->states = {{"a.txt", "modified"}};
    svc_.Cli = cli_;
    svc_.Attempter = NewPublicationAttempter(svc_);
    svc_.BindWorkingCopy("repo1", wc_);
    svc_.Anchor = true;
  }
  void Stage(const std::string& rel) {
    WriteFile(fs::path(wc_) / rel, "changed\n");
    // Goes through the service's own event intake, so the queue entry is built as for a watched
    // change. The file is written first so that it exists when the event is taken in.
    ServiceTestPeer(svc_).acceptEvents(ctx_, {MakeEvent(wc_, rel, OpType::Modified)});
  }
  base::Status Publish() { return ServiceTestPeer(svc_).tryCommitMode(ctx_, wc_, AttemptMode{true, false}); }

  std::shared_ptr<MergeClient> cli_;
  Service svc_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(IntegrityAttemptTest, WaitingDeliveryHoldsTheBatchBeforeAnyStatusRead) {
  Put("a.txt", kIntegrityPhasePending);
  Stage("a.txt");
  const int before = cli_->status_calls;  // the intake asks too
  auto st = Publish();
  ASSERT_FALSE(st);
  EXPECT_EQ(errcat::Find(st.error())->Spec.Key.str(), "sync.download_integrity_pending");
  // The receipt check comes before the attempt's status query, so a waiting delivery costs no
  // client call.
  EXPECT_EQ(cli_->status_calls, before);
  EXPECT_TRUE(cli_->committed.empty());
  // The held change stays queued, so a later attempt can publish it once the delivery is verified.
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 1);
}

TEST_F(IntegrityAttemptTest, RemotePlaceholderWithoutProofIsNotPublished) {
  Stage("a.txt");
  const std::string abs = (fs::path(wc_) / "a.txt").string();
  // Marks the file as a placeholder while no receipt exists for it. The length 4 leaves out the
  // terminating zero.
  if (::setxattr(abs.c_str(), "user.tavrel.placeholder", "full", 4, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  auto st = Publish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "[SYNC-2025] sync.download_integrity_held: a.txt: remote placeholder has no completed delivery proof");
  // A placeholder the provider made of a local file is the user's own.
  AnchorsOf(svc_).LocalPlaceholder = [&](const std::string& p) { return p == abs; };
  // Nothing is staged again: the refused attempt left the change in the queue, and this one
  // publishes it.
  ASSERT_TRUE(Publish());
  EXPECT_EQ(cli_->committed, std::vector<std::string>{"a.txt"});
}

TEST_F(IntegrityAttemptTest, PublicationRetiresTheVerifiedReceipt) {
  Put("a.txt", kIntegrityPhaseVerified);
  Put("other.txt", kIntegrityPhaseVerified);
  Stage("a.txt");
  auto st = Publish();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(cli_->committed, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ServiceTestPeer(svc_).stagingLen(), 0);
  EXPECT_TRUE(base::IsNotExist(ReadAnchorIntegrity(wc_, "a.txt").error()));
  // Retirement follows the published paths; the verified receipt of a file outside the batch is
  // still in force.
  EXPECT_TRUE(ReadAnchorIntegrity(wc_, "other.txt"));
}

}  // namespace
}  // namespace tavrel::commit
