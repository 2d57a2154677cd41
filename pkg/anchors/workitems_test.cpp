// The rules of the work-item projection: which placeholder states keep
// their bytes, the delivery proof of a local file against receipts written
// by the integrity store itself, and the helper's busy answer.
#include "pkg/anchors/workitems.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/integrity.hpp"

namespace tavrel::anchors {
namespace {

using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// The state that keeps its bytes, from which the cases depart by one change. Its fields agree with
// each other: the 5 bytes on disk equal the size, and the identity names revision 3, size 5 and
// path a.txt.
anchoredit::AnchorDeleteFileState Hydrated() {
  anchoredit::AnchorDeleteFileState s;
  s.sizesKnown = true;
  s.state.ok = s.state.placeholder = s.state.in_sync = true;
  s.state.on_disk = 5;
  s.state.size = 5;
  s.state.usn = "42";
  s.state.identity = "tavrel.remote/v1:3:5:a.txt";
  s.state.file_id = "7:99";
  return s;
}

// Differs from Hydrated only in the local flag and the marker that stands where the remote
// identity was. The marker names no revision or size, so such a file cannot prove by itself what
// it was delivered as.
anchoredit::AnchorDeleteFileState Local() {
  anchoredit::AnchorDeleteFileState s = Hydrated();
  s.state.local = true;
  s.state.identity = std::string(kAnchorLocalMarker);
  return s;
}

// One change is applied to both starting states, with the answer expected for each, since the two
// rules part ways on a partial file.
struct StateCase {
  std::string name;
  std::function<void(anchoredit::AnchorDeleteFileState&)> change;
  bool retain;  // for Hydrated()
  bool local;   // for Local()
};

// The first four checks show that each starting state passes its own rule and fails the other's. A
// false in the cases below is therefore caused by the change and not by the starting state.
TEST(WorkItemRules, OnlyAWholeCleanStateKeepsItsBytes) {
  EXPECT_TRUE(anchorProjectionRetainState(Hydrated()));
  EXPECT_FALSE(anchorProjectionLocalState(Hydrated()));
  EXPECT_TRUE(anchorProjectionLocalState(Local()));
  EXPECT_FALSE(anchorProjectionRetainState(Local()));
  // The bytes on disk are tried on both sides of the size 5: with 2 a remote placeholder still
  // keeps them but a local file does not, while 0 and 6 fail both rules.
  const std::vector<StateCase> cases = {
      // A partly downloaded file keeps what it has; a local one must be whole.
      {"partly on disk", [](auto& s) { s.state.on_disk = 2, s.state.partial = true; }, true, false},
      {"nothing on disk", [](auto& s) { s.state.on_disk = 0; }, false, false},
      {"more on disk than the identity", [](auto& s) { s.state.on_disk = 6; }, false, false},
      {"modified", [](auto& s) { s.state.modified = 1; }, false, false},
      {"out of sync", [](auto& s) { s.state.in_sync = false; }, false, false},
      {"a folder", [](auto& s) { s.state.directory = true; }, false, false},
      {"sizes unknown", [](auto& s) { s.sizesKnown = false; }, false, false},
      {"no size", [](auto& s) { s.state.size.reset(); }, false, false},
      {"a change number with a sign", [](auto& s) { s.state.usn = "+42"; }, false, false},
      {"no placeholder", [](auto& s) { s.state.placeholder = false; }, false, false},
  };
  // Both states are built anew for each case, so one change does not carry over into the next.
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Hydrated();
    c.change(h);
    EXPECT_EQ(anchorProjectionRetainState(h), c.retain);
    auto l = Local();
    c.change(l);
    EXPECT_EQ(anchorProjectionLocalState(l), c.local);
  }
  // The seed form names no revision; another size is another file.
  auto seed = Hydrated();
  // A bare path, as seeding leaves it, instead of the full form with revision and size.
  seed.state.identity = "a.txt";
  EXPECT_FALSE(anchorProjectionRetainState(seed));
  auto other = Hydrated();
  // The state now says 6 while the identity still says 5, so the two contradict each other.
  other.state.size = 6;
  EXPECT_FALSE(anchorProjectionRetainState(other));
}

// Callers can recognise a busy writer by the kind of error, so that kind is checked as well as the
// text. The second refusal, with another verb and code, must come out unchanged, and so must
// success.
TEST(WorkItemRules, ATransferInProgressIsTheBusyRefusalAndEverythingElsePasses) {
  auto busy = anchorProjectionProviderResult(base::Fail("connected provider recovery-remove refused: 0x800700aa"));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), commit::ErrLocalStatusBusy()));
  EXPECT_EQ(busy.error().Message(),
            "working copy writer is busy: SVN projection waits for an active file transfer: connected provider "
            "recovery-remove refused: 0x800700aa");
  EXPECT_THAT(anchorProjectionProviderResult(base::Fail("connected provider tree-set refused: 0x80070005")),
              FailsWith("connected provider tree-set refused: 0x80070005"));
  EXPECT_THAT(anchorProjectionProviderResult(base::Ok()), IsOk());
}

