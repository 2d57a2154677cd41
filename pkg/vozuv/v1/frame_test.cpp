/*
 * Pins the Vozuv frame format byte for byte: a magic line, a decimal length line, then exactly
 * that many body bytes with nothing after them. The write tests compare the text gathered by a
 * StringWriter, and the read tests feed a StringReader through a BufferedReader and compare either
 * the value or the exact error text. The last test joins both directions, so that encoding,
 * framing and parsing have to agree on the same records.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::vozuv::v1 {
namespace {

using testing::IsOk;

TEST(FrameWrite, WritesMagicLengthAndBodyWithoutClosingNewline) {
  StringWriter out;
  // The body {"a":1} is 7 bytes long, hence the 7 on the second line of the expected text.
  ASSERT_THAT(WriteFrame(out, kRequestMagic, "{\"a\":1}"), IsOk());
  EXPECT_EQ(out.text(), "TAVREL-VOZUV/1\n7\n{\"a\":1}");
}

TEST(FrameWrite, RefusesOversizedBodyBeforeWritingAnything) {
  StringWriter out;
  // One byte over the limit has to fail before the magic goes out. A late check would leave half a
  // frame on the stream, which the peer could not tell from a real one.
  auto st = WriteFrame(out, kResultMagic, std::string(kMaxFrameBody + 1, 'x'));
  EXPECT_EQ(base::ErrorText(st), "Vozuv frame header exceeds limit");
  EXPECT_EQ(out.text(), "");
  ASSERT_THAT(WriteFrame(out, kResultMagic, std::string(kMaxFrameBody, 'x')), IsOk());
  // The 1 is the LF after the magic and the 6 is "65536" with its LF. The body of exactly the
  // limit is accepted.
  EXPECT_EQ(out.text().size(), kResultMagic.size() + 1 + 6 + kMaxFrameBody);
}

struct LineCase {
  std::string name;
  std::string input;
  std::optional<std::string> line;  // nullopt: fails with error
  std::string error;
};

TEST(FrameReadLine, LimitsAndCarriageReturn) {
  // The limit is 64 bytes before the LF, and a CR counts towards it: 63 bytes and a CR make 64 and
  // pass, while 64 bytes and a CR make 65 and fail, although the CR would have been dropped from
  // the result.
  const std::string l63(63, 'a'), l64(64, 'b'), l65(65, 'c');
  const LineCase cases[] = {
      {"plain", "abc\nrest", "abc", ""},
      {"empty line", "\n", "", ""},
      {"exactly 64 bytes", l64 + "\n", l64, ""},
      {"65 bytes", l65 + "\n", std::nullopt, "Vozuv frame line exceeds limit"},
      {"63 bytes, CR, LF", l63 + "\r\n", l63, ""},
      {"64 bytes, CR, LF", l64 + "\r\n", std::nullopt, "Vozuv frame line exceeds limit"},
      {"only one CR dropped", "ab\r\r\n", "ab\r", ""},
      {"CR inside kept", "a\rb\n", "a\rb", ""},
      {"end of stream", "", std::nullopt, "EOF"},
      {"no LF before the end", "abc", std::nullopt, "EOF"},
      {"long line without LF fails at the limit", l65, std::nullopt, "Vozuv frame line exceeds limit"},
  };
  for (const auto& c : cases) {
    StringReader src(c.input);
    BufferedReader in(src);
    auto got = detail::readLine(in);
    if (c.line) {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(*got, *c.line) << c.name;
    } else {
      // The whole text is compared, so "EOF" and the limit error cannot stand in for each other. A
      // line of 65 bytes without LF must report the limit, not the end of the stream.
      EXPECT_EQ(base::ErrorText(got), c.error) << c.name;
    }
  }
}

struct HeaderCase {
  std::string name;
  std::string input;
  std::optional<std::string> body;
  std::string error;
};

TEST(FrameReadHeader, ChecksMagicAndLength) {
  const std::string big(kMaxFrameBody, 'z');
  // The rows follow the reading order: magic line, length line, range of the length, body. A body
  // that stops after 2 of 10 bytes gives "unexpected EOF", but one with no byte at all gives plain
  // "EOF". Zero is refused as a length, so an empty body cannot be framed.
  const HeaderCase cases[] = {
      {"request frame", "TAVREL-VOZUV/1\n2\n{}", "{}", ""},
      {"CR LF header lines", "TAVREL-VOZUV/1\r\n2\r\n{}", "{}", ""},
      {"largest body", "TAVREL-VOZUV/1\n65536\n" + big, big, ""},
      {"magic line over the limit", std::string(65, 'T') + "\n2\n{}", std::nullopt, "Vozuv frame line exceeds limit"},
      {"length line over the limit", "TAVREL-VOZUV/1\n" + std::string(65, '1') + "\n", std::nullopt,
       "Vozuv frame line exceeds limit"},
      {"other magic", "TAVREL-VOZUV-RESULT/1\n2\n{}", std::nullopt,
       "unexpected Vozuv frame magic \"TAVREL-VOZUV-RESULT/1\""},
      {"magic quoted with escapes", "TAVREL\tX\n2\n{}", std::nullopt, "unexpected Vozuv frame magic \"TAVREL\\tX\""},
      {"zero length", "TAVREL-VOZUV/1\n0\n", std::nullopt, "invalid Vozuv frame header length"},
      {"length above the limit", "TAVREL-VOZUV/1\n65537\n" + big + "z", std::nullopt,
       "invalid Vozuv frame header length"},
      {"negative length", "TAVREL-VOZUV/1\n-2\n{}", std::nullopt, "invalid Vozuv frame header length"},
      {"not a number", "TAVREL-VOZUV/1\n2x\n{}", std::nullopt, "invalid Vozuv frame header length"},
      {"empty length", "TAVREL-VOZUV/1\n\n{}", std::nullopt, "invalid Vozuv frame header length"},
      {"nothing at all", "", std::nullopt, "EOF"},
      {"no length line", "TAVREL-VOZUV/1\n", std::nullopt, "EOF"},
      {"body cut short", "TAVREL-VOZUV/1\n10\n{}", std::nullopt, "unexpected EOF"},
      {"body missing", "TAVREL-VOZUV/1\n10\n", std::nullopt, "EOF"},
  };
  for (const auto& c : cases) {
    StringReader src(c.input);
    BufferedReader in(src);
    auto got = ReadHeader(in, kRequestMagic);
    if (c.body) {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(*got, *c.body) << c.name;
    } else {
      EXPECT_EQ(base::ErrorText(got), c.error) << c.name;
    }
  }
}

// The bytes after a frame (a GET window) stay for the caller, whether the
// reader has buffered them already or not.
TEST(FrameReadHeader, LeavesWhatFollowsTheBody) {
  StringReader src("TAVREL-VOZUV-RESULT/1\n2\n{}window bytes");
  // The buffer size of 16 is less than the 22 bytes of the magic line with its LF, so the frame
  // does not fit in it in one piece.
  BufferedReader in(src, 16);
  auto body = ReadHeader(in, kResultMagic);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, "{}");
  // Exactly the 12 bytes of "window bytes" are asked for. If ReadHeader took one byte too many,
  // this read would come up short.
  std::string rest(12, '\0');
  ASSERT_THAT(in.ReadFull(std::span<char>(rest.data(), rest.size())), IsOk());
  EXPECT_EQ(rest, "window bytes");
}

TEST(FrameRoundTrip, RequestAndResponseFrames) {
  Request req;
  req.RequestID = "123e4567-e89b-12d3-a456-426614174000";
  req.Operation = std::string(kOperationPutStatus);
  req.Identity = {"00000000-0000-0000-0000-000000000001", "a/b.bin", "00000000-0000-0000-0000-000000000002", 5,
                  std::string(64, 'a')};
  StringWriter out;
  ASSERT_THAT(WriteRequest(out, req), IsOk());
  StringReader src(out.text());
  BufferedReader in(src);
  auto back = ReadRequest(in);
  ASSERT_THAT(back, IsOk());
  // Compares the complete record, including the schema that the test never sets.
  EXPECT_EQ(*back, req);

  Response resp;
  resp.RequestID = req.RequestID;
  resp.Operation = req.Operation;
  resp.Status = std::string(kStatusOK);
  resp.Result = v1::Result{.GenerationID = req.Identity.GenerationID, .Offset = 3, .State = "staging"};
  StringWriter rout;
  ASSERT_THAT(WriteResponse(rout, resp), IsOk());
  StringReader rsrc(rout.text());
  BufferedReader rin(rsrc);
  // A response is read in two steps here, the frame under its own magic and then the JSON, whereas
  // ReadRequest does both for a request.
  auto rbody = ReadHeader(rin, kResultMagic);
  ASSERT_THAT(rbody, IsOk());
  auto parsed = ParseResponse(*rbody);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(*parsed, resp);
}

}  // namespace
}  // namespace tavrel::vozuv::v1
