/*
 * Checks how failed Subversion commands become errors and how the predicates classify them. Most
 * cases build an error document with Doc, pass it to NativeFault with a process error and standard
 * error text, and read the result back through errcat::Find, base::As or a predicate; CliFault and
 * the parsers are called on plain text. Process errors are built by hand from base::ExitStatus
 * payloads, so no command is run. The tests share no state and can run in any order.
 */
#include "pkg/client/failure.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::client {
namespace {

// Builds a helper error document on one line, entries in the order given, which is outermost
// first. Messages go in without JSON escaping, so the case texts quote with single quotes; a
// double quote would end the JSON string early.
std::string Doc(std::vector<std::pair<int, std::string>> entries) {
  std::string s = R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) s += ",";
    s += base::Sprintf(R"({"code":%d,"message":"%s"})", entries[i].first, entries[i].second);
  }
  return s + "]}\n";
}

TEST(NativeFault, CodeMapping) {
  struct Case {
    std::vector<std::pair<int, std::string>> entries;
    std::string key;  // "" for a bare failure
    std::string native_code;
  };
  // The innermost error is the last one, so 155004 over 200009 gives E200009. The wrapper 170013
  // is passed over even in last place, as under 165001, and is used only when no other entry
  // decides.
  const Case cases[] = {
      {{{155004, "outer"}, {200009, "inner"}}, "commit.not_versioned", "E200009"},
      {{{170013, "wrap"}, {155004, "busy"}}, "sync.working_copy_busy", "E155004"},
      {{{165001, "c"}, {170013, "wrap"}}, "commit.failed", "E165001"},
      {{{170013, "only wrapper"}}, "net.unreachable", "E170013"},
      {{{170001, "auth"}}, "auth.failed", "E170001"},
      {{{210002, "drop"}}, "net.connection_dropped", "E210002"},
      // A connection that never came up: the tunnel's end below the wrapper
      // is no drop.
      {{{170013, "Unable to connect to a repository at URL 'svn+ssh://127.0.0.1:2222/r'"},
        {210002,
         "To better debug SSH connection problems, remove the -q option from 'ssh' in the [tunnels] section "
         "of your Subversion configuration file."},
        {210002, "Network connection closed unexpectedly"}},
       "net.unreachable",
       "E170013"},
      {{{160039, "lock"}}, "lock.operation_failed", "E160039"},
      {{{1, "a"}, {2, "b"}}, "", ""},
  };
  for (const Case& c : cases) {
    // No process error and no standard error, so the key can come only from the document.
    base::Error err = NativeFault("commit", std::nullopt, false, Doc(c.entries), "");
    const errcat::Fault* f = errcat::Find(err);
    // The failure must be reachable both bare and below a catalogue fault.
    ASSERT_NE(base::As<NativeFailure>(err), nullptr);
    if (c.key.empty()) {
      EXPECT_EQ(f, nullptr);
      // Without a fault f is null, and the checks below would dereference it.
      continue;
    }
    ASSERT_NE(f, nullptr) << c.key;
    EXPECT_EQ(f->Spec.Key, errcat::Key(c.key));
    EXPECT_EQ(f->Details->at("native_code"), c.native_code);
    EXPECT_EQ(f->Details->at("detail"), base::As<NativeFailure>(err)->Text());
  }
}

TEST(NativeFault, TextForms) {
  // Codes 1 and 2 have no catalogue fault, so Message() is the failure's own text. Standard error
  // loses its outer white space before it is quoted.
  base::Error exit1 = base::Error::WithPayload(base::ExitStatus{true, 1, 0}, "exit status 1");
  EXPECT_EQ(NativeFault("update", exit1, false, Doc({{1, "a"}, {2, "b"}}), "  warn\n").Message(),
            "native SVN \"update\": E1: a; E2: b; process: exit status 1; stderr: \"warn\"");
  // Without entries the text falls back to the process error, a line feed and the raw output,
  // which is empty here and leaves the line feed at the end.
  base::Error killed = base::Error::WithPayload(base::ExitStatus{false, -1, 9}, "signal: killed");
  EXPECT_EQ(NativeFault("update", killed, false, "", "").Message(), "native SVN \"update\" failed: signal: killed\n");
  // The output is "out", two line feeds, the joining line feed and "err"; only line feeds at the
  // very end are removed, so three stay in the middle.
  EXPECT_EQ(NativeFault("st", std::nullopt, false, "out\n\n", "err\n").Message(),
            "native SVN \"st\" failed\nout\n\n\nerr");
  // Truncation replaces the output in the text: the "x" does not appear.
  EXPECT_EQ(NativeFault("st", std::nullopt, true, "x", "").Message(), "native SVN \"st\": output truncated");
  // Schema or ok wrong: no entries.
  EXPECT_TRUE(ParseNativeErrors(R"({"schema":"x","ok":false,"errors":[{"code":1,"message":"m"}]})").empty());
  EXPECT_TRUE(ParseNativeErrors(R"({"schema":"tavrel.native-svn/v1","ok":true,"errors":[{"code":1}]})").empty());
}

