/*
 * Checks the whale command from request frame to stored bytes to Subversion revision. The
 * WhaleTest fixture builds a state directory with two clients and two repositories, then calls
 * ServeWhale over in-memory streams: a request goes through Send and SendRaw, and ParseOutput
 * turns the output back into frames and raw bytes. Uploads must follow the durable offset, a
 * commit needs the whole content, and reads need the revision a commit answered, so the helpers
 * chain Upload, Commit and the GET requests in that order. Faults are set in the same state
 * directory the server reads. The last test repeats upload, commit, discovery and reading over SSH
 * through WireClient.
 */
#include "cmd/tavrel-server/whale.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/accounts.hpp"
#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace vz = vozuv::v1;
using ::testing::HasSubstr;
using testing::IsOk;
using test::kClient;
using test::kOther;

// The fixture's content is 3 * 102400 - 17 = 307183 bytes, so it takes windows of 102400, 102400
// and 102383 bytes. The short last one covers the case where a window is smaller than the rest.
constexpr int64_t kWindow = 100 * 1024;

// The same n and seed give the same bytes in every run, because std::mt19937 has a fixed output
// sequence; a failure can therefore be repeated. The low byte of each number is used, so zero
// bytes and newlines can occur and the data is not text.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// What one exchange wrote: its exit status, its frames in order, the bytes
// after the last frame (a GET window's), and its error stream.
struct Exchanged {
  // Stays -1 when the output is parsed without a known exit status, as ParseOutput does; SendRaw
  // fills in code and err afterwards.
  int code = -1;
  std::vector<vz::Response> frames;
  std::string rest;
  std::string err;

  // Needs at least one frame: back() on an empty vector is undefined. Check ok() or frames first.
  const vz::Response& last() const { return frames.back(); }
  // Looks at the frames only, not at the exit status. An exchange can be ok() and still have code
  // 1, which the fail-exit fault relies on, and a lone "continue" frame is not ok().
  bool ok() const { return !frames.empty() && last().Status == vz::kStatusOK; }
  // Dereferences an optional body, so call it on an answer that carries a result: the "continue"
  // frame and the final OK frame do. error() has the same condition for error answers.
  const vz::Result& result() const { return *last().Result; }
  const vz::ErrorBody& error() const { return *last().Error; }
};

// Reads the result frames of an output as the client does: one frame, a
// second one after a "continue", then the raw bytes of a GET window.
Exchanged ParseOutput(const std::string& out) {
  Exchanged x;
  vz::StringReader src(out);
  vz::BufferedReader in(src);
  for (;;) {
    // A missing or broken header ends the loop without a test failure, since a refusal on the
    // error stream leaves the output empty. A header whose body does not parse does fail the test.
    auto body = vz::ReadHeader(in, vz::kResultMagic);
    if (!body) break;
    auto resp = vz::ParseResponse(*body);
    EXPECT_THAT(resp, IsOk()) << *body;
    if (!resp) break;
    x.frames.push_back(*resp);
    // Only "continue" promises another frame. After any other status the next bytes belong to the
    // window, and reading them as a header would consume content.
    if (resp->Status != vz::kStatusContinue) break;
  }
  std::array<char, 4096> buf;
  for (;;) {
    // Reads through the buffered reader and not from src: the reader may already have taken window
    // bytes from src while looking for the header, and they would be missing from rest.
    auto n = in.Read(buf);
    if (!n || *n == 0) break;
    x.rest.append(buf.data(), *n);
  }
  return x;
}

