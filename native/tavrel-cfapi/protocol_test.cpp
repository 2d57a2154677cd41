// The connect session's line rules: input pieces, answers, command fields
// and the exact bytes of the lines the helper writes.
#include "native/tavrel-cfapi/protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "pkg/base/process.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cfapi {
namespace {

// Every piece a reader hands out for the bytes written to a pipe.
std::vector<std::string> PiecesOf(const std::string& bytes) {
  // Feeds the bytes through a real pipe, so the reader meets input that may arrive in several
  // reads and ends when the write end closes.
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The two ends are owned separately because the writer thread has to close its own end while
  // this thread still reads from the other.
  base::UniqueFd r(fds[0]), w(fds[1]);
  // Writing happens on a second thread because a pipe holds a limited amount: a write larger than
  // that blocks until someone reads, and on one thread the reading loop would never be reached.
  std::thread writer([&] {
    EXPECT_TRUE(base::WriteToPipe(w.get(), bytes).has_value());
    // Closing the write end is what gives the reader its end of input. While it stays open, Next
    // would wait for more bytes after the last piece and the loop below would not finish.
    w.Reset();
  });
  LineReader reader(r.get());
  std::vector<std::string> out;
  while (auto p = reader.Next()) out.push_back(*p);
  // The thread uses bytes and w by reference, so it must be finished before they go out of scope;
  // destroying a std::thread that is still joinable also terminates the program.
  writer.join();
  return out;
}

TEST(ProtocolLineReader, PiecesEndAfterALineFeedAfter4095BytesOrAtTheEnd) {
  // 5001 bytes with the line feed, which is more than one piece: the first takes 4095 bytes, and
  // the second takes the remaining 905 letters and the line feed.
  const std::string long_line = std::string(5000, 'x') + "\n";
  const std::string exact = std::string(4094, 'y') + "\n";  // 4095 with its line feed: one piece
  auto pieces = PiecesOf("a\r\n\nb\n" + long_line + exact + "tail");
  // Fatal on a mismatch, since the checks below index the vector up to 6.
  ASSERT_EQ(pieces.size(), 7u);
  EXPECT_EQ(pieces[0], "a\r\n");
  EXPECT_EQ(pieces[1], "\n");
  EXPECT_EQ(pieces[2], "b\n");
  EXPECT_EQ(pieces[3], std::string(4095, 'x'));
  EXPECT_EQ(pieces[4], std::string(905, 'x') + "\n");
  // A line that fills a piece exactly, line feed included, must not leave an empty piece behind
  // it; the next piece is already the tail.
  EXPECT_EQ(pieces[5], exact);
  EXPECT_EQ(pieces[6], "tail");  // the input ended without a line feed
  // Empty input gives no piece at all, not one empty piece. A blank line differs from this: it
  // arrives as a piece holding its line feed.
  EXPECT_TRUE(PiecesOf("").empty());
}

TEST(ProtocolLineReader, StripsEveryCarriageReturnAndLineFeedAtTheEnd) {
  EXPECT_EQ(StripLineEnd("ok\t1\tx\r\r\n\n"), "ok\t1\tx");
  EXPECT_EQ(StripLineEnd("\r\n"), "");
  // Stripping works from the end and stops at the first other character, so a carriage return
  // inside the line stays part of the text.
  EXPECT_EQ(StripLineEnd("a\rb\n"), "a\rb");
}

TEST(ProtocolAnswers, IdsKindsAndValues) {
  // One input line and what parsing it must give. In rows with answer false the kind, id and value
  // are fillers that the loop does not compare. The ids cover both ends of the range: 1 and
  // 2147483646 are accepted, 0 and 2147483647 are not.
  struct Case {
    const char* line;
    bool answer;
    AnswerKind kind;
    int32_t id;
    const char* value;
  } cases[] = {
      {"ok\t1\t/staged/a", true, AnswerKind::kOk, 1, "/staged/a"},
      {"ok\t1\t", true, AnswerKind::kOk, 1, ""},          // an empty path fits; it fails to open later
      {"ok\t7\ta\tb", true, AnswerKind::kOk, 7, "a\tb"},  // everything after the second tab
      {"err\t2147483646\tdenied", true, AnswerKind::kErr, 2147483646, "denied"},
      {"staging\t5\t/staged/a.part", true, AnswerKind::kStaging, 5, "/staged/a.part"},
      {"staging\t0\t/staged/a.part", false, {}, 0, ""},
      {"staging\t5", false, {}, 0, ""},
      {"delete-allow\t3\t1", true, AnswerKind::kDeleteAllow, 3, "1"},
      {"delete-deny\t3\tyes", true, AnswerKind::kDeleteDeny, 3, "yes"},  // the value is checked when applied
      {"rename-allow\t4\t1", true, AnswerKind::kRenameAllow, 4, "1"},
      {"rename-deny\t4\t1", true, AnswerKind::kRenameDeny, 4, "1"},
      {"ok\t0\t/a", false, {}, 0, ""},
      {"ok\t01\t/a", false, {}, 0, ""},
      {"ok\t2147483647\t/a", false, {}, 0, ""},
      {"ok\t99999999999\t/a", false, {}, 0, ""},
      {"ok\t+1\t/a", false, {}, 0, ""},
      {"ok\t1a\t/a", false, {}, 0, ""},
      {"ok\t\t/a", false, {}, 0, ""},
      {"ok\t1", false, {}, 0, ""},  // two fields
      {"ok", false, {}, 0, ""},
      {"OK\t1\t/a", false, {}, 0, ""},
      {"fetched\t1\tx", false, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto a = ParseAnswer(c.line);
    ASSERT_EQ(a.has_value(), c.answer);
    // A refused line has no answer to look into; the line above has already confirmed that the
    // refusal was expected.
    if (!a) continue;
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->id, c.id);
    EXPECT_EQ(a->value, c.value);
  }
  // An "err" answer belongs to a fetch alone; deletes and renames are turned down with their own
  // deny words, so the kind of request follows from the answer's word.
  EXPECT_EQ(KindAnswered(AnswerKind::kErr), RequestKind::kFetch);
  EXPECT_EQ(KindAnswered(AnswerKind::kStaging), RequestKind::kFetch);
  EXPECT_EQ(KindAnswered(AnswerKind::kDeleteDeny), RequestKind::kDelete);
  EXPECT_EQ(KindAnswered(AnswerKind::kRenameAllow), RequestKind::kRename);
  EXPECT_TRUE(DecisionValueValid("1"));
  EXPECT_FALSE(DecisionValueValid("yes"));
  // The value must match exactly: a trailing space is not trimmed, and the decision does not
  // count.
  EXPECT_FALSE(DecisionValueValid("1 "));
}

TEST(ProtocolAnswers, AStagedPathFitsIn1023Utf16Units) {
  // The slash counts too: 1 + 1022 letters reach the limit of 1023 units, and one more letter in
  // the next check exceeds it.
  EXPECT_TRUE(StagedPathFits("/" + std::string(1022, 'a')));
  EXPECT_FALSE(StagedPathFits("/" + std::string(1023, 'a')));
  // U+1F600 takes two units: 511 of them and one byte make 1023.
  std::string wide;
  // Each turn adds four bytes of UTF-8 but two UTF-16 units. After 511 turns the text has 2044
  // bytes and 1022 units, which shows that the limit is counted in units and not in bytes.
  for (int i = 0; i < 511; i++) wide += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(StagedPathFits("/" + wide));
  // Two ASCII characters and 1022 units make 1024, one too many.
  EXPECT_FALSE(StagedPathFits("/a" + wide));
  EXPECT_FALSE(StagedPathFits("/a\xff"));                 // invalid UTF-8
  // The explicit length of 4 is needed to carry the NUL into the string; built from the literal
  // alone, it would end after "/a" and the check would test a valid path.
  EXPECT_FALSE(StagedPathFits(std::string("/a\0b", 4)));  // a NUL would cut the path short
  EXPECT_TRUE(StagedPathFits(""));
}

TEST(ProtocolCommands, RecognitionNeedsTheWordAndATab) {
  // A line and the command it must be recognised as, with nullopt for lines that go on to answer
  // parsing. Several words begin with another command's word, such as prepare-release and
  // prepare-release-bound, and it is the tab after the word that keeps them apart.
  struct Case {
    const char* line;
    std::optional<CommandKind> kind;
  } cases[] = {
      {"tree-move\ta", CommandKind::kTreeMove},
      {"tree-identity\ta", CommandKind::kTreeIdentity},
      {"recovery-remove\ta", CommandKind::kRecoveryRemove},
      {"recovery-retain\ta", CommandKind::kRecoveryRetain},
      {"recovery-retain-local\ta", CommandKind::kRecoveryRetainLocal},
      {"tree-set\t", CommandKind::kTreeSet},
      {"directory-set\ta", CommandKind::kDirectorySet},
      {"stream-set\ta", CommandKind::kStreamSet},
      {"state-set\ta", CommandKind::kStateSet},
      {"prepare-release-verified\ta", CommandKind::kPrepareReleaseVerified},
      {"prepare-release-bound\ta", CommandKind::kPrepareReleaseBound},
      {"prepare-release\ta", CommandKind::kPrepareRelease},
      {"restore-release\ta", CommandKind::kRestoreRelease},
      {"revert\t", CommandKind::kRevert},
      {"tree-set", std::nullopt},  // a word alone is no command
      {"tree-setx\ta", std::nullopt},
      {"Tree-set\ta", std::nullopt},
      {"ok\t1\t/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RecognizeCommand(c.line), c.kind);
  }
  // The reply word is not always the command word, so the two must not be swapped when matching
  // replies: recovery-retain-local is answered as "tree-set", while directory-set keeps its own
  // word.
  EXPECT_EQ(ReplyWord(CommandKind::kTreeMove), "tree-moved");
  EXPECT_EQ(ReplyWord(CommandKind::kRecoveryRetainLocal), "tree-set");
  EXPECT_EQ(ReplyWord(CommandKind::kPrepareReleaseBound), "release-prepared");
  EXPECT_EQ(ReplyWord(CommandKind::kRestoreRelease), "release-restored");
  EXPECT_EQ(ReplyWord(CommandKind::kRevert), "reverted");
  EXPECT_EQ(ReplyWord(CommandKind::kDirectorySet), "directory-set");
}

// The letters are ASCII, so n bytes convert to exactly n UTF-16 units and the callers can aim
// right at a limit.
std::string FieldOfUnits(size_t n) { return std::string(n, 'p'); }

TEST(ProtocolCommands, SharedFieldRules) {
  // The longest identity that fits and the shortest that does not.
  const std::string id511 = FieldOfUnits(511), id512 = FieldOfUnits(512);
  // A command line, whether it becomes a command, and the id its reply must carry. The line is a
  // std::string because some rows are put together from long generated fields. An empty id is not
  // refused everywhere: state-set and revert accept it, tree-set and stream-set do not.
  struct Case {
    std::string line;
    bool accepted;
    std::string id;
  } cases[] = {
      // Exact field counts; the id is echoed also when refused.
      {"tree-set\tc1\tdocs/a\tf\t0\told\tnew\t0", true, "c1"},
      {"tree-set\tc1\tdocs/a\tf\t0\told\tnew\t0\textra", false, "c1"},
      {"tree-set\tc1\tdocs/a\tf\t0\told\tnew", false, "c1"},
      {"tree-set\t\tdocs/a\tf\t0\told\tnew\t0", false, ""},
      {"tree-set\tc1", false, "c1"},
      {"tree-set\t", false, ""},
      // kind, size and flags
      {"tree-set\tc\tp\td\t0\t\tnew\t1", true, "c"},
      {"tree-set\tc\tp\tF\t0\told\tnew\t0", false, "c"},
      {"tree-set\tc\tp\tf\t-1\told\tnew\t0", false, "c"},
      {"tree-set\tc\tp\tf\t+1\told\tnew\t0", false, "c"},
      {"tree-set\tc\tp\tf\t\told\tnew\t0", false, "c"},
      {"tree-set\tc\tp\tf\t9223372036854775807\told\tnew\t0", true, "c"},
      {"tree-set\tc\tp\tf\t9223372036854775808\told\tnew\t0", false, "c"},
      {"tree-set\tc\tp\tf\t0\told\tnew\t2", false, "c"},
      {"tree-set\tc\tp\tf\t0\told\tnew\t00", false, "c"},
      // state-set: an empty id is carried out; its usn is a signed number that takes the field
      {"state-set\t\tp\t5\t1", true, ""},
      {"state-set\tc\tp\t+5\t0", true, "c"},
      {"state-set\tc\tp\t0\t1", false, "c"},
      {"state-set\tc\tp\t-5\t1", false, "c"},
      {"state-set\tc\tp\t5x\t1", false, "c"},
      {"state-set\tc\tp\t9223372036854775808\t1", false, "c"},
      {"state-set\tc\tp\t5\tyes", false, "c"},
      // other usns: digits only, at least 1
      {"stream-set\tc\tp\t1\t1:2\tid\t0", true, "c"},
      {"stream-set\tc\tp\t0\t1:2\tid\t0", false, "c"},
      {"stream-set\tc\tp\t+1\t1:2\tid\t0", false, "c"},
      {"stream-set\t\tp\t1\t1:2\tid\t0", false, ""},
      // paths: strictly converted, at most 1023 units
      {"prepare-release\tc\t" + FieldOfUnits(1023) + "\t1", true, "c"},
      {"prepare-release\tc\t" + FieldOfUnits(1024) + "\t1", false, "c"},
      {"prepare-release\tc\tdocs/\xff\t1", false, "c"},
      {"prepare-release\tc\tdocs/a\t1\tbinding", false, "c"},
      {"prepare-release-bound\tc\tdocs/a\t1\t1:2", true, "c"},
      {"prepare-release-verified\tc\tdocs/a\t1\t1:2\t5\tabc", true, "c"},
      {"prepare-release-verified\tc\tdocs/a\t1\t1:2\t-5\tabc", false, "c"},
      // identities: at most 511 units, the old one of tree-identity 1023
      {"recovery-retain\tc\tp\t" + id511 + "\t3\t1:2\t4", true, "c"},
      {"recovery-retain\tc\tp\t" + id512 + "\t3\t1:2\t4", false, "c"},
      {"recovery-remove\tc\tp\tid\t3\t1:2\t0", false, "c"},
      {"recovery-retain-local\tc\tp\ttavrel.local/v1\t3\t1:2\t4", true, "c"},
      {"tree-identity\tc\tp\t1:2\t" + FieldOfUnits(1023) + "\t" + id511, true, "c"},
      {"tree-identity\tc\tp\t1:2\t" + FieldOfUnits(1024) + "\t" + id511, false, "c"},
      {"tree-identity\tc\tp\t1:2\told\t" + id512, false, "c"},
      {"tree-move\tc\tdocs\tmoved\t1:2", true, "c"},
      {"tree-move\tc\tdocs\tmoved", false, "c"},
      // restore-release alone has an optional last field
      {"restore-release\tc\tdocs/a\t5", true, "c"},
      {"restore-release\tc\tdocs/a\t5\tdocs/a", true, "c"},
      {"restore-release\tc\tdocs/a\t5\tdocs/a\tx", false, "c"},
      // revert: the id may be empty, the path is absolute
      {"revert\t\t/root/a", true, ""},
      {"revert\tc", false, "c"},
      {"revert\tc\t/root/a\tx", false, "c"},
  };
  for (const auto& c : cases) {
    // Some lines hold more than a thousand characters; the first 80 are enough to find the row in
    // a failure message.
    SCOPED_TRACE(c.line.substr(0, 80));
    auto kind = RecognizeCommand(c.line);
    // Rows with wrong fields must still be recognised as commands. Recognition looks at the word
    // and its tab, and the fields are judged in ParseCommand.
    ASSERT_TRUE(kind.has_value());
    ParsedCommand p = ParseCommand(*kind, c.line);
    EXPECT_EQ(p.command.has_value(), c.accepted);
    // Compared for refused lines as well, because the reply to a refusal needs the id to name its
    // command.
    EXPECT_EQ(p.id, c.id);
  }
}

TEST(ProtocolCommands, ValuesReachTheCommand) {
  ParsedCommand p = ParseCommand(CommandKind::kTreeSet, "tree-set\tc7\tdocs/a.txt\td\t42\tprev\tnew\t1");
  ASSERT_TRUE(p.command);
  // A reference into p, so it is valid until p is assigned again below. std::get throws if the
  // variant holds another command type, which would also fail the test.
  const auto& t = std::get<TreeSetCommand>(*p.command);
  EXPECT_EQ(t.path, "docs/a.txt");
  EXPECT_TRUE(t.directory);
  EXPECT_EQ(t.size, 42);
  EXPECT_EQ(t.previous_identity, "prev");
  EXPECT_EQ(t.new_identity, "new");
  EXPECT_TRUE(t.remove);

  p = ParseCommand(CommandKind::kPrepareReleaseVerified, "prepare-release-verified\tc\tp\t9\t12:34\t5\tdigest");
  ASSERT_TRUE(p.command);
  const auto& r = std::get<PrepareReleaseCommand>(*p.command);
  // Three commands share this struct; the kind tells them apart, and the optional fields are
  // filled according to it.
  EXPECT_EQ(r.kind, CommandKind::kPrepareReleaseVerified);
  EXPECT_EQ(r.usn, 9);
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // proves the field is present.
  EXPECT_EQ(r.binding, "12:34");
  EXPECT_EQ(r.size, 5);
  EXPECT_EQ(r.sha256, "digest");

  p = ParseCommand(CommandKind::kRecoveryRetainLocal, "recovery-retain-local\tc\tp\ttavrel.local/v1\t3\t1:2\t4");
  ASSERT_TRUE(p.command);
  EXPECT_EQ(std::get<RecoveryCommand>(*p.command).kind, CommandKind::kRecoveryRetainLocal);

  p = ParseCommand(CommandKind::kRestoreRelease, "restore-release\tc\tp\t5");
  ASSERT_TRUE(p.command);
  // A missing last field stays distinguishable from one that is given.
  EXPECT_FALSE(std::get<RestoreReleaseCommand>(*p.command).identity.has_value());
}

TEST(ProtocolCommands, DirectorySetFramingAndFields) {
  // A header and its announced number of body lines, with nullopt where the framing is broken.
  // Leading zeros are allowed in the count, unlike in answer ids: "0004" is 4.
  struct Framing {
    const char* header;
    std::optional<uint32_t> count;
  } framings[] = {
      {"directory-set\tc\t.\t5\tid\t1\t0", 0u},
      {"directory-set\tc\t.\t5\tid\t1\t4096", 4096u},
      {"directory-set\tc\t.\t5\tid\t1\t0004", 4u},
      {"directory-set\tc\t.\t5\tid\t1\t4097", std::nullopt},
      {"directory-set\tc\t.\t5\tid\t1\t99999999999999999999", std::nullopt},
      {"directory-set\tc\t.\t5\tid\t1\t-1", std::nullopt},
      {"directory-set\tc\t.\t5\tid\t1\t", std::nullopt},
      {"directory-set\tc\t.\t5\tid\t1", std::nullopt},
      {"directory-set\tc\t.\t5\tid\t1\t2\tx", std::nullopt},
      // Fields other than the count are checked after the body was read.
      {"directory-set\t\t.\tx\tid\t7\t1", 1u},
  };
  for (const auto& f : framings) {
    SCOPED_TRACE(f.header);
    EXPECT_EQ(DirectorySetBodyCount(f.header), f.count);
  }

  std::vector<std::string> body = {"a\t5\tid-a\n", "b\t6\tid-b\n"};
  // The usn "+5" is accepted here because directory-set reads it as a signed number; stream-set
  // refuses such a sign. The body is passed by value, so the local copy is still intact for the
  // comparison and the calls below.
  ParsedCommand p = ParseCommand(CommandKind::kDirectorySet, "directory-set\tc\tdocs\t+5\tid\t1\t2", body);
  ASSERT_TRUE(p.command);
  const auto& d = std::get<DirectorySetCommand>(*p.command);
  EXPECT_EQ(d.path, "docs");
  EXPECT_EQ(d.usn, 5);
  EXPECT_TRUE(d.in_sync);
  EXPECT_EQ(d.count, 2u);
  EXPECT_EQ(d.body, body);  // kept as read, line feeds and all
  // Each of these three lines breaks one field of an otherwise acceptable header: the empty id,
  // the usn 0, and the flag 2, which is neither 0 nor 1.
  EXPECT_FALSE(ParseCommand(CommandKind::kDirectorySet, "directory-set\t\tdocs\t5\tid\t1\t2", body).command);
  EXPECT_FALSE(ParseCommand(CommandKind::kDirectorySet, "directory-set\tc\tdocs\t0\tid\t1\t2", body).command);
  EXPECT_FALSE(ParseCommand(CommandKind::kDirectorySet, "directory-set\tc\tdocs\t5\tid\t2\t2", body).command);
}

TEST(ProtocolLines, HelperLinesByteForByte) {
  EXPECT_EQ(FetchLine(7, 0, 20, "tavrel.remote/v1:3:20:a.txt", "/usr/bin/cat"),
            "fetch\t7\t0\t20\ttavrel.remote/v1:3:20:a.txt\t/usr/bin/cat\n");
  // The largest request id and the largest signed 64-bit offset must come out in full, without
  // being cut to a narrower type.
  EXPECT_EQ(FetchLine(2147483646, 9223372036854775807, 1, "x", "?"),
            "fetch\t2147483646\t9223372036854775807\t1\tx\t?\n");
  EXPECT_EQ(FetchedLine(7, "tavrel.remote/v1:3:20:a.txt"), "fetched\t7\ttavrel.remote/v1:3:20:a.txt\n");

  NotifyFields f;
  // The largest 32-bit and 64-bit unsigned values show that these fields are printed as unsigned;
  // a signed conversion would write -1 for both. The request key below is signed and keeps its
  // minus sign.
  f.volume_serial = 4294967295u;
  f.sync_root_file_index = 18446744073709551615ull;
  f.file_index = 12;
  f.request_key = -3;
  f.flags = 0;
  f.identity = "tavrel.remote/v1:1:0:a";
  f.path = "/root/a";
  f.process_id = 4321;
  EXPECT_EQ(DeleteLine("delete-request", 5, f),
            "delete-request\t5\t4294967295\t18446744073709551615\t12\t-3\t0\ttavrel.remote/v1:1:0:a\t/root/a\t4321\n");
  f.flags = 7;
  EXPECT_EQ(
      RenameLine("rename-request", 6, f, "/root/b"),
      "rename-request\t6\t4294967295\t18446744073709551615\t12\t-3\t7\ttavrel.remote/v1:1:0:a\t/root/a\t4321\t/root/b\n");
  EXPECT_EQ(AckedLine("delete-acked", 5, 0), "delete-acked\t5\t0x00000000\n");
  EXPECT_EQ(AckedLine("rename-acked", 6, 0x80070005), "rename-acked\t6\t0x80070005\n");
  // An empty id still takes its place between two tabs, so the result remains the third field of
  // the reply.
  EXPECT_EQ(ReplyLine("tree-set", "", 0x80070057), "tree-set\t\t0x80070057\n");
  EXPECT_EQ(ReplyLine("tree-moved", "m1", 0x800704d5), "tree-moved\tm1\t0x800704d5\n");
  // Results are written with eight lowercase hex digits, even when the top bit is set.
  EXPECT_EQ(TraceLine("fetch failed", 0xC0000001), "fetch failed hr=0xc0000001\n");
}

TEST(ProtocolLines, FetchTimingRecord) {
  FetchTiming t;
  t.phase = "daemon_answer";
  t.id = 3;
  t.at_ms = 1700000000123;
  t.provider_pid = 10;
  t.callback_tid = 11;
  t.requester_pid = 12;
  // Written as a quoted string of 16 hex digits, padded with zeros, as are the two keys. Many JSON
  // readers hold numbers as doubles, which cannot represent every 64-bit value exactly.
  t.file_id = 0xabc;
  t.request_key = 0;
  // A negative key appears as its 64-bit two's complement pattern, so -1 becomes sixteen f digits.
  t.transfer_key = -1;
  t.flags = 0;
  t.offset = 0;
  t.length = 4096;
  t.elapsed_ms = 250;
  // In the record the result is an unsigned decimal number, not hex as in the other lines:
  // 0x80004005 is 2147483648 + 16389 = 2147500037.
  t.hr = 0x80004005;
  EXPECT_EQ(FetchTimingLine(t),
            "fetch-timing\t{\"schema\":\"tavrel.cfapi-fetch-native/v1\",\"phase\":\"daemon_answer\",\"id\":3,"
            "\"at_ms\":1700000000123,\"provider_pid\":10,\"callback_tid\":11,\"requester_pid\":12,"
            "\"file_id\":\"0000000000000abc\",\"request_key\":\"0000000000000000\",\"transfer_key\":"
            "\"ffffffffffffffff\",\"flags\":0,\"offset\":0,\"length\":4096,\"elapsed_ms\":250,\"hr\":2147500037}\n");
}

}  // namespace
}  // namespace tavrel::cfapi