TEST(NativeFault, IdentityRefusalWinsOverCodes) {
  // Three signals compete: a known code in the document, a refused identity in mixed letter case,
  // and "connection refused". The identity refusal must win over both others.
  base::Error err = NativeFault("update", std::nullopt, false, Doc({{155004, "busy"}}),
                                "Permission Denied (PUBLICKEY).\nconnection refused");
  const errcat::Fault* f = errcat::Find(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Key, errcat::Key("auth.failed"));
  // This fault was chosen by text, not by a code, so there is no code to report.
  EXPECT_FALSE(f->Details->contains("native_code"));
  EXPECT_FALSE(IsNetworkError(err));
  EXPECT_TRUE(IsIdentityRefused(err));
}

// ssh-exec's refusal of a changed or unknown host key arrives wrapped in
// E170013; it reads as a trust failure, never as an unreachable server.
TEST(NativeFault, RefusedHostKeyIsATrustFailureNotAnOutage) {
  // The first text is a changed key, the second an unknown one. Both contain "Host key
  // verification failed", which is what the predicate looks for; the wording around it differs.
  for (const std::string tunnel : {"REMOTE HOST IDENTIFICATION HAS CHANGED for 10.0.0.5.\r\nHost key verification "
                                   "failed. (host key mismatch)",
                                   "No ED25519 host key is known for srv and you have requested strict checking.\r\n"
                                   "Host key verification failed. (no pin)"}) {
    base::Error err = NativeFault("update", std::nullopt, false,
                                  Doc({{170013, "Unable to connect to a repository at URL 'svn+ssh://srv/r'"},
                                       {210002, "To better debug SSH connection problems ... " + tunnel}}),
                                  "");
    const errcat::Fault* f = errcat::Find(err);
    ASSERT_NE(f, nullptr) << tunnel;
    EXPECT_EQ(f->Spec.Key, errcat::Key("auth.failed")) << tunnel;
    EXPECT_FALSE(IsNetworkError(err)) << tunnel;
    EXPECT_TRUE(IsHostKeyRefused(err)) << tunnel;
    EXPECT_FALSE(IsIdentityRefused(err)) << tunnel;
  }
  // The same wrapper code without the host-key phrase stays an ordinary network failure.
  EXPECT_FALSE(IsHostKeyRefused(base::Error::New("svn: E170013: Unable to connect; connection refused")));
}

TEST(NativeFault, CommitNotSentAndCauses) {
  // The shape of a command killed at its deadline: the signal and the context's end joined in one
  // error.
  base::Error deadline = base::Join(
      {base::Error::WithPayload(base::ExitStatus{false, -1, 9}, "signal: killed"), base::ErrDeadlineExceeded()});
  base::Error err =
      NativeFault("commit", deadline, false, Doc({{165001, "tavrel.commit-not-sent"}, {165001, "x"}}), "");
  // The marker and the deadline are separate causes of one failure, and base::Is must find each of
  // them through the fault.
  EXPECT_TRUE(base::Is(err, ErrCommitNotSent()));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
  // The marker's entry stays in the list, and equal codes are not merged.
  EXPECT_EQ(base::As<NativeFailure>(err)->Codes(), (std::vector<int64_t>{165001, 165001}));
  EXPECT_FALSE(base::Is(NativeFault("commit", std::nullopt, false, Doc({{1, "other"}}), ""), ErrCommitNotSent()));
}

TEST(CliFault, DiagnosticCodes) {
  base::Error cause = base::Error::New("command 'update' failed: exit status 1");
  // E000111 reads as 111, which selects no fault of its own, so the outer wrapper E170013 decides.
  std::string diag = "svn: E170013: Unable to connect to a repository at URL 'svn+ssh://x'\nsvn: E000111: refused";
  base::Error err = CliFault(cause, diag);
  const errcat::Fault* f = errcat::Find(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Key, errcat::Key("net.unreachable"));
  EXPECT_EQ(f->Details->at("native_code"), "E170013");
  EXPECT_TRUE(base::Is(err, cause));
  // A warning carries W, not E, so no code is found and the very same error must come back, not a
  // new one around it.
  EXPECT_TRUE(CliFault(cause, "svn: warning: W155010: nothing").SameAs(cause));
  // Covers trailing blanks, extra blanks before the code and no blank after the colon. The last
  // number does not fit in int64_t, so its match is skipped.
  auto codes = ParseCLICodes("svn: E155004: Working copy locked  \nsvn:  E200009:x\nsvn: E99999999999999999999: big");
  EXPECT_EQ(codes, (std::vector<NativeErrorEntry>{{155004, "Working copy locked"}, {200009, "x"}}));
}