// Alice (kClient) owns docs, Bob (kOther) owns secret and may read docs. The access tests depend
// on exactly this layout, so a further grant here could turn their refusals into successes.
class WhaleTest : public test::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function only; without this check the
    // setup would go on with a state_ that may not exist.
    if (HasFatalFailure()) return;
    alice_ = AddClientWithKey(kClient, "alice");
    bob_ = AddClientWithKey(kOther, "bob");
    auto docs = state_->CreateRepository("docs", kClient);
    ASSERT_THAT(docs, IsOk());
    docs_ = *docs;
    auto secret = state_->CreateRepository("secret", kOther);
    ASSERT_THAT(secret, IsOk());
    secret_ = *secret;
    // Bob reads docs.
    ASSERT_THAT(state_->GrantRepository(kOther, "docs", "r", clock_->WallNow()), IsOk());
    content_ = RandomBytes(3 * kWindow - 17, 7);
  }

  fs::path RepoDir(const RepositoryRecord& r) const { return state_->repositories_root() / r.Name; }

  // The default generation is a new random UUID evaluated at each call, so two calls with the same
  // content and path give two competing generations. Keep the returned value when later requests
  // must mean the same upload. Size and digest come from content; tests that need a false digest
  // overwrite it afterwards.
  vz::Identity IdentityOf(const std::string& content, const std::string& path = "media/film.bin",
                          std::string generation = base::Uuid::NewRandom().String()) const {
    return vz::Identity{.LogicalRepoID = docs_.RepoID,
                        .LogicalPath = path,
                        .GenerationID = std::move(generation),
                        .ExpectedSize = static_cast<int64_t>(content.size()),
                        .SHA256 = base::Sha256Hex(content)};
  }

  // Each request gets its own random RequestID. Offset, PayloadSize and Revision keep their
  // defaults and are set by the callers whose operation uses them.
  static vz::Request Req(std::string_view op, const vz::Identity& id) {
    vz::Request r;
    r.RequestID = base::Uuid::NewRandom().String();
    r.Operation = std::string(op);
    r.Identity = id;
    return r;
  }

  // One exchange of client over in-memory streams: the request frame and
  // then payload.
  Exchanged Send(const vz::Request& req, const std::string& payload = {}, const std::string& client = kClient) {
    vz::StringWriter frame;
    EXPECT_THAT(vz::WriteRequest(frame, req), IsOk());
    // The payload follows the frame directly, so it is in the input before the server answers
    // "continue". Waiting for that answer before sending is covered by WireClient.
    return SendRaw(frame.text() + payload, client);
  }

  Exchanged SendRaw(const std::string& input, const std::string& client = kClient) {
    test::MemoryStreams io(input);
    // Calls the command as the given client, past the account handler and its key lookup. A
    // refusal seen through here is therefore ServeWhale's own. Time for the server comes from
    // clock_, not from the system.
    const int code = ServeWhale(base::Context::Background(), *state_, client, io, clock_);
    Exchanged x = ParseOutput(io.out());
    x.code = code;
    x.err = io.err();
    return x;
  }

  Exchanged Window(const vz::Identity& id, const std::string& content, int64_t offset, int64_t size,
                   const std::string& client = kClient) {
    vz::Request r = Req(vz::kOperationPutWindow, id);
    r.Offset = offset;
    r.PayloadSize = size;
    // PayloadSize announces size bytes while substr cuts at the end of content, so the two agree
    // only while offset + size stays within content. An offset beyond the end makes substr throw.
    return Send(r, content.substr(offset, size), client);
  }

  // The whole content in windows of kWindow, each acknowledged.
  void Upload(const vz::Identity& id, const std::string& content) {
    // For 307183 bytes the offsets are 0, 102400 and 204800, with n = 102400, 102400 and 102383.
    // The upload must start at 0 and go in order, because the server takes a window only at its
    // durable offset.
    for (int64_t off = 0; off < id.ExpectedSize; off += kWindow) {
      const int64_t n = std::min<int64_t>(kWindow, id.ExpectedSize - off);
      const Exchanged x = Window(id, content, off, n);
      ASSERT_EQ(x.code, 0) << x.err;
      // Two frames mean "continue" and the final answer. The first carries the offset the window
      // starts at, the second the offset after it: 0 then 102400 for the first window.
      ASSERT_EQ(x.frames.size(), 2u) << (x.frames.empty() ? x.err : vz::Encode(x.last()));
      EXPECT_EQ(x.frames[0].Status, vz::kStatusContinue);
      EXPECT_EQ(x.frames[0].Result->Offset, off);
      ASSERT_TRUE(x.ok()) << vz::Encode(x.last());
      EXPECT_EQ(x.result().Offset, off + n);
    }
  }

  int64_t Commit(const vz::Identity& id) {
    const Exchanged x = Send(Req(vz::kOperationPutCommit, id));
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_TRUE(x.ok()) << (x.frames.empty() ? x.err : vz::Encode(x.last()));
    // Returns 0 after a failure, which the tests can tell from a real commit because they expect a
    // revision above 0. The failure is already recorded by the checks above.
    return x.ok() ? x.result().Revision : 0;
  }

  int64_t Publish(const vz::Identity& id, const std::string& content) {
    // A fatal failure in Upload returns from Upload only, so Commit still runs. Tests that must
    // stop there call Upload under ASSERT_NO_FATAL_FAILURE themselves.
    Upload(id, content);
    return Commit(id);
  }

  int64_t Status(const vz::Identity& id) {
    const Exchanged x = Send(Req(vz::kOperationPutStatus, id));
    EXPECT_TRUE(x.ok()) << (x.frames.empty() ? x.err : vz::Encode(x.last()));
    // Uses -1 for a failed request, since 0 is a valid answer: it is what a generation with no
    // stored bytes reports.
    return x.ok() ? x.result().Offset : -1;
  }

  vz::Request GetReq(std::string_view op, const vz::Identity& id, int64_t rev) {
    vz::Request r = Req(op, id);
    r.Revision = rev;
    // Only window and release requests carry a transfer and its token; discovery and quote are
    // sent without them. All requests of one test share the same pair, so a release names the
    // transfer its windows used.
    if (op == vz::kOperationGetWindow || op == vz::kOperationGetRelease) {
      r.TransferID = transfer_;
      r.ConfirmationToken = token_;
    }
    return r;
  }

  Exchanged Discover(const std::string& path, int64_t rev, const std::string& client = kClient) {
    // Generation, size and digest stay unset, because finding them is the purpose of discovery;
    // the answer has to supply them.
    vz::Identity id{.LogicalRepoID = docs_.RepoID, .LogicalPath = path};
    return Send(GetReq(vz::kOperationGetDiscover, id, rev), {}, client);
  }

  Exchanged GetWindow(const vz::Identity& id, int64_t rev, int64_t offset, int64_t size) {
    vz::Request r = GetReq(vz::kOperationGetWindow, id, rev);
    r.Offset = offset;
    r.PayloadSize = size;
    return Send(r);
  }

  void SetFaults(const std::string& list) {
    // Goes through the configure command, as an administrator would, and replaces the whole list:
    // setting slow-windows after wrong-bytes gives correct bytes again, and an empty string clears
    // everything.
    auto r = test::Server({"configure", state_->dir().string(), "--whale-fault", list});
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  std::vector<std::string> Faults() {
    auto s = state_->ReadSettings();
    EXPECT_THAT(s, IsOk());
    // An empty list also stands for unreadable settings, which would look like a fault that has
    // fired; the check above reports that case.
    return s ? s->WhaleFaults : std::vector<std::string>{};
  }

  static void ExpectRefused(const Exchanged& x, std::string_view code, std::string_view key) {
    // A refusal is a complete answer: exit status 0 and an error frame. Requests the server cannot
    // answer in a frame end with status 1 and no frames, so they are checked by hand and not with
    // this helper.
    EXPECT_EQ(x.code, 0) << x.err;
    ASSERT_FALSE(x.frames.empty()) << x.err;
    ASSERT_EQ(x.last().Status, vz::kStatusError) << vz::Encode(x.last());
    EXPECT_EQ(x.error().Code, code);
    EXPECT_EQ(x.error().Key, key);
    EXPECT_FALSE(x.error().Message.empty());
  }

  // Shared with the server through SendRaw. It moves when a test advances it, so the idle limit of
  // a path can pass without waiting.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  test::KeyPair alice_, bob_;
  RepositoryRecord docs_, secret_;
  std::string content_;
  std::string transfer_ = base::Uuid::NewRandom().String();
  std::string token_ = base::Uuid::NewRandom().String();
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // a directory compares equal to 0700. After a failed stat the zeroed struct gives 0.
  return st.st_mode & 07777;
}

