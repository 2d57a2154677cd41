/*
 * Pins the exact bytes of the answer documents, the JSON escaping, the conversion of error codes
 * and the behaviour of the shared line writer. The first three are checked on returned strings
 * alone. The writer tests point the process-wide instance at another descriptor, so each puts the
 * previous one back before it ends; otherwise later output of the process would go to the wrong
 * place.
 */
#include "native/tavrel-cfapi/answers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {
namespace {

TEST(Answers, DocumentsByteForByte) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {SuccessDocument(), "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true}\n"},
      {SuccessDocument(""), "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true}\n"},
      {SuccessDocument("created 3"), "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"created 3\"}\n"},
      {SuccessDocument("a\tb\"c"), "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"a\\tb\\\"c\"}\n"},
      {FailureDocument("root_invalid", 0x80070057),
       "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"root_invalid\",\"hresult\":\"0x80070057\"}\n"},
      {FailureDocument("hydrate", 0x800704d5),
       "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"hydrate\",\"hresult\":\"0x800704d5\"}\n"},
      {FailureDocument("x", 1),
       "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"x\",\"hresult\":\"0x00000001\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Answers, JsonStringEscapesByteByByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"\"\\", "\"\\\"\\\\\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string(1, '\0'), "\"\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},  // é unchanged
      {"\xff\xfe", "\"\xff\xfe\""},  // invalid UTF-8 passes as bytes
      {"/", "\"/\""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves the existing
    // text alone.
    std::string out = "x";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

TEST(Answers, HresultConvention) {
  EXPECT_EQ(HresultFromWin32(0), 0u);
  EXPECT_EQ(HresultFromWin32(5), 0x80070005u);
  EXPECT_EQ(HresultFromWin32(206), 0x800700ceu);
  // 0x12345 loses its upper bits: 0x12345 & 0xFFFF is 0x2345, added to 0x80070000.
  EXPECT_EQ(HresultFromWin32(0x12345), 0x80072345u);     // only the low 16 bits
  EXPECT_EQ(HresultFromWin32(0x80004005), 0x80004005u);  // already a failure
  EXPECT_EQ(HexResult(0), "0x00000000");
  EXPECT_EQ(HexResult(0x8007000e), "0x8007000e");
}

// Lines of many threads arrive whole, each exactly once.
TEST(Answers, LineWriterKeepsLinesWhole) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  base::UniqueFd rd(p[0]), wr(p[1]);
  LineWriter& w = LineWriter::Instance();
  int previous = w.Redirect(wr.get());
  const std::string a = std::string(3000, 'a') + "\n";
  const std::string b = std::string(3000, 'b') + "\n";
  std::string got;
  // The reader has to run alongside the writers: 200 lines of 3001 bytes are 600200 bytes, more
  // than a pipe holds by default, and the writers would block for good.
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = read(rd.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  {
    // The jthreads join when this block ends, so no write is under way when the writer is
    // redirected below.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; t++) {
      // t is captured by value because the loop changes it while the threads run; odd threads
      // write a, even ones b.
      writers.emplace_back([&, t] {
        for (int i = 0; i < 50; i++) EXPECT_TRUE(w.Write(t % 2 ? a : b));
      });
    }
  }
  w.Redirect(previous);
  // The reader's loop ends only once the last write end is closed, so this must come before the
  // join. Until that join, got belongs to the reader thread.
  wr.Reset();
  reader.join();
  size_t lines = 0;
  size_t at = 0;
  while (at < got.size()) {
    size_t nl = got.find('\n', at);
    // A tail without a line feed means that a line was cut short.
    ASSERT_NE(nl, std::string::npos);
    std::string line = got.substr(at, nl + 1 - at);
    EXPECT_TRUE(line == a || line == b) << "a mixed line of " << line.size() << " bytes";
    lines++;
    at = nl + 1;
  }
  // Four threads write 50 lines each.
  EXPECT_EQ(lines, 200u);
}

TEST(Answers, LineWriterReportsARefusedDescriptor) {
  LineWriter& w = LineWriter::Instance();
  // No open file has descriptor -1, so the write fails and Write must answer false.
  int previous = w.Redirect(-1);
  EXPECT_FALSE(w.Write("x\n"));
  w.Redirect(previous);
}

}  // namespace
}  // namespace tavrel::cfapi
