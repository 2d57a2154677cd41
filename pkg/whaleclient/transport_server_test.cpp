// The transport against the real tavrel-server on loopback: a whole upload
// in windows, its publication, and the download of it back into a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/whaleclient/transport.hpp"
#include "pkg/whaleclient/transport_test_support.hpp"

namespace tavrel::whaleclient {
namespace {

namespace v1 = vozuv::v1;
using testing::IsOk;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The steps depend on each other: the commit yields the revision that the discovery, the quote,
// the download windows and the release all name, so an ASSERT stops the test wherever a later step
// would use a missing result.
TEST(TransportServerTest, UploadPublishAndDownloadWithTheRealServer) {
  TempDir tmp;
  server::test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const std::string client = base::Uuid::NewRandom().String();
  const std::filesystem::path key = server.InitWithClient(client);
  const std::string repo_id = server.Admin("create-repo", {"media", client});
  // A fatal assertion inside Start returns only from Start itself; the macro makes this test stop
  // too, before the port and host key of a server that is not running are used.
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::filesystem::path pins = server.WriteKnownHosts(tmp.path() / "known_hosts");

  auto made = NewTransport({.Address = "127.0.0.1",
                            .IdentityFile = key.string(),
                            .KnownHosts = pins.string(),
                            .Port = server.port(),
                            .Timeout = std::chrono::seconds(120)});
  ASSERT_THAT(made, IsOk());
  // The reference points into what made owns, so made has to outlive each use of t.
  Transport& t = **made;
  const base::Context bg = base::Context::Background();

  // A few MiB whose pieces all differ, uploaded in windows of 2 MiB.
  std::string content(5 * (1 << 20) + 4321, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(tmp.path() / "source.bin", content);
  base::UniqueFd source(::open((tmp.path() / "source.bin").c_str(), O_RDONLY | O_CLOEXEC));
  const v1::Identity id{.LogicalRepoID = repo_id,
                        .LogicalPath = "video/take 1.mov",
                        .GenerationID = base::Uuid::NewRandom().String(),
                        .ExpectedSize = static_cast<int64_t>(content.size()),
                        .SHA256 = base::Sha256Hex(content)};
  // Each call draws a new RequestID but repeats the same identity, which ties all the exchanges to
  // one generation of one path.
  const auto request = [&](std::string_view op) {
    v1::Request r;
    r.RequestID = base::Uuid::NewRandom().String();
    r.Operation = std::string(op);
    r.Identity = id;
    return r;
  };

  auto status = t.Do(bg, request(v1::kOperationPutStatus), nullptr, {});
  ASSERT_THAT(status, IsOk());
  // Nothing has been sent for this generation yet, and the answer is a success with offset 0, not
  // an error.
  EXPECT_EQ(status->Result->Offset, 0);

  // A window that skips ahead of the durable offset is the server's
  // offset conflict, which names the durable offset.
  v1::Request ahead = request(v1::kOperationPutWindow);
  // The window covers bytes 1048576 to 2097152, well inside the file of 5247201 bytes, so the gap
  // before it is what makes it unacceptable.
  ahead.Offset = 1 << 20;
  ahead.PayloadSize = 1 << 20;
  v1::FileReader skipped(source.get(), ahead.Offset);
  auto conflict = t.Do(bg, ahead, &skipped, {});
  ASSERT_FALSE(conflict);
  const RemoteError* remote = AsRemoteError(conflict.error());
  // AsRemoteError gives null for an error that is not the server's answer, such as a failed
  // connection; stopping here keeps the next lines from dereferencing it.
  ASSERT_NE(remote, nullptr) << conflict.error().Message();
  EXPECT_EQ(remote->Body.Key, "vozuv.offset_conflict");
  EXPECT_EQ(remote->Body.Details.at("offset"), "0");

  constexpr int64_t kWindow = 2 << 20;
  // Starting again at 0 also shows that the refused window did not move the durable offset.
  for (int64_t off = 0; off < id.ExpectedSize; off += kWindow) {
    v1::Request w = request(v1::kOperationPutWindow);
    w.Offset = off;
    // The windows start at 0, 2097152 and 4194304; the last one is cut to the remaining 1052897
    // bytes.
    w.PayloadSize = std::min(kWindow, id.ExpectedSize - off);
    v1::FileReader region(source.get(), off);
    auto sent = t.Do(bg, w, &region, {});
    ASSERT_THAT(sent, IsOk());
    // The answer's offset is the end of the window just stored, which is where the next one must
    // start.
    EXPECT_EQ(sent->Result->Offset, off + w.PayloadSize);
  }
  auto commit = t.Do(bg, request(v1::kOperationPutCommit), nullptr, {});
  ASSERT_THAT(commit, IsOk());
  const int64_t revision = commit->Result->Revision;
  EXPECT_GT(revision, 0);

  v1::Request discover = request(v1::kOperationGetDiscover);
  // Only the repository and path are sent, so the generation, size and digest compared below have
  // to come from the server.
  discover.Identity = {.LogicalRepoID = repo_id, .LogicalPath = id.LogicalPath};
  discover.Revision = revision;
  auto found = t.Do(bg, discover, nullptr, {});
  ASSERT_THAT(found, IsOk());
  ASSERT_TRUE(found->Result->Identity.has_value());
  EXPECT_EQ(*found->Result->Identity, id);
  EXPECT_EQ(found->Result->Revision, revision);

  v1::Request quote = request(v1::kOperationGetQuote);
  quote.Revision = revision;
  ASSERT_THAT(t.Do(bg, quote, nullptr, {}), IsOk());

  // The client makes up both values; every window and the final release must carry the same pair.
  const std::string transfer = base::Uuid::NewRandom().String();
  const std::string token = base::Uuid::NewRandom().String();
  base::UniqueFd into(::open((tmp.path() / "fetched.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Differs from the upload's window size, so the first download window, bytes 0 to 3145728,
  // crosses the upload boundary at 2097152.
  constexpr int64_t kGetWindow = 3 << 20;
  for (int64_t off = 0; off < id.ExpectedSize; off += kGetWindow) {
    v1::Request g = request(v1::kOperationGetWindow);
    g.Revision = revision;
    g.TransferID = transfer;
    g.ConfirmationToken = token;
    g.Offset = off;
    g.PayloadSize = std::min(kGetWindow, id.ExpectedSize - off);
    // Each window gets its own writer placed at off, so the pieces land side by side in one file.
    v1::FileWriter dest(into.get(), off);
    auto got = t.Do(bg, g, nullptr, {&dest});
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Result->Offset + got->Result->PayloadSize, off + g.PayloadSize);
  }
  // Hashing the whole file also catches missing or surplus bytes, which the offsets reported per
  // window would not show.
  EXPECT_EQ(base::Sha256Hex(ReadFile(tmp.path() / "fetched.bin")), id.SHA256);

  v1::Request release = request(v1::kOperationGetRelease);
  release.Revision = revision;
  release.TransferID = transfer;
  release.ConfirmationToken = token;
  auto released = t.Do(bg, release, nullptr, {});
  ASSERT_THAT(released, IsOk());
  EXPECT_EQ(released->Status, v1::kStatusOK);
  EXPECT_EQ(released->Result->State, v1::kStateLocal);
}

}  // namespace
}  // namespace tavrel::whaleclient