TEST_F(WhaleTest, UploadsInWindowsCommitsOnceAndServesTheContentBack) {
  const vz::Identity id = IdentityOf(content_);
  EXPECT_EQ(Status(id), 0);
  ASSERT_NO_FATAL_FAILURE(Upload(id, content_));
  EXPECT_EQ(Status(id), id.ExpectedSize);

  // Stored owner-only, under the path's digest only.
  const fs::path folder = WhalePathFolder(*state_, docs_.RepoID, id.LogicalPath);
  EXPECT_EQ(folder.filename().string(), base::Sha256Hex(id.LogicalPath));
  EXPECT_EQ(ModeOf(state_->dir() / "whales"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / (id.GenerationID + ".data")), 0600u);
  EXPECT_EQ(ModeOf(folder / (id.GenerationID + ".json")), 0600u);
  EXPECT_EQ(testing::ReadFile(folder / (id.GenerationID + ".data")), content_);

  // Taken after the upload, so rev == before + 1 shows that the commit makes exactly one revision.
  const int64_t before = test::SvnYoungest(RepoDir(docs_));
  const int64_t rev = Commit(id);
  EXPECT_EQ(rev, before + 1);
  auto record = svntest::RunCommandOk(
      {"svnlook", "cat", "-r", std::to_string(rev), RepoDir(docs_).string(), WhaleRecordPath(id.LogicalPath)});
  ASSERT_THAT(record, IsOk());
  // Compares byte for byte, not as parsed JSON.
  // ACommitThatStoppedAfterItsRevisionAnswersThatRevision writes the same bytes with svnmucc and
  // counts on the server recognising them.
  EXPECT_EQ(record->out, WhaleRecordJSON(id));
  EXPECT_THAT(record->out, HasSubstr("\"schema\": \"tavrel-server.whale-record/v1\""));
  EXPECT_EQ(WhaleRecordPath(id.LogicalPath), ".tavrel-whales/" + base::Sha256Hex(id.LogicalPath) + ".json");

  // Asked again: the same revision, and no new one.
  EXPECT_EQ(Commit(id), rev);
  EXPECT_EQ(test::SvnYoungest(RepoDir(docs_)), rev);

  const Exchanged found = Discover(id.LogicalPath, rev);
  ASSERT_TRUE(found.ok()) << found.err;
  ASSERT_TRUE(found.result().Identity.has_value());
  EXPECT_EQ(*found.result().Identity, id);
  EXPECT_EQ(found.result().Revision, rev);

  EXPECT_TRUE(Send(GetReq(vz::kOperationGetQuote, id, rev)).ok());
  // Reads the middle window, bytes 102400 to 204799, so a server that ignored the offset would
  // fail here.
  const Exchanged w = GetWindow(id, rev, kWindow, kWindow);
  ASSERT_TRUE(w.ok()) << w.err;
  // A read answers with the offset the window starts at, here 102400. The final answer to an
  // upload window gives the offset after it.
  EXPECT_EQ(w.result().Offset, kWindow);
  EXPECT_EQ(w.result().PayloadSize, kWindow);
  EXPECT_EQ(w.result().TransferID, transfer_);
  EXPECT_EQ(w.rest, content_.substr(kWindow, kWindow));
  // The remaining 307183 - 204800 = 102383 bytes, which checks a window that ends exactly at the
  // end of the content.
  const Exchanged tail = GetWindow(id, rev, 2 * kWindow, id.ExpectedSize - 2 * kWindow);
  ASSERT_TRUE(tail.ok()) << tail.err;
  EXPECT_EQ(tail.rest, content_.substr(2 * kWindow));

  const Exchanged released = Send(GetReq(vz::kOperationGetRelease, id, rev));
  ASSERT_TRUE(released.ok()) << released.err;
  EXPECT_EQ(released.result().State, vz::kStateLocal);
}

