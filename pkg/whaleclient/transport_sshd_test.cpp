// The transport behind the test rig's real OpenSSH server, whose forced
// command is a small shell script standing in for the user's server: it
// reads the request frame and answers as a whale server would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/whaleclient/transport.hpp"
#include "pkg/whaleclient/transport_test_support.hpp"

namespace tavrel::whaleclient {
namespace {

namespace v1 = vozuv::v1;
using namespace transport_test;
using testing::IsOk;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Reads the frame with the shell's own line reads (which take single bytes
// from a pipe) and head -c (which reads no further than asked), so what
// follows the frame stays on standard input for the window.
constexpr const char* kWhaleScript = R"sh(dir=%s
if [ "$SSH_ORIGINAL_COMMAND" != "tavrel whale-v1" ]; then
  echo "unexpected command: $SSH_ORIGINAL_COMMAND" >&2
  exit 98
fi
IFS= read -r magic
IFS= read -r len
[ "$magic" = "TAVREL-VOZUV/1" ] || exit 97
body=$(head -c "$len")
printf '%%s' "$body" > "$dir/request"
field() { printf '%%s' "$body" | sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"; }
id=$(field request_id)
op=$(field operation)
off=$(field offset)
n=$(field payload_size)
: "${off:=0}" "${n:=0}"
answer() {
  b="{\"schema\":\"tavrel.vozuv/v1\",\"request_id\":\"$id\",\"operation\":\"$op\",\"status\":\"$1\",$2}"
  printf 'TAVREL-VOZUV-RESULT/1\n%%d\n%%s' "${#b}" "$b"
}
result() { echo "\"result\":{\"generation_id\":\"g\",\"offset\":$1,\"state\":\"staging\"$2}"; }
case "$op" in
PUT_WINDOW)
  answer continue "$(result "$off")"
  head -c "$n" > "$dir/received"
  cat > /dev/null
  answer ok "$(result $((off + n)))"
  ;;
GET_WINDOW)
  cat > /dev/null
  answer ok "$(result "$off" ",\"payload_size\":$n")"
  tail -c +$((off + 1)) "$dir/served" | head -c "$n"
  ;;
PUT_STATUS)
  cat > /dev/null
  answer error '"error":{"code":"VOZUV-2003","key":"vozuv.offset_conflict","message":"conflict","details":{"offset":"7"}}'
  echo "status refused here" >&2
  exit 4
  ;;
*)
  cat > /dev/null
  answer error '"error":{"code":"VOZUV-2002","key":"vozuv.access_denied","message":"Vozuv repository access denied"}'
  ;;
esac
)sh";

class TransportSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svntest::SshServerOptions o;
    o.svn_root = work_.path();
    o.force_svnserve = false;
    auto s = svntest::SshServer::Start(o);
    ASSERT_THAT(s, IsOk());
    server_ = std::make_unique<svntest::SshServer>(std::move(*s));
    WriteFile(work_ / "whale.sh", base::Sprintf(kWhaleScript, work_.path().string()));
    // sshd reads authorized_keys at every login: binding the key to the
    // script makes every session run it, whatever the client asks for.
    const auto authorized = server_->key("alice").parent_path() / "authorized_keys";
    std::string lines = ReadFile(authorized);
    std::string forced;
    for (size_t at = 0; at < lines.size();) {
      size_t end = lines.find('\n', at);
      forced += base::Sprintf("command=\"/bin/sh %s\",", (work_ / "whale.sh").string());
      forced += lines.substr(at, end - at + 1);
      at = end + 1;
    }
    WriteFile(authorized, forced);
    auto t = NewTransport({.Address = "127.0.0.1",
                           .IdentityFile = server_->key("alice").string(),
                           .KnownHosts = server_->known_hosts().string(),
                           .Port = server_->port(),
                           .Timeout = std::chrono::seconds(60)});
    ASSERT_THAT(t, IsOk());
    transport_ = *t;
    TransportTestPeer::SetAccount(*transport_, server_->login_user());
  }

  TempDir work_;
  std::unique_ptr<svntest::SshServer> server_;
  std::shared_ptr<Transport> transport_;
};

TEST_F(TransportSshdTest, WindowsBothWaysAndRefusals) {
  constexpr int64_t kSize = 3 << 20;
  std::string content(kSize, '\0');
  for (int64_t i = 0; i < kSize; ++i) content[static_cast<size_t>(i)] = static_cast<char>((i * 131 + i / 977) & 0xff);
  WriteFile(work_ / "local", content);
  base::UniqueFd local(::open((work_ / "local").c_str(), O_RDONLY | O_CLOEXEC));
  const base::Context bg = base::Context::Background();

  // PUT: the region from 1 MiB on, 1.5 MiB long, arrives whole and alone.
  v1::FileReader region(local.get(), 1 << 20);
  v1::Request put = PutWindow(kSize, 1 << 20, 3 << 19);
  auto done = transport_->Do(bg, put, &region, {});
  ASSERT_THAT(done, IsOk()) << server_->Log();
  EXPECT_EQ(done->Result->Offset, (1 << 20) + (3 << 19));
  EXPECT_EQ(ReadFile(work_ / "request"), v1::Encode(put));
  EXPECT_EQ(ReadFile(work_ / "received"), content.substr(1 << 20, 3 << 19));

  // GET: the server's copy from 2 MiB on, into a local file at that offset.
  WriteFile(work_ / "served", content);
  base::UniqueFd into(::open((work_ / "fetched").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  v1::FileWriter dest(into.get(), 2 << 20);
  auto got = transport_->Do(bg, GetWindow(kSize, 2 << 20, 1 << 20), nullptr, {&dest});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(ReadFile(work_ / "fetched").substr(2 << 20), content.substr(2 << 20, 1 << 20));

  // A refusal with a clean exit is the server's answer.
  auto quote = transport_->Do(bg, Control(std::string(v1::kOperationPutCommit)), nullptr, {});
  ASSERT_FALSE(quote);
  const RemoteError* remote = AsRemoteError(quote.error());
  ASSERT_NE(remote, nullptr) << quote.error().Message();
  EXPECT_EQ(remote->Body.Key, "vozuv.access_denied");

  // A refusal followed by a failing exit reports the session's failure.
  auto status = transport_->Do(bg, Control(std::string(v1::kOperationPutStatus)), nullptr, {});
  EXPECT_EQ(base::ErrorText(status),
            "Vozuv session failed: remote command exited with status 4: status refused here\n");
}

}  // namespace
}  // namespace tavrel::whaleclient
