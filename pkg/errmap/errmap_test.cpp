// errmap_test.cpp: classification, log lines and the commit-recovery readers.
#include "pkg/errmap/errmap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include <string>
#include <thread>
#include <vector>

#include "internal/testing/special_files.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::errmap {
namespace {

using errcat::Code;
using errcat::Key;

// Google Test's ASSERT macros need a void function, so a bad time string is recorded with EXPECT
// and a default WallTime is returned. The test then runs on and is still reported as failed.
base::WallTime At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->time : base::WallTime{};
}

// An absent error is compared with a default-constructed Entry, so no member may carry a leftover
// such as a severity or a hint.
TEST(Classify, NoErrorGivesTheEmptyEntry) {
  Entry e = Classify(std::nullopt);
  EXPECT_EQ(e, Entry{});
  EXPECT_TRUE(e.IsNoop());
  EXPECT_FALSE(e.IsNetwork());
}

// A fault from the catalogue must be found through any number of wrappers and must win over
// whatever phrases the texts contain.
TEST(Classify, FaultsKeepTheirEntry) {
  // This text on its own would classify as net.unreachable. Using it as a cause shows that the
  // fault around it decides, not the words of the message.
  base::Error refused = base::Error::New("connection refused");
  struct Case {
    std::string name;
    base::Error err;
    Code want_code;
    Key want_key;
  };
  // proto.missing_repo_id stands in the catalogue under two codes. Naming the pair keeps
  // PROTO-0001, while the key alone yields PROTO-0004. A pair that is not catalogued, X-0001 with
  // lock.held_by_other, drops its code and takes LOCK-2001 from the key. With one fault nested in
  // another, auth.failed around commit.outdated, the outer one is reported.
  const std::vector<Case> cases = {
      {"duplicated key under its second code, wrapped twice",
       base::Wrap(base::Errorf("repo %q: %w", "r1", errcat::Of("PROTO-0001", "proto.missing_repo_id").Err()),
                  "dispatch"),
       "PROTO-0001", "proto.missing_repo_id"},
      {"duplicated key by key alone", base::Wrap(errcat::New("proto.missing_repo_id").Err(), "dispatch"), "PROTO-0004",
       "proto.missing_repo_id"},
      {"unknown key", errcat::New("x.y").Err(), "SYNC-0000", "sync.unknown"},
      {"fault text beats the cause's text", base::Wrap(errcat::New("commit.failed", {}, refused).Err(), "publish"),
       "COMMIT-3100", "commit.failed"},
      {"pair not in the catalogue falls back to the key",
       errcat::Fault{errcat::Spec{"X-0001", "lock.held_by_other", {}, {}, {}, ""}, {}, {}}.Err(), "LOCK-2001",
       "lock.held_by_other"},
      {"the outermost fault wins",
       errcat::New("auth.failed", {}, base::Wrap(errcat::New("commit.outdated").Err(), "inner")).Err(), "AUTH-4102",
       "auth.failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = Classify(c.err);
    EXPECT_EQ(e.Code, c.want_code);
    EXPECT_EQ(e.Key, c.want_key);
    // Details is the message of the error as passed in, wrappers included, not just the text of
    // the fault that was found.
    EXPECT_EQ(e.Details, c.err.Message());
  }
  // Compares a whole entry. The message reads from the outside in, so the two wraps give "serve:
  // decode: " before the fault's code and key, and the cause's text comes last. The detail
  // argument "d" shows up nowhere in the entry.
  Entry wrapped = Classify(base::Wrap(
      base::Wrap(errcat::Of("PROTO-0001", "proto.missing_repo_id", {{"detail", "d"}}, refused).Err(), "decode"),
      "serve"));
  EXPECT_EQ(wrapped, (Entry{"PROTO-0001", "proto.missing_repo_id", errcat::kSeverityError, errcat::kHintNone,
                            "Repository id is required",
                            "serve: decode: [PROTO-0001] proto.missing_repo_id: connection refused"}));
}

// Errors without a fault are classified by phrases in their text, and several phrases can occur in
// one message, so the order in which the classifier weighs them matters as much as the phrases.
TEST(Classify, TextsByTheirPhrases) {
  struct Case {
    std::string text;
    Key want;
  };
  // Upper and lower case do not matter: "SVN: e155004" matches like "svn: E155004". Where phrases
  // compete, a host key failure beats E170013 and gives auth.failed, "connection refused" beats
  // "authentication failed", and a "not responding" line gives net.connection_dropped only when
  // nothing says that the connection never came up.
  const std::vector<Case> cases = {
      {"mobile operation failed: storage.full: disk", "mobile.storage.full"},
      {"Mobile operation failed: operation.uncertain: payload corrupt", "mobile.operation.uncertain"},
      {"upload: SHA256 or size mismatch", "mobile.tree.payload_corrupt"},
      {"payload is Not A Tavrel Tree Pack", "mobile.tree.not_a_pack"},
      {"tree not ingested", "mobile.tree.not_ingested"},
      {"worker exited with status 70", "mobile.op.not_on_server"},
      {"ssh: tavrel-session-ended", "auth.session_ended"},
      {"Permission denied (publickey,password).", "auth.failed"},
      {"Timeout, server 10.0.0.1 not responding.", "net.connection_dropped"},
      {"svn: E170013: Unable to connect to a repository at URL 'svn+ssh://h/r'\nsvn: E210002: To better debug SSH "
       "connection problems, remove the -q option from 'ssh' in the [tunnels] section of your Subversion "
       "configuration file.\nREMOTE HOST IDENTIFICATION HAS CHANGED for h.\r\nHost key verification failed. (x)",
       "auth.failed"},
      {"svn: E170013: Unable to connect to a repository", "net.unreachable"},
      // A refused connection or one that never came up is no keep-alive drop.
      {"native SVN \"update\": E170013: Unable to connect to a repository at URL 'svn+ssh://127.0.0.1:2222/r'; "
       "E210002: Network connection closed unexpectedly; process: exit status 1; stderr: \"ssh: connect to host "
       "127.0.0.1 port 2222: dial tcp 127.0.0.1:2222: connect: connection refused\"",
       "net.unreachable"},
      {"svn: E170013: Unable to connect to a repository\nTimeout, server 10.0.0.1 not responding.", "net.unreachable"},
      {"dial tcp 10.0.0.1:22: connect: connection refused; server not responding", "net.unreachable"},
      {"komenda 'svn' anulowana/przekroczono czas: context deadline exceeded", "net.unreachable"},
      {"connection refused after authentication failed", "net.unreachable"},
      {"svn: E215004: No more credentials", "auth.failed"},
      {"svn: E155004: Working copy '/w' locked", "sync.working_copy_busy"},
      {"SVN: e155004: busy", "sync.working_copy_busy"},
      {"Path 'a.txt' is already locked by user 'bob'", "lock.held_by_other"},
      {"svn: E160028: File '/a' is out of date", "commit.outdated"},
      {"'x' is not under version control", "commit.not_versioned"},
      {"Commit failed (details follow)", "commit.failed"},
      {"something else entirely", "sync.unknown"},
      {"", "sync.unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The wrap puts "op: " in front, so a phrase has to be found inside the message and not just
    // at its start.
    Entry e = Classify(base::Wrap(base::Error::New(c.text), "op"));
    EXPECT_EQ(e.Key, c.want);
    // The expected members come from the catalogue, so this table pins only the choice of key. The
    // null check has to stop the test, because the next line reads through the pointer.
    const errcat::Spec* spec = errcat::ByKey(c.want);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(e, (Entry{spec->Code, spec->Key, spec->Severity, spec->Hint, spec->Diagnostic, "op: " + c.text}));
  }
}

TEST(Classify, NetworkEntries) {
  // Unlike the table above, this spells out every member, so a change to the catalogue's code,
  // severity, hint or text for this key shows up here.
  Entry net = Classify(base::Error::New("dial tcp 10.0.0.1:22: no route to host"));
  EXPECT_EQ(net, (Entry{"NET-4007", "net.unreachable", errcat::kSeverityWarn, errcat::kHintRetryBackoff,
                        "Network unreachable \u2014 retrying with backoff", "dial tcp 10.0.0.1:22: no route to host"}));
  EXPECT_TRUE(net.IsNetwork());
  // The bare words are not enough for a network entry; the dropped-connection case above has them
  // in a longer "Timeout, server ..." sentence.
  EXPECT_FALSE(Classify(base::Error::New("not responding")).IsNetwork());
}

// Collects what a sink writes, one element per writer call, so the tests can tell one write of a
// whole line from several partial ones.
struct Captured {
  std::vector<std::string> writes;
  LineWriter Writer() {
    // The lambda keeps a pointer to this object, so a Captured must outlive the sinks using its
    // writer and must not be moved meanwhile.
    return [this](std::string_view line) -> base::Status {
      // The line arrives as a view, so it is copied; the sink's buffer need not live past the
      // call.
      writes.emplace_back(line);
      return base::Ok();
    };
  }
};

TEST(Sink, WritesOneCompactLinePerEntry) {
  // The fraction .999 is there to show that the stamp is cut to the second and not rounded:
  // 22:13:20.999 is written as 22:13:20Z.
  auto clock = std::make_shared<base::FakeClock>(At("2023-11-14T22:13:20.999Z"));
  Captured out;
  auto sink = NewSink(out.Writer(), "sync:repo-1", clock);
  Entry full{"NET-4007", "net.unreachable", "WARN", "RETRY_BACKOFF", "Network <down> & out", "dial \"x\"\n\xff end"};
  sink->Emit(full);
  // EmitAt uses the time it is given instead of the clock, and converts it to UTC: 09:05:07 at
  // +02:00 is written as 07:05:07Z.
  sink->EmitAt(At("2024-05-01T09:05:07+02:00"), Entry{"SYNC-0000", "", "ERROR", "RETRY_LOCAL", "Unexpected error", ""});
  sink->Emit(Entry{});  // no code: nothing written
  // Stops the test on a wrong count, since the comparisons below index into writes.
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(
      out.writes[0],
      "{\"ts\":\"2023-11-14T22:13:20Z\",\"scope\":\"sync:repo-1\",\"code\":\"NET-4007\",\"key\":\"net.unreachable\","
      "\"severity\":\"WARN\",\"hint\":\"RETRY_BACKOFF\",\"msg\":\"Network \\u003cdown\\u003e \\u0026 out\","
      "\"details\":\"dial \\\"x\\\"\\n\\ufffd end\"}\n");
  EXPECT_EQ(out.writes[1],
            "{\"ts\":\"2024-05-01T07:05:07Z\",\"scope\":\"sync:repo-1\",\"code\":\"SYNC-0000\",\"severity\":\"ERROR\","
            "\"hint\":\"RETRY_LOCAL\",\"msg\":\"Unexpected error\"}\n");

  Captured bare;
  // Runs an entry from Classify through to the line. "boom" matches no phrase, so the line carries
  // sync.unknown with the original text in details.
  NewSink(bare.Writer(), "", clock)->EmitAt(At("2024-05-01T07:05:07Z"), Classify(base::Error::New("boom")));
  ASSERT_EQ(bare.writes.size(), 1u);
  EXPECT_EQ(bare.writes[0],
            "{\"ts\":\"2024-05-01T07:05:07Z\",\"code\":\"SYNC-0000\",\"key\":\"sync.unknown\",\"severity\":\"ERROR\","
            "\"hint\":\"RETRY_LOCAL\",\"msg\":\"Unexpected error\",\"details\":\"boom\"}\n");

  // A sink without a writer, and a failing writer, are silent.
  NewSink(nullptr, "sync:x", clock)->Emit(full);
  // Nothing is asserted after these two calls. The test holds when both return normally, so a
  // failure to log cannot disturb the code that reports an error.
  NewSink([](std::string_view) -> base::Status { return base::Fail("disk full"); }, "sync:x", clock)->Emit(full);
}

TEST(Sink, ALocalStampKeepsTheMachinesOffsetToTheSecond) {
  // POSIX zone rules need no zone database: two hours east of UTC, then UTC.
  const char* saved = std::getenv("TZ");
  // Copied into a string at once, because the pointer from getenv may become invalid when setenv
  // changes the variable. The optional keeps "not set" apart from any value.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX writes the offset as what must be added to local time to reach UTC, so the signs look
  // reversed. TVR-2 lies east: 22:13:20 plus two hours is 00:13:20 on the next day, with +02:00.
  // TVR+3:30 lies west and gives 18:43:20-03:30. A zero offset is printed as Z, not as +00:00.
  for (const Case& c : {Case{"TVR-2", "2023-11-15T00:13:20+02:00"}, Case{"TVR+3:30", "2023-11-14T18:43:20-03:30"},
                        Case{"UTC0", "2023-11-14T22:13:20Z"}}) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    Captured out;
    // The clock may be null here because EmitAt brings its own time. Stamp::kLocal is what makes
    // the line follow TZ; the sinks in the other tests leave it out and write UTC.
    NewSink(out.Writer(), "interface", nullptr, Stamp::kLocal)
        ->EmitAt(At("2023-11-14T22:13:20.999Z"), Entry{"NET-4007", "", "ERROR", "RETRY_LOCAL", "m", ""});
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], std::string("{\"ts\":\"") + c.want +
                                 "\",\"scope\":\"interface\",\"code\":\"NET-4007\",\"severity\":\"ERROR\","
                                 "\"hint\":\"RETRY_LOCAL\",\"msg\":\"m\"}\n");
  }
  // TZ belongs to the whole process, so tests that run later would see the change. A variable that
  // was not set is removed again instead of being given a value.
  if (old) {
    ::setenv("TZ", old->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Sink, AppendsToErrorsJsonlWithPrivateModes) {
  testing::TempDir dir;
  std::filesystem::path log = LogPath(dir.path());
  EXPECT_EQ(log, dir.path() / ".tavrel" / "logs" / "errors.jsonl");
  // Only .tavrel is made here. The logs folder below it is left for the writer to create on its
  // first line.
  std::filesystem::create_directory(dir.path() / ".tavrel");

  auto clock = std::make_shared<base::FakeClock>(At("2024-05-01T07:05:07Z"));
  // Two sinks with separate writers share one path, so the second must append after the first
  // one's line and not truncate the file.
  auto commit = NewSink(AppendFileWriter(log), "commit:r1", clock);
  auto sync = NewSink(AppendFileWriter(log), "sync:r1", clock);
  commit->Emit(Classify(base::Error::New("commit failed")));
  sync->Emit(Classify(base::Error::New("out of date")));

  EXPECT_EQ(
      testing::ReadFile(log),
      "{\"ts\":\"2024-05-01T07:05:07Z\",\"scope\":\"commit:r1\",\"code\":\"COMMIT-3100\",\"key\":\"commit.failed\","
      "\"severity\":\"ERROR\",\"hint\":\"RETRY_LOCAL\",\"msg\":\"Commit failed\",\"details\":\"commit failed\"}\n"
      "{\"ts\":\"2024-05-01T07:05:07Z\",\"scope\":\"sync:r1\",\"code\":\"COMMIT-3101\",\"key\":\"commit.outdated\","
      "\"severity\":\"WARN\",\"hint\":\"RETRY_LOCAL\",\"msg\":\"Working copy out of date \xe2\x80\x94 update required "
      "before next commit\",\"details\":\"out of date\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  // The mask 0777 drops the file type bits from st_mode and leaves the permissions: the folder is
  // open to its owner alone, and the file below can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without the .tavrel folder the writer reports the failure.
  testing::TempDir other;
  // Calls the writer directly, because a sink swallows the writer's error and would hide what is
  // checked here.
  base::Status st2 = AppendFileWriter(LogPath(other.path()))("x\n");
  ASSERT_FALSE(st2.has_value());
  // Only the start of the message is compared, which leaves the rest of the failure text free to
  // vary.
  EXPECT_TRUE(st2.error().Message().starts_with("create log folder " + (other.path() / ".tavrel/logs").native()))
      << st2.error().Message();
}

// All threads use one sink and the log folder does not exist yet, so creating the folder and
// appending to the file are both exercised under contention.
TEST(Sink, ConcurrentEmitsKeepLinesWhole) {
  testing::TempDir dir;
  std::filesystem::path log = dir / "logs" / "errors.jsonl";
  auto sink = NewSink(AppendFileWriter(log), "commit:r1", std::make_shared<base::FakeClock>());
  // The long text makes each record over 4000 bytes, so a line put together from several writes
  // would have a good chance of being split by another thread.
  const std::string long_details(4000, 'x');
  constexpr int kThreads = 4, kPerThread = 50;
  {
    // The jthreads join when this vector is destroyed at the end of the block. That keeps the
    // captured references valid for the threads' whole life, and the file is read only after the
    // last Emit.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) sink->Emit(Classify(base::Error::New(long_details)));
      });
    }
  }
  std::string text = testing::ReadFile(log);
  size_t lines = 0;
  // Steps from one line feed to the next, and start = nl + 1 skips the feed itself. Text after the
  // last line feed would not be counted, so an unfinished record shows up as a missing line.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    auto v = base::json::Decode(std::string_view(text).substr(start, nl - start));
    ASSERT_TRUE(v.has_value()) << "line " << lines;
    // Mixed writes could still leave valid JSON, so the length and content of details are compared
    // too.
    EXPECT_EQ((*v)["details"], long_details);
  }
  // Four threads with 50 entries each must leave exactly 200 lines: none lost, none doubled.
  EXPECT_EQ(lines, size_t{kThreads * kPerThread});
}