TEST_F(WhaleTest, AWindowAtAnotherOffsetConflictsAtTheDurableOne) {
  const vz::Identity id = IdentityOf(content_);
  ASSERT_TRUE(Window(id, content_, 0, kWindow).ok());
  // One offset behind the durable 102400 and one ahead of it. Both are refused, with 102400 in the
  // details, so the client learns where to go on whichever way it was wrong.
  for (int64_t offset : {int64_t{0}, 2 * kWindow}) {
    const Exchanged x = Window(id, content_, offset, std::min(kWindow, id.ExpectedSize - offset));
    ExpectRefused(x, "VOZUV-2003", "vozuv.offset_conflict");
    EXPECT_EQ(x.frames.size(), 1u) << "no continue before a refusal";
    EXPECT_EQ(x.error().Details.at("offset"), std::to_string(kWindow));
  }
  EXPECT_EQ(Status(id), kWindow);
  // A window that does not end with its payload is not counted.
  vz::Request r = Req(vz::kOperationPutWindow, id);
  // The same request is sent twice, first with one byte too many and then with one too few.
  // Neither moves the durable offset, so the window can be sent again from 102400.
  r.Offset = kWindow;
  r.PayloadSize = kWindow;
  const Exchanged longer = Send(r, content_.substr(kWindow, kWindow) + "x");
  ExpectRefused(longer, "VOZUV-1001", "vozuv.operation_failed");
  EXPECT_EQ(Status(id), kWindow);
  // Nor does one cut short.
  const Exchanged shorter = Send(r, content_.substr(kWindow, kWindow - 1));
  ExpectRefused(shorter, "VOZUV-1001", "vozuv.operation_failed");
  EXPECT_EQ(Status(id), kWindow);
}

TEST_F(WhaleTest, AnUploadResumesAfterALostFinalAnswer) {
  const vz::Identity id = IdentityOf(content_);
  // With this fault the window is stored but its final frame never comes: one "continue" frame and
  // exit status 1. The client cannot tell this from a lost window.
  ASSERT_NO_FATAL_FAILURE(SetFaults("lost-final-answer"));
  const Exchanged lost = Window(id, content_, 0, kWindow);
  EXPECT_EQ(lost.code, 1);
  ASSERT_EQ(lost.frames.size(), 1u);
  EXPECT_EQ(lost.frames[0].Status, vz::kStatusContinue);
  EXPECT_TRUE(Faults().empty()) << "fires once";

  // The client resends the window it did not see acknowledged, learns the
  // server is ahead, and goes on from there.
  const Exchanged again = Window(id, content_, 0, kWindow);
  ExpectRefused(again, "VOZUV-2003", "vozuv.offset_conflict");
  EXPECT_EQ(again.error().Details.at("offset"), std::to_string(kWindow));
  EXPECT_EQ(Status(id), kWindow);
  ASSERT_TRUE(Window(id, content_, kWindow, kWindow).ok());
  ASSERT_TRUE(Window(id, content_, 2 * kWindow, id.ExpectedSize - 2 * kWindow).ok());
  EXPECT_GT(Commit(id), 0);
}

TEST_F(WhaleTest, ACommitOfContentThatDoesNotMatchIsRefused) {
  // Incomplete content.
  const vz::Identity partial = IdentityOf(content_);
  // Only 102400 of 307183 bytes are stored. An incomplete generation gets the same code as one
  // with a wrong digest, and so does an unknown one.
  ASSERT_TRUE(Window(partial, content_, 0, kWindow).ok());
  const Exchanged early = Send(Req(vz::kOperationPutCommit, partial));
  ExpectRefused(early, "VOZUV-2004", "vozuv.digest_mismatch");
  // A generation this server never saw.
  ExpectRefused(Send(Req(vz::kOperationPutCommit, IdentityOf(content_, "other.bin"))), "VOZUV-2004",
                "vozuv.digest_mismatch");

  // Whole content whose digest is another one.
  vz::Identity wrong = IdentityOf(content_, "wrong.bin");
  // The size is still right, so each window is acknowledged; the false digest can only show at the
  // commit, when the whole content is there to be hashed.
  wrong.SHA256 = base::Sha256Hex("something else");
  ASSERT_NO_FATAL_FAILURE(Upload(wrong, content_));
  const int64_t youngest = test::SvnYoungest(RepoDir(docs_));
  ExpectRefused(Send(Req(vz::kOperationPutCommit, wrong)), "VOZUV-2004", "vozuv.digest_mismatch");
  EXPECT_EQ(test::SvnYoungest(RepoDir(docs_)), youngest) << "nothing committed";
  // Its bytes are dropped, so a new generation of the path may start.
  EXPECT_EQ(Status(wrong), 0);
  const vz::Identity fresh = IdentityOf(content_, "wrong.bin");
  EXPECT_GT(Publish(fresh, content_), youngest);
}

TEST_F(WhaleTest, ACommitThatStoppedAfterItsRevisionAnswersThatRevision) {
  const vz::Identity id = IdentityOf(content_);
  ASSERT_NO_FATAL_FAILURE(Upload(id, content_));
  // The record went in, the server stopped before it noted the revision.
  testing::WriteFile(tmp_ / "record.json", WhaleRecordJSON(id));
  const std::string url = FileURL(RepoDir(docs_));
  // The mkdir comes first because put does not create parent folders, and both go into one
  // revision. The separate config folder keeps the user's own Subversion settings out of the test.
  ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp_ / "svn-config").string(), "-m", "record", "mkdir",
                                     url + "/.tavrel-whales", "put", (tmp_ / "record.json").string(),
                                     url + "/" + WhaleRecordPath(id.LogicalPath)}),
              IsOk());
  const int64_t made = test::SvnYoungest(RepoDir(docs_));
  // Moves the youngest revision past the record. If made is 5 the youngest is now 6, and the
  // commit must answer 5: the revision that wrote the record, not the latest one.
  test::CommitFolders(RepoDir(docs_), 1);
  EXPECT_EQ(Commit(id), made);
  EXPECT_EQ(test::SvnYoungest(RepoDir(docs_)), made + 1) << "no second revision";
}