// Receipts written and verified through the integrity store, as the fetch
// road leaves them.
class LocalProof : public ::testing::Test {
 protected:
  // Node, record, state and receipt are set up to agree: the same path and URL, file id 7:99,
  // revision 3 and size 5. The state carries only the local marker, so the link between the file
  // and the remote identity has to come from the receipt.
  void SetUp() override {
    record_.LocalPath = dir_.path().string();
    record_.RepoURL = "svn+ssh://host/docs";
    node_ = {"dir/a.txt", "file", 5, "tavrel.remote/v1:3:5:dir/a.txt"};
    state_ = Local();
    receipt_ = {.path = node_.Path,
                .url = record_.RepoURL,
                .identity = node_.Identity,
                .file_id = "7:99",
                .revision = 3,
                .size = 5};
  }
  // The receipt of rec, verified or left pending.
  void Write(commit::AnchorIntegrityRecord rec, bool verified) {
    // The digest is a filler of the right length, the same for both steps. Begin gets the record
    // by pointer and Finish gets that same object, so anything Begin sets in it is carried along.
    rec.sha256 = std::string(64, 'a');
    ASSERT_THAT(commit::BeginAnchorIntegrity(record_.LocalPath, &rec, false), IsOk());
    // Stopping after Begin is what leaves the receipt pending.
    if (!verified) return;
    ASSERT_THAT(commit::FinishAnchorIntegrity(record_.LocalPath, true, "", rec), IsOk());
  }
  // The working copy's folder for record_.LocalPath, under which the receipts are written. Each
  // test gets a new one, so it starts without a receipt.
  tavrel::testing::TempDir dir_;
  localrepo::Record record_;
  anchortree::AnchorRemoteNode node_;
  anchoredit::AnchorDeleteFileState state_;
  commit::AnchorIntegrityRecord receipt_;
};

// Goes through the life of one receipt: none, pending, verified. Only the last is accepted, and
// the cases after it run against that verified receipt, so a refusal there cannot come from a
// missing one.
TEST_F(LocalProof, OnlyAVerifiedReceiptOfThisFileAndIdentityProvesIt) {
  const std::string refused(kErrProjectionProvenance);
  EXPECT_THAT(anchorProjectionLocalProof(node_, record_, state_), FailsWith(refused)) << "no receipt";
  ASSERT_NO_FATAL_FAILURE(Write(receipt_, false));
  EXPECT_THAT(anchorProjectionLocalProof(node_, record_, state_), FailsWith(refused)) << "pending";
  // Begins the same receipt again over the pending one and finishes it this time.
  ASSERT_NO_FATAL_FAILURE(Write(receipt_, true));
  EXPECT_THAT(anchorProjectionLocalProof(node_, record_, state_), IsOk());

  struct Case {
    std::string name;
    std::function<void(anchortree::AnchorRemoteNode&, localrepo::Record&, anchoredit::AnchorDeleteFileState&)> change;
  };
  // Each case breaks one agreement with the receipt or the file's state. For example, the identity
  // with revision 2 meets a receipt for revision 3, and a node size of 6 meets a receipt and an
  // identity that say 5.
  const std::vector<Case> cases = {
      {"another binding", [](auto&, auto&, auto& s) { s.state.file_id = "7:100"; }},
      {"another URL", [](auto&, auto& r, auto&) { r.RepoURL = "svn+ssh://host/other"; }},
      {"another identity", [](auto& n, auto&, auto&) { n.Identity = "tavrel.remote/v1:2:5:dir/a.txt"; }},
      {"an identity of another path", [](auto& n, auto&, auto&) { n.Identity = "tavrel.remote/v1:3:5:dir/b.txt"; }},
      {"another size", [](auto& n, auto&, auto&) { n.Size = 6; }},
      {"a dirty local file", [](auto&, auto&, auto& s) { s.state.modified = 1; }},
      {"a remote placeholder", [](auto&, auto&, auto& s) { s = Hydrated(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = node_;
    auto record = record_;
    auto state = state_;
    c.change(node, record, state);
    // The answer is the same text as for a missing receipt, so the trace name is what tells a
    // failing case apart.
    EXPECT_THAT(anchorProjectionLocalProof(node, record, state), FailsWith(refused));
  }
}

}  // namespace
}  // namespace tavrel::anchors
