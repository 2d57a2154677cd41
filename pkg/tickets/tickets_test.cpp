// tickets_test.cpp: notice request files in a real folder.
#include "pkg/tickets/tickets.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::tickets {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;

// Runs the real ticket maker on temporary folders and checks what is left on disk. This helper
// lists a folder in sorted order, so that a test can compare the whole contents and notice any
// leftover temporary file. One test fixes the clock and compares complete files; the other makes
// the write fail in a forked child and looks at the folder from the parent.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CreateNotice, WritesTheRequestAtomically) {
  tavrel::testing::TempDir dir;
  auto clock = std::make_shared<base::FakeClock>();
  // This many seconds after the epoch is 2023-11-14T22:13:20Z, the TS value expected below.
  clock->SetWall(base::WallTime(std::chrono::seconds(1'700'000'000)));
  auto m = New(clock);
  auto p = m->CreateNotice(dir.path().string(), "client-1", "Pending\r\n commit: 3 paths\n", "a.txt\nb/c.txt\nd.txt");
  ASSERT_TRUE(p) << p.error().Message();
  const fs::path tickets = dir.path() / ".tavrel" / "tickets";
  // The returned path must be the only entry, so a temporary file left behind fails here.
  ASSERT_EQ(Files(tickets), std::vector<fs::path>{fs::path(*p)});
  const std::string name = fs::path(*p).filename().string();
  // 7 characters of "NOTICE-", 36 of the UUID and 4 of ".req"; the id therefore starts at offset
  // 7.
  ASSERT_EQ(name.size(), std::string("NOTICE-").size() + 36 + 4);
  const std::string id = name.substr(7, 36);
  EXPECT_EQ(ReadFile(*p), "TYPE=NOTICE\nCLIENT=client-1\nTS=2023-11-14T22:13:20Z\nID=" + id +
                              "\n\n[payload]\nTITLE=Pending commit: 3 paths\na.txt\nb/c.txt\nd.txt\n");
  struct stat st;
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Same second, another file; an empty title and body still give the lines.
  auto q = m->CreateNotice(dir.path().string(), "client-1", "\r\n", "");
  ASSERT_TRUE(q);
  EXPECT_NE(*p, *q);
  EXPECT_EQ(Files(tickets).size(), 2u);
  const std::string qid = fs::path(*q).filename().string().substr(7, 36);
  // The title "\r\n" is stripped to nothing, and the empty body still leaves its closing newline.
  EXPECT_EQ(ReadFile(*q),
            "TYPE=NOTICE\nCLIENT=client-1\nTS=2023-11-14T22:13:20Z\nID=" + qid + "\n\n[payload]\nTITLE=\n\n");
}

TEST(CreateNotice, AFailedWriteLeavesNoPartialTicket) {
  tavrel::testing::TempDir dir;
  const fs::path tickets = dir.path() / ".tavrel" / "tickets";
  // Made beforehand, so the final listing has a folder to read however early the child fails.
  fs::create_directories(tickets);
  // A child whose files may not grow past 16 bytes: the write of the ticket
  // fails half way, and the scanner must find nothing to publish.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The size limit is set in the child alone, so the test process can still write its own files.
  // With SIGXFSZ ignored, an oversized write returns an error instead of killing the child.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The 4096-byte body is far over the 16-byte limit. The child exits with 0 when CreateNotice
    // reports the failure and with 1 when it succeeds.
    auto p = New()->CreateNotice(dir.path().string(), "client", "title", std::string(4096, 'x'));
    ::_exit(p ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_TRUE(Files(tickets).empty());
}

}  // namespace
}  // namespace tavrel::tickets