TEST_F(WhaleTest, DiscoveryReadsTheRecordOfTheSnapshotRevision) {
  // Makes sure that r1 - 1 below is an existing revision without the record. The variable r1 is
  // the revision of the first publication, which comes after this commit.
  test::CommitFolders(RepoDir(docs_), 1);  // r1 holds no record
  const std::string second = RandomBytes(1000, 9);
  const vz::Identity first_id = IdentityOf(content_);
  const int64_t r1 = Publish(first_id, content_);
  test::CommitFolders(RepoDir(docs_), 1, "later");
  const int64_t unrelated = r1 + 1;
  const vz::Identity second_id = IdentityOf(second);
  const int64_t r2 = Publish(second_id, second);
  ASSERT_EQ(r2, unrelated + 1);

  // With r1 = 2, the folder commit is 3 and r2 = 4. Asking at 2 or 3 gives the first identity with
  // revision 2, asking at 4 gives the second with revision 4.
  struct Case {
    int64_t at;
    const vz::Identity* want;
    int64_t revision;
  };
  // Runs after the second publication, when the first generation's bytes are already dropped.
  // Discovery still names it at the old revisions, since it answers from the repository's record
  // and not from the stored bytes.
  for (const Case& c : {Case{r1, &first_id, r1}, Case{unrelated, &first_id, r1}, Case{r2, &second_id, r2}}) {
    const Exchanged x = Discover(first_id.LogicalPath, c.at);
    ASSERT_TRUE(x.ok()) << c.at << " " << (x.frames.empty() ? x.err : vz::Encode(x.last()));
    ASSERT_TRUE(x.result().Identity.has_value());
    EXPECT_EQ(*x.result().Identity, *c.want) << c.at;
    EXPECT_EQ(x.result().Revision, c.revision) << c.at;
  }
  // One revision before the path's first record and one beyond the youngest, such as 1 and 5 when
  // r1 is 2.
  for (int64_t at : {r1 - 1, r2 + 1}) {
    const Exchanged x = Discover(first_id.LogicalPath, at);
    ExpectRefused(x, "VOZUV-1001", "vozuv.operation_failed");
    EXPECT_FALSE(x.error().Details.at("detail").empty());
  }
  ExpectRefused(Discover("media/never.bin", r2), "VOZUV-1001", "vozuv.operation_failed");

  // The first generation was replaced: its bytes are gone, its commit
  // still answers, and no revision serves it any more.
  EXPECT_EQ(Commit(first_id), r1);
  ExpectRefused(Send(GetReq(vz::kOperationGetQuote, first_id, r1)), "VOZUV-1001", "vozuv.operation_failed");
  // Refused for a second reason as well: at r2 the path's record names another generation than the
  // one asked for.
  ExpectRefused(Send(GetReq(vz::kOperationGetQuote, first_id, r2)), "VOZUV-1001", "vozuv.operation_failed");
  ExpectRefused(GetWindow(first_id, r1, 0, 10), "VOZUV-1001", "vozuv.operation_failed");
  EXPECT_TRUE(Send(GetReq(vz::kOperationGetQuote, second_id, r2)).ok());
  const Exchanged w = GetWindow(second_id, r2, 0, 1000);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.rest, second);
}

TEST_F(WhaleTest, AccessFollowsTheRepositoryGrants) {
  const vz::Identity id = IdentityOf(content_);
  const int64_t rev = Publish(id, content_);
  vz::Identity in_secret = IdentityOf(content_);
  in_secret.LogicalRepoID = secret_.RepoID;
  vz::Identity unknown = IdentityOf(content_);
  // An unknown repository must get the same code as one the client has no access to, so the answer
  // does not tell which of the two it is.
  unknown.LogicalRepoID = base::Uuid::NewRandom().String();

  struct Case {
    std::string what;
    std::string client;
    vz::Request req;
    bool allowed;
  };
  vz::Request window = Req(vz::kOperationPutWindow, IdentityOf(content_));
  // A window of 10 bytes matches the 10-byte payload sent in the loop, so the refusal can only
  // come from access and not from a wrong length.
  window.PayloadSize = 10;
  const std::vector<Case> cases = {
      {"reader writes", kOther, window, false},
      {"reader commits", kOther, Req(vz::kOperationPutCommit, id), false},
      {"reader asks status", kOther, Req(vz::kOperationPutStatus, id), false},
      {"reader reads", kOther, GetReq(vz::kOperationGetQuote, id, rev), true},
      {"owner writes another's", kClient, Req(vz::kOperationPutStatus, in_secret), false},
      {"owner reads another's", kClient, GetReq(vz::kOperationGetQuote, in_secret, 1), false},
      {"unknown repository", kClient, Req(vz::kOperationPutStatus, unknown), false},
  };
  for (const Case& c : cases) {
    const Exchanged x = Send(c.req, c.req.Operation == vz::kOperationPutWindow ? std::string(10, 'x') : "", c.client);
    if (c.allowed) {
      EXPECT_TRUE(x.ok()) << c.what;
    } else {
      ExpectRefused(x, "VOZUV-2002", "vozuv.access_denied");
    }
  }
  EXPECT_TRUE(Discover(id.LogicalPath, rev, kOther).ok());
  // Asked as the owner, because the reader's own status request would be refused.
  EXPECT_EQ(Status(window.Identity), 0) << "a refused window stores nothing";
}