TEST(Predicates, NetworkAndShutdown) {
  for (const char* t : {"Unable to connect", "E170013", "Connection Timed Out",
                        "komenda 'update' anulowana/przekroczono czas: context deadline exceeded",
                        "Temporary failure in name resolution"}) {
    EXPECT_TRUE(IsNetworkError(base::Error::New(t))) << t;
  }
  EXPECT_FALSE(IsNetworkError(base::Error::New("disk full")));
  // The text also holds "connection refused", which would count as a network failure without the
  // identity refusal.
  EXPECT_FALSE(
      IsNetworkError(base::Error::New("proof does not match one live staged or active client; connection refused")));
  // A Linux process never exits with the Windows shutdown status.
  base::Error exit = base::Error::WithPayload(base::ExitStatus{true, 1, 0}, "exit status 1");
  EXPECT_FALSE(IsShutdownInterruption(NativeFault("commit", exit, false, "", "")));
  // Filled in directly, with Entries left empty, because the predicate requires a failure without
  // entries.
  NativeFailure f;
  f.Verb = "commit";
  // The constant lies above the largest int, so the cast stores it as a negative number.
  f.Exit = base::Error::WithPayload(base::ExitStatus{true, static_cast<int>(kShutdownExitStatus), 0}, "exit");
  // The extra wrapping shows that the predicate searches the error chain, not just the outermost
  // error.
  EXPECT_TRUE(IsShutdownInterruption(base::Wrap(f.Err(), "publish")));
  // Only this flag changes, so it alone turns the answer to false.
  f.Truncated = true;
  EXPECT_FALSE(IsShutdownInterruption(f.Err()));
}

// Only the repository's own refusal of the transaction proves that nothing
// of it was committed; a lost answer, a killed helper or a local refusal
// never does.
TEST(Predicates, ACommitTheRepositoryRefused) {
  const base::Error exited = base::Error::WithPayload(base::ExitStatus{true, 1, 0}, "exit status 1");
  const base::Error killed = base::Error::WithPayload(base::ExitStatus{false, -1, 9}, "signal: killed");
  struct Case {
    std::string verb;
    std::vector<std::pair<int, std::string>> entries;
    std::optional<base::Error> exit;
    bool refused;
  };
  // The first three rows hold refusal codes only, and a process exit of 0 does not matter. Each
  // later row breaks one condition: a killed helper, a dropped connection beside the refusal, the
  // not-sent marker, another verb, and no entries at all.
  const Case cases[] = {
      {"commit",
       {{160028, "Commit failed (details follow):"}, {160028, "Directory '/d' is out of date"}},
       exited,
       true},
      {"commit", {{155011, "File '/f' is out of date"}, {160024, "Conflict at '/f'"}}, exited, true},
      {"commit", {{155011, "out of date"}, {160020, "File already exists"}}, std::nullopt, true},
      {"commit", {{160028, "out of date"}}, killed, false},
      {"commit", {{160028, "out of date"}, {210002, "Network connection closed unexpectedly"}}, exited, false},
      {"commit", {{165001, "tavrel.commit-not-sent"}}, exited, false},
      {"update", {{160028, "out of date"}}, exited, false},
      {"commit", {}, exited, false},
  };
  for (const Case& c : cases) {
    // The row without entries passes empty output, not a document with an empty list.
    const std::string doc = c.entries.empty() ? "" : Doc(c.entries);
    EXPECT_EQ(CommitRefusedByRepository(NativeFault(c.verb, c.exit, false, doc, "")), c.refused) << doc;
  }
  // The code is right, but plain text carries no NativeFailure, so it proves nothing about the
  // commit.
  EXPECT_FALSE(CommitRefusedByRepository(base::Error::New("svn: E160028: Directory '/d' is out of date")));
}

// A conflict standing in the working copy is named by the library's words;
// the helper's not-sent marker shares its number and never counts alone.
TEST(Predicates, ACommitRefusedForAStandingConflict) {
  const base::Error exited = base::Error::WithPayload(base::ExitStatus{true, 1, 0}, "exit status 1");
  struct Case {
    std::vector<std::pair<int, std::string>> entries;
    bool conflict;
  };
  // The text decides along with the number: 155015 stands in the first three rows, but the third
  // has only the marker and a lock. Both "in conflict" and "in tree-conflict" count. The last row
  // is a conflict reported by the repository, which belongs to the other predicate.
  const Case cases[] = {
      {{{155015, "tavrel.commit-not-sent"},
        {155015, "Commit failed (details follow):"},
        {155015, "Aborting commit: '/w/shared/s0.txt' remains in conflict"}},
       true},
      {{{155015, "tavrel.commit-not-sent"}, {155015, "Aborting commit: '/w/d' remains in tree-conflict"}}, true},
      {{{155015, "tavrel.commit-not-sent"}, {155004, "Working copy '/w' locked"}}, false},
      {{{160028, "Commit failed (details follow):"}, {160024, "Conflict at '/f'"}}, false},
  };
  for (const Case& c : cases) {
    const std::string doc = Doc(c.entries);
    EXPECT_EQ(CommitRefusedForStandingConflict(NativeFault("commit", exited, false, doc, "")), c.conflict) << doc;
  }
  // This predicate also accepts the command line's diagnostic, where no NativeFailure exists.
  EXPECT_TRUE(CommitRefusedForStandingConflict(
      base::Error::New("svn: E155015: Commit failed (details follow):\nsvn: E155015: Aborting commit: '/w/f' remains "
                       "in conflict")));
}

}  // namespace
}  // namespace tavrel::client