TEST(Recovery, TransactionID) {
  struct Case {
    Key key;
    std::string details;
    std::string want;
  };
  // 128 characters is the longest identifier that comes back whole; the case after it adds one
  // more to test the other side of the limit.
  const std::string id128(128, 'a');
  // The identifier is read from fixed wording that has to fit the key: "HOLD" goes with
  // commit.recovery_held and "confirmed" with commit.recovery_resolved. It runs from
  // "transaction=" to the next space, so "transaction=AB-9z revision=3" gives AB-9z, and a single
  // trailing space is enough to end it. The other cases each change one thing: the key, the start
  // of the text, the characters or the length.
  const std::vector<Case> cases = {
      {"commit.recovery_held", "commit recovery HOLD: transaction=tx-1 phase=sent revision=3 targets=1; cause=x",
       "tx-1"},
      {"commit.recovery_resolved", "commit recovery confirmed: transaction=AB-9z revision=3", "AB-9z"},
      {"commit.recovery_held", "commit recovery HOLD: transaction=tx-1", ""},
      {"commit.recovery_held", "commit recovery HOLD: transaction=tx-1 ", "tx-1"},
      {"commit.recovery_held", "commit recovery HOLD: transaction= phase=sent", ""},
      {"commit.recovery_held", "commit recovery HOLD: transaction=unavailable phase=sent", ""},
      {"commit.recovery_held", "commit recovery HOLD: transaction=tx_1 phase=sent", ""},
      {"commit.recovery_held", "commit recovery HOLD: transaction=tx\t1 phase=sent", ""},
      {"commit.recovery_held", "commit recovery HOLD: transaction=" + id128 + " x", id128},
      {"commit.recovery_held", "commit recovery HOLD: transaction=" + id128 + "a x", ""},
      {"commit.recovery_held", "commit recovery confirmed: transaction=tx-1 revision=3", ""},
      {"commit.recovery_resolved", "commit recovery HOLD: transaction=tx-1 phase=sent", ""},
      {"commit.failed", "commit recovery HOLD: transaction=tx-1 phase=sent", ""},
      {"commit.recovery_held", " commit recovery HOLD: transaction=tx-1 phase=sent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.str() + " | " + c.details);
    EXPECT_EQ(RecoveryTransactionID(c.key, c.details), c.want);
  }
}

// Builds a held-recovery record in the sink's member order, without a line feed. Nothing here
// escapes the arguments, so they must be plain text. The format takes the time first although it
// is the last parameter. The default time lies one hour before the one in Confirm.
std::string Hold(std::string_view scope, std::string_view id, std::string_view ts = "2024-05-01T07:00:00Z") {
  return base::Sprintf(
      "{\"ts\":\"%s\",\"scope\":\"%s\",\"code\":\"COMMIT-3100\",\"key\":\"commit.recovery_held\",\"severity\":\"WARN\","
      "\"hint\":\"REQUIRE_ACTION\",\"msg\":\"Publication recovery paused \xe2\x80\x94 inspect diagnostics; do not "
      "remove pending state\",\"details\":\"commit recovery HOLD: transaction=%s phase=sent revision=12 targets=3; "
      "no commit retry; cause=boom\"}",
      ts, scope, id);
}

// The counterpart of Hold: the same transaction wording in details, but with the resolved key and
// the "confirmed" text that belongs to it.
std::string Confirm(std::string_view scope, std::string_view id, std::string_view ts = "2024-05-01T08:00:00Z") {
  return base::Sprintf(
      "{\"ts\":\"%s\",\"scope\":\"%s\",\"code\":\"COMMIT-3100\",\"key\":\"commit.recovery_resolved\","
      "\"severity\":\"INFO\",\"hint\":\"NONE\",\"msg\":\"Completed \xe2\x80\x94 correct publication state confirmed "
      "by a successful inspection\",\"details\":\"commit recovery confirmed: transaction=%s revision=12\"}",
      ts, scope, id);
}

// Puts eol after every line, the last one included; a case that needs an unfinished last line
// appends it to the result.
std::string Lines(const std::vector<std::string>& lines, std::string_view eol = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + std::string(eol);
  return out;
}

// RecoveryPending answers one question from the whole log: is the last word on this transaction a
// hold?
TEST(Recovery, Pending) {
  struct Case {
    std::string name;
    std::string log;
    std::string id;
    bool want;
  };
  // Order in the file decides, not the stamps: a confirmation from 08:00 followed by a hold from
  // 07:00 is still pending. A hold counts only under a commit scope, but a confirmation under
  // commit:r2 answers a hold under commit:r1. A record with a member of the wrong type is skipped
  // whole, so the confirmation with "ts":5 does not clear the hold, while null and unknown members
  // do no harm.
  const std::vector<Case> cases = {
      {"hold, confirmation, hold", Lines({Hold("commit:r1", "A"), Confirm("commit:r1", "A"), Hold("commit:r1", "A")}),
       "A", true},
      {"hold then confirmation", Lines({Hold("commit:r1", "A"), Confirm("commit:r1", "A")}), "A", false},
      {"hold under a sync scope", Lines({Hold("sync:r1", "A")}), "A", false},
      {"hold of another transaction", Lines({Hold("commit:r1", "B")}), "A", false},
      {"confirmation in another commit scope still answers", Lines({Hold("commit:r1", "A"), Confirm("commit:r2", "A")}),
       "A", false},
      {"CRLF lines, no final line feed", Lines({Confirm("commit:r1", "A"), Hold("commit:r1", "A")}, "\r\n") + "x", "A",
       true},
      {"last line without line feed", Lines({Confirm("commit:r1", "A")}) + Hold("commit:r1", "A"), "A", true},
      {"unreadable lines skipped",
       Lines(
           {Hold("commit:r1", "A"), "not json", "[1,2]", "{\"scope\":\"commit:r1\",\"key\":7}",
            R"({"scope":"commit:r1","key":"commit.recovery_resolved","details":"commit recovery confirmed: transaction=A x","ts":5})"}),
       "A", true},
      {"unknown members and nulls are fine",
       Lines(
           {Hold("commit:r1", "A"),
            R"({"extra":1,"ts":null,"scope":"commit:r1","key":"commit.recovery_resolved","details":"commit recovery confirmed: transaction=A revision=1"})"}),
       "A", false},
      {"empty identifier never counts", Lines({Hold("commit:r1", "A")}), "", false},
      {"empty file", "", "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so no log is carried over from the case before.
    testing::TempDir dir;
    testing::WriteFile(dir / "errors.jsonl", c.log);
    PendingAnswer got = RecoveryPending(dir / "errors.jsonl", c.id);
    EXPECT_EQ(got.pending, c.want);
    EXPECT_FALSE(got.error.has_value()) << got.error->Message();
  }
}

TEST(Recovery, PendingFailures) {
  testing::TempDir dir;
  // No log means that nothing was ever held, so this is a plain "not pending" and not an error.
  PendingAnswer missing = RecoveryPending(dir / "none.jsonl", "A");
  EXPECT_FALSE(missing.pending);
  EXPECT_FALSE(missing.error.has_value());

  PendingAnswer not_a_dir = RecoveryPending(dir / "none" / "errors.jsonl", "A");
  EXPECT_FALSE(not_a_dir.error.has_value());  // still a missing file

  testing::WriteFile(dir / "file", "");
  // Here the parent exists but is a regular file, so the system reports "Not a directory" instead
  // of a missing file, and that is passed on as an error.
  PendingAnswer below_file = RecoveryPending(dir / "file" / "errors.jsonl", "A");
  ASSERT_TRUE(below_file.error.has_value());
  EXPECT_EQ(below_file.error->Message(), "open " + (dir / "file" / "errors.jsonl").native() + ": Not a directory");

  // A line longer than 128 KiB stops the reading; the answer so far stays.
  std::filesystem::path log = dir / "long.jsonl";
  // The middle line has 131073 characters, one over the limit. The hold before it has been read
  // and the confirmation after it is never reached, so the answer is pending together with an
  // error.
  testing::WriteFile(log, Lines({Hold("commit:r1", "A"), std::string(128 * 1024 + 1, 'x'), Confirm("commit:r1", "A")}));
  PendingAnswer long_line = RecoveryPending(log, "A");
  EXPECT_TRUE(long_line.pending);
  ASSERT_TRUE(long_line.error.has_value());
  EXPECT_EQ(long_line.error->Message(), "read " + log.native() + ": line longer than 131072 bytes");

  // Exactly 128 KiB is still a line.
  testing::WriteFile(log, Lines({Hold("commit:r1", "A"), std::string(128 * 1024, 'x'), Confirm("commit:r1", "A")}));
  // The line feed does not count towards the limit. The 131072 characters are read, skipped
  // because they are not JSON, and the confirmation behind them clears the hold.
  PendingAnswer edge = RecoveryPending(log, "A");
  EXPECT_FALSE(edge.pending);
  EXPECT_FALSE(edge.error.has_value());

  // Anything but a regular file in place of the log is refused as it opens:
  // a pipe nobody writes does not hold the question.
  std::vector<tavrel::testing::NotAFile> others = tavrel::testing::NotFiles();
  // A folder is added to the shared list of special files, so it goes through the same check and
  // must name its own kind in the message.
  others.push_back(
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, "not a regular file (directory)"});
  for (const tavrel::testing::NotAFile& o : others) {
    // The position in the list, taken from the element's address, gives each entry a path of its
    // own; the loop must therefore go by reference.
    const std::filesystem::path p = dir / ("not a file " + std::to_string(&o - others.data()));
    o.make(p);
    PendingAnswer answer = RecoveryPending(p, "A");
    ASSERT_TRUE(answer.error.has_value()) << o.name;
    EXPECT_EQ(answer.error->Message(), "open " + p.native() + ": " + o.why) << o.name;
  }
}

// ResolveRecoveryLines rewrites the holds that were answered later and hands back the other lines
// exactly as they came, unreadable ones included, in the same order and number.
TEST(Recovery, ResolveLines) {
  // The first hold after its rewrite. Time, scope and code stay; key, severity, hint and msg turn
  // into those of a resolved recovery. The old details are kept, with the confirmation's time
  // added behind an escaped line feed, so the record remains one line.
  const std::string resolved_first =
      "{\"ts\":\"2024-05-01T07:00:00Z\",\"scope\":\"commit:r1\",\"code\":\"COMMIT-3100\","
      "\"key\":\"commit.recovery_resolved\",\"severity\":\"INFO\",\"hint\":\"NONE\",\"msg\":\"Completed \xe2\x80\x94 "
      "correct publication state confirmed by a successful inspection\",\"details\":\"commit recovery HOLD: "
      "transaction=A phase=sent revision=12 targets=3; no commit retry; cause=boom\\nRecovery confirmed at "
      "2024-05-01T08:00:00Z\"}";
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Matching is stricter than in RecoveryPending: the confirmation must come later and have the
  // same commit scope and the same transaction, so commit:r2 does not answer commit:r1. The first
  // match counts, so with confirmations at 08:00 and 10:00 the hold is marked with 08:00. A hold
  // written after the last confirmation stays a hold.
  const std::vector<Case> cases = {
      {"hold, confirmation, hold",
       {Hold("commit:r1", "A"), Confirm("commit:r1", "A"), Hold("commit:r1", "A", "2024-05-01T09:00:00Z")},
       {resolved_first, Confirm("commit:r1", "A"), Hold("commit:r1", "A", "2024-05-01T09:00:00Z")}},
      {"the first later confirmation gives the time",
       {Hold("commit:r1", "A"), "garbage", Confirm("commit:r1", "A"),
        Confirm("commit:r1", "A", "2024-05-01T10:00:00Z")},
       {resolved_first, "garbage", Confirm("commit:r1", "A"), Confirm("commit:r1", "A", "2024-05-01T10:00:00Z")}},
      {"another scope or transaction does not answer",
       {Hold("commit:r1", "A"), Hold("commit:r1", "B"), Confirm("commit:r2", "A"), Confirm("commit:r1", "C")},
       {Hold("commit:r1", "A"), Hold("commit:r1", "B"), Confirm("commit:r2", "A"), Confirm("commit:r1", "C")}},
      {"sync scope stays",
       {Hold("sync:r1", "A"), Confirm("sync:r1", "A")},
       {Hold("sync:r1", "A"), Confirm("sync:r1", "A")}},
      {"confirmation with an empty time does not resolve",
       {Hold("commit:r1", "A"), Confirm("commit:r1", "A", "")},
       {Hold("commit:r1", "A"), Confirm("commit:r1", "A", "")}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> in = c.in;
    EXPECT_EQ(ResolveRecoveryLines(in), c.want);
    // The lines passed in must be left untouched; the resolved ones are a separate result.
    EXPECT_EQ(in, c.in);
  }
}

}  // namespace
}  // namespace tavrel::errmap