TEST_F(WhaleTest, TheAccountsServeTheCommandToActiveClientsOnly) {
  auto config = std::make_shared<const ServerConfig>(ServerConfig{.state = *state_, .clock = clock_});
  const sshserver::ExecHandler handler = MakeExecHandler(config);
  vz::StringWriter frame;
  ASSERT_THAT(vz::WriteRequest(frame, Req(vz::kOperationPutStatus, IdentityOf(content_))), IsOk());
  // The client is identified by its public key, not by a name in the request. The key line is
  // trimmed because the comparison is with the bare key text.
  const sshserver::ExecRequest req{
      .peer = {.account = std::string(kClientAccount), .public_key = std::string(base::TrimSpace(alice_.public_line))},
      .command = "tavrel whale-v1"};
  {
    test::MemoryStreams io(frame.text());
    EXPECT_EQ(handler(base::Context::Background(), req, io), 0) << io.err();
    const Exchanged x = ParseOutput(io.out());
    EXPECT_TRUE(x.ok());
  }
  {
    // The registry is read, changed and written back under the state lock, so no other change is
    // lost in between. The block ends the lock's life before the handler runs again.
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    auto reg = state_->ReadRegistry();
    ASSERT_THAT(reg, IsOk());
    reg->FindClient(kClient)->State = std::string(kClientDeactivated);
    ASSERT_THAT(state_->WriteRegistry(*reg), IsOk());
  }
  test::MemoryStreams io(frame.text());
  // The same key and the same frame that were answered above are now refused with status 1 and no
  // output, so nothing but the client's state made the difference.
  EXPECT_EQ(handler(base::Context::Background(), req, io), 1);
  EXPECT_EQ(io.err(), std::string(kDetachedClientRefusal) + "\n");
  EXPECT_EQ(io.out(), "");
  // The handler itself refuses the same way when called for that client.
  const Exchanged direct = SendRaw(frame.text());
  EXPECT_EQ(direct.code, 1);
  EXPECT_EQ(direct.err, std::string(kDetachedClientRefusal) + "\n");
}

TEST_F(WhaleTest, AnotherGenerationHoldsThePathUntilItGoesIdle) {
  // a and b differ in their generation only; path, size and digest are equal. Equal content does
  // not let a second upload share the path.
  const vz::Identity a = IdentityOf(content_);
  const vz::Identity b = IdentityOf(content_);
  ASSERT_TRUE(Window(a, content_, 0, kWindow).ok());
  const Exchanged busy = Window(b, content_, 0, kWindow);
  ExpectRefused(busy, "VOZUV-2001", "vozuv.path_busy");
  EXPECT_EQ(busy.error().Details.at("queue_position"), "1");
  // Another path is free.
  EXPECT_TRUE(Window(IdentityOf(content_, "media/other.bin"), content_, 0, kWindow).ok());

  // One second past the limit. The path is not freed by the time alone in this test: it is b's
  // window that then takes it over and drops a's bytes.
  clock_->Advance(kWhalePathIdle + std::chrono::seconds(1));
  EXPECT_TRUE(Window(b, content_, 0, kWindow).ok());
  EXPECT_EQ(Status(a), 0) << "the idle upload was abandoned";
  // Its client coming back finds the path held by the new one.
  ExpectRefused(Window(a, content_, kWindow, kWindow), "VOZUV-2001", "vozuv.path_busy");
}

TEST_F(WhaleTest, AWindowInFlightHoldsItsPathButNotItsStatus) {
  ASSERT_NO_FATAL_FAILURE(SetFaults("slow-windows"));
  const vz::Identity a = IdentityOf(content_);
  // Written by the thread and read after join(), which is what orders the two accesses. Reading it
  // earlier would be a data race.
  std::optional<Exchanged> first;
  std::thread window([&] { first = Window(a, content_, 0, kWindow); });
  // The window holds the path from its first byte to its answer.
  while (!fs::exists(WhalePathFolder(*state_, docs_.RepoID, a.LogicalPath) / (a.GenerationID + ".data")))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The data file exists by now, yet the status is 0: bytes count once their whole window is
  // stored, not as they arrive.
  EXPECT_EQ(Status(a), 0) << "status is answered at once";
  const Exchanged busy = Window(IdentityOf(content_), content_, 0, kWindow);
  ExpectRefused(busy, "VOZUV-2001", "vozuv.path_busy");
  window.join();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(Status(a), kWindow);
}

TEST_F(WhaleTest, RequestsThatBreakTheRulesAreRefused) {
  vz::Identity bad = IdentityOf(content_, "../escape.bin");
  const Exchanged x = Send(Req(vz::kOperationPutStatus, bad));
  ExpectRefused(x, "VOZUV-1001", "vozuv.operation_failed");
  EXPECT_EQ(x.error().Message, "logical_path contains a non-canonical segment");
  EXPECT_FALSE(fs::exists(state_->dir() / "whales" / docs_.RepoID)) << "nothing of it reached the file system";

  // Nothing a result could echo: refused on the error stream.
  vz::Request upper = Req(vz::kOperationPutStatus, IdentityOf(content_));
  // The conversion to unsigned char is required, because std::toupper is undefined for negative
  // values other than EOF.
  for (char& ch : upper.RequestID) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Exchanged y = Send(upper);
  EXPECT_EQ(y.code, 1);
  EXPECT_TRUE(y.frames.empty());
  EXPECT_THAT(y.err, HasSubstr("request_id must be a canonical UUID"));
  const Exchanged z = SendRaw("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(z.code, 1);
  EXPECT_THAT(z.err, HasSubstr("unexpected Vozuv frame magic"));
}

TEST_F(WhaleTest, FaultsFireAsConfigured) {
  const vz::Identity id = IdentityOf(content_);
  // offset-conflict: once, at the true offset.
  ASSERT_NO_FATAL_FAILURE(SetFaults("offset-conflict"));
  // The offset 0 is correct and still refused, and the details give 0 as the place to go on. The
  // upload that follows starts there and succeeds, so the refused window left nothing behind.
  const Exchanged conflict = Window(id, content_, 0, kWindow);
  ExpectRefused(conflict, "VOZUV-2003", "vozuv.offset_conflict");
  EXPECT_EQ(conflict.error().Details.at("offset"), "0");
  EXPECT_TRUE(Faults().empty());
  ASSERT_NO_FATAL_FAILURE(Upload(id, content_));

  // fail-exit: a good answer, then status 1, once.
  ASSERT_NO_FATAL_FAILURE(SetFaults("fail-exit"));
  const Exchanged commit = Send(Req(vz::kOperationPutCommit, id));
  EXPECT_EQ(commit.code, 1);
  ASSERT_TRUE(commit.ok());
  const int64_t rev = commit.result().Revision;
  EXPECT_TRUE(Faults().empty());
  // The commit took effect although the client saw status 1. Asking again must therefore give the
  // same revision, which makes a retry harmless.
  const Exchanged again = Send(Req(vz::kOperationPutCommit, id));
  EXPECT_EQ(again.code, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.result().Revision, rev);

  // wrong-bytes: every window, the right number of bytes.
  ASSERT_NO_FATAL_FAILURE(SetFaults("wrong-bytes"));
  for (int i = 0; i < 2; ++i) {
    const Exchanged w = GetWindow(id, rev, 0, kWindow);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w.rest.size(), static_cast<size_t>(kWindow));
    EXPECT_NE(w.rest, content_.substr(0, kWindow));
    // Everything after the first byte is right, so the damage does not show in the length; a
    // client finds it by comparing the content or its digest.
    EXPECT_EQ(w.rest.substr(1), content_.substr(1, kWindow - 1));
  }
  // Unlike offset-conflict, lost-final-answer and fail-exit, this fault stays in the list after it
  // has acted, until the list is set again.
  EXPECT_EQ(Faults(), std::vector<std::string>{"wrong-bytes"});

  // slow-windows: a window takes seconds, both ways.
  ASSERT_NO_FATAL_FAILURE(SetFaults("slow-windows"));
  // Measured with the steady clock because the pauses are real, while clock_ stands still. Only a
  // lower bound is checked, so a slow machine does not fail the test.
  const auto started = std::chrono::steady_clock::now();
  const Exchanged slow = GetWindow(id, rev, 0, kWindow);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9 * kSlowWindowPause);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow.rest, content_.substr(0, kWindow));
  // The first path's generation is published and complete, so the slow upload uses a path of its
  // own.
  const vz::Identity other = IdentityOf(content_, "slow.bin");
  const auto put_started = std::chrono::steady_clock::now();
  EXPECT_TRUE(Window(other, content_, 0, kWindow).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - put_started, 9 * kSlowWindowPause);

  ASSERT_NO_FATAL_FAILURE(SetFaults(""));
  EXPECT_TRUE(Faults().empty());
  // One unknown name makes the whole command fail, even next to a valid one, and the message names
  // the wrong entry.
  test::ExpectAdminAnswers({{{"configure", state_->dir().string(), "--whale-fault", "wrong-bytes,nope"},
                             1,
                             "whale fault \"nope\" is unknown"}});
}

// One exchange over SSH with the real server, as the daemon's transport
// runs it: the request, for a window the interim answer, its bytes and the
// end of input, then the final answer and the exit status.
struct WireExchange {
  Exchanged answer;
  // Empty when the channel ended without an exit status, which a comparison with 0 then reports as
  // a failure.
  std::optional<int> exit;
};

class WireClient {
 public:
  // A constructor cannot leave through ASSERT, so a key or host line that does not load is
  // reported and its member stays empty. Do dereferences both members and needs them loaded.
  WireClient(int port, const fs::path& key, const std::string& known_hosts) : port_(port) {
    auto id = sshconv::LoadIdentity(key);
    EXPECT_THAT(id, IsOk());
    if (id) identity_.emplace(std::move(*id));
    auto pins = sshconv::KnownHosts::Parse(known_hosts + "\n");
    EXPECT_THAT(pins, IsOk());
    if (pins) pins_.emplace(std::move(*pins));
  }

  // Opens a new connection for each request, so no session state carries over between windows;
  // what links them is the identity and the server's stored offset. A transport failure comes back
  // as an error, a refusal as a normal answer.
  base::Result<WireExchange> Do(const vz::Request& req, const std::string& payload) {
    auto conn = TAVREL_TRY(
        sshconv::Connection::Dial(base::Context::Background(), "127.0.0.1", port_, std::chrono::seconds(10)));
    // The pinned name uses the bracketed host and port form that known-hosts files have for ports
    // other than 22; it must match the server's line or the handshake fails.
    TAVREL_TRY(conn->Handshake({.user = "_tavrel-client",
                                .known_hosts = &*pins_,
                                .pinned_name = "[127.0.0.1]:" + std::to_string(port_),
                                .identity = &*identity_}));
    auto ch = TAVREL_TRY(conn->OpenSession());
    TAVREL_TRY(ch->Exec(vz::kCommand));
    vz::StringWriter frame;
    TAVREL_TRY(vz::WriteRequest(frame, req));
    TAVREL_TRY(ch->Write(frame.text()));
    std::string out;
    bool eof = false;
    // One limit for the whole exchange. Each read gets 200 ms, so control returns to the check and
    // a silent server ends in an error, not a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto read_more = [&]() -> base::Status {
      if (std::chrono::steady_clock::now() > until) return base::Fail("wire exchange timed out");
      auto chunk = TAVREL_TRY(ch->Read(64 << 10, std::chrono::milliseconds(200)));
      out += chunk.out;
      eof = chunk.eof;
      return base::Ok();
    };
    if (req.Operation == vz::kOperationPutWindow) {
      // The interim answer comes before any byte of the window.
      while (!eof && !CompleteFrame(out)) TAVREL_TRY(read_more());
      const Exchanged interim = ParseOutput(out);
      // The payload is sent only after a "continue". On a refusal nothing is written, and the
      // error frame already read becomes the answer.
      if (!interim.frames.empty() && interim.frames[0].Status == vz::kStatusContinue) TAVREL_TRY(ch->Write(payload));
    }
    // The end of input is part of the exchange: the server accepts a window only when the input
    // stops exactly after its payload.
    TAVREL_TRY(ch->CloseInput());
    while (!eof) TAVREL_TRY(read_more());
    // Parses all output from the start again, so the interim frame read above is counted once more
    // here and an accepted window has two frames.
    WireExchange x{ParseOutput(out), TAVREL_TRY(ch->Exit())};
    return x;
  }

 private:
  // A frame is a magic line, a line with the body's length and the body. For "MAGIC\n12\n" the
  // newlines are at 5 and 8, so the frame is complete at 9 + 12 = 21 bytes. Without this check a
  // half-received frame would be parsed and fail.
  static bool CompleteFrame(const std::string& out) {
    const size_t a = out.find('\n');
    if (a == std::string::npos) return false;
    const size_t b = out.find('\n', a + 1);
    if (b == std::string::npos) return false;
    return out.size() >= b + 1 + std::stoul(out.substr(a + 1, b - a - 1));
  }

  int port_;
  std::optional<sshconv::Identity> identity_;
  std::optional<sshconv::KnownHosts> pins_;
};

TEST(WhaleLoopbackTest, TheRealServerTakesAnUploadAndServesItBack) {
  testing::TempDir tmp;
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const fs::path key = server.InitWithClient(kClient);
  const std::string repo_id = server.Admin("create-repo", {"docs", kClient});
  ASSERT_NO_FATAL_FAILURE(server.Start());
  WireClient client(server.port(), key, server.KnownHostsLine());

  const std::string content = RandomBytes(200 * 1024 + 3, 11);
  // The path has a space and non-ASCII letters, so it also checks that names survive the frame,
  // the record and discovery unchanged.
  const vz::Identity id{.LogicalRepoID = repo_id,
                        .LogicalPath = "big/ünïcode file.bin",
                        .GenerationID = base::Uuid::NewRandom().String(),
                        .ExpectedSize = static_cast<int64_t>(content.size()),
                        .SHA256 = base::Sha256Hex(content)};
  const auto request = [&](std::string_view op) {
    vz::Request r;
    r.RequestID = base::Uuid::NewRandom().String();
    r.Operation = std::string(op);
    r.Identity = id;
    return r;
  };
  // Not an even split: 204803 bytes go as 131072 and 73731, so the second window is the shorter
  // one.
  const int64_t half = 128 * 1024;
  for (int64_t off : {int64_t{0}, half}) {
    vz::Request w = request(vz::kOperationPutWindow);
    w.Offset = off;
    w.PayloadSize = std::min<int64_t>(half, id.ExpectedSize - off);
    auto x = client.Do(w, content.substr(off, w.PayloadSize));
    ASSERT_THAT(x, IsOk());
    EXPECT_EQ(x->exit, 0);
    ASSERT_EQ(x->answer.frames.size(), 2u);
    ASSERT_TRUE(x->answer.ok());
    EXPECT_EQ(x->answer.result().Offset, off + w.PayloadSize);
  }
  auto commit = client.Do(request(vz::kOperationPutCommit), "");
  ASSERT_THAT(commit, IsOk());
  ASSERT_TRUE(commit->answer.ok());
  const int64_t rev = commit->answer.result().Revision;
  EXPECT_GT(rev, 0);

  vz::Request discover = request(vz::kOperationGetDiscover);
  // Replaces the whole identity, so generation, size and digest are absent from the request and
  // the comparison below tests what the server found.
  discover.Identity = {.LogicalRepoID = repo_id, .LogicalPath = id.LogicalPath};
  discover.Revision = rev;
  auto found = client.Do(discover, "");
  ASSERT_THAT(found, IsOk());
  ASSERT_TRUE(found->answer.ok());
  EXPECT_EQ(*found->answer.result().Identity, id);

  vz::Request get = request(vz::kOperationGetWindow);
  get.Revision = rev;
  get.TransferID = base::Uuid::NewRandom().String();
  get.ConfirmationToken = base::Uuid::NewRandom().String();
  // Asks for all 204803 bytes at once, more than either upload window held: read windows need not
  // follow the borders of the upload.
  get.PayloadSize = id.ExpectedSize;
  auto window = client.Do(get, "");
  ASSERT_THAT(window, IsOk());
  EXPECT_EQ(window->exit, 0);
  ASSERT_TRUE(window->answer.ok());
  EXPECT_EQ(window->answer.rest, content);
}

}  // namespace
}  // namespace tavrel::server
