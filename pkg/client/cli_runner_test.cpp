/*
 * Runs the command-line road both against a real svn repository and against small shell scripts
 * that stand in for svn. The real repository shows that names with Polish letters or "@" survive
 * the way out as arguments and back as XML. The scripts record their arguments or misbehave on
 * demand, which pins down argument rewriting, refusals, output decoding, timeouts and fault codes.
 * Begin and end counters show which refusals come before the mutation barrier and which after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/test_helpers.hpp"
#include "pkg/client/xml.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

using testing::Bg;

// Writes an executable shell script and returns its path, ready to be used as SvnPath.
std::filesystem::path Script(const std::filesystem::path& p, std::string_view body) {
  WriteFile(p, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// A real repository and working copy, driven through the client's own
// command-line road.
class RealSvnTest : public ::testing::Test {
 protected:
  // Needs svnadmin and svn on the machine. The checkout already goes through Run, so a broken
  // command-line road fails here, before the test body starts.
  void SetUp() override {
    ASSERT_EQ(std::system(("svnadmin create '" + (dir_ / "repo").string() + "'").c_str()), 0);
    url_ = "file://" + (dir_ / "repo").string();
    auto r = c_.Run(Bg(), {}, {"checkout", url_, (dir_ / "wc").string()});
    ASSERT_TRUE(r.err) << r.err.error().Message();
  }
  TempDir dir_;
  std::string url_;
  ExecClient c_{Options{}};
};

// Follows two awkward names through add, status, commit and info.
TEST_F(RealSvnTest, PolishAndAtNamesRoundTripThroughXml) {
  auto wc = dir_ / "wc";
  WriteFile(wc / "zażółć gęślą.txt", "a");
  WriteFile(wc / "plik@2.txt", "b");
  auto targets =
      Relativize(wc.string(), {(wc / "zażółć gęślą.txt").string(), (wc / "plik@2.txt").string(), wc.string()});
  // Only the name with "@" gets the suffix, and the working copy root turns into ".".
  EXPECT_EQ(targets, (std::vector<std::string>{"zażółć gęślą.txt", "plik@2.txt@", "."}));
  std::vector<std::string> add = {"add", "--depth", "empty", "--"};
  // Drops the last target, ".", since the root is already versioned and only the two files are to
  // be added.
  add.insert(add.end(), targets.begin(), targets.end() - 1);
  auto r = c_.Run(Bg(), wc, add);
  ASSERT_TRUE(r.err) << r.err.error().Message();
  r = c_.Run(Bg(), wc, {"status", "--xml", "--", "."});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  auto doc = ParseXML(r.output);
  ASSERT_TRUE(doc) << doc.error().Message();
  std::set<std::string> added;
  for (const XmlElement* e : doc->Child("target")->ChildrenNamed("entry")) {
    // Svn runs inside the working copy with target ".", so the paths it reports are relative, and
    // they carry no "@" suffix.
    if (*e->Child("wc-status")->Attr("item") == "added") added.insert(*e->Attr("path"));
  }
  EXPECT_EQ(added, (std::set<std::string>{"zażółć gęślą.txt", "plik@2.txt"}));
  r = c_.Run(Bg(), wc, {"commit", "-m", "dodaj pliki", "--", "."});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  // The trailing "@" is written by hand: Run appends one to svn+ssh URLs only, and this is a file
  // URL.
  r = c_.Run(Bg(), {}, {"info", "--xml", "--", url_ + "/plik@2.txt@"});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  auto info = ParseXML(r.output);
  ASSERT_TRUE(info);
  // The commit above is the first in a new repository, hence revision 1.
  EXPECT_EQ(*info->Child("entry")->Attr("revision"), "1");
}

TEST_F(RealSvnTest, FailureCarriesTheDiagnosticAndItsCode) {
  auto r = c_.Run(Bg(), dir_ / "wc", {"commit", "-m", "x", "--", "nie-ma.txt"});
  ASSERT_FALSE(r.err);
  // The diagnostic from stderr begins on its own line, after the exit status.
  EXPECT_THAT(r.err.error().Message(), HasSubstr("command 'commit' failed: exit status 1\nsvn: E"));
  // An unversioned path: svn reports E200009 (possibly behind a wrapper).
  const errcat::Fault* f = errcat::Find(r.err.error());
  // The fault key is checked only if svn's message holds that code, because the wording is svn's
  // own.
  if (r.err.error().Message().find("E200009") != std::string::npos) {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Spec.Key, errcat::Key("commit.not_versioned"));
  }
}

TEST(CliRunner, RefusalsAndRewrites) {
  TempDir dir;
  // The script stores its arguments one per line, overwriting the file on each run, so the file
  // shows the latest call that really started.
  auto fake = Script(dir / "svn", "printf '%s\\n' \"$@\" > " + (dir / "args").string() + "\necho ok");
  int begins = 0, ends = 0;
  Options o;
  o.SvnPath = fake.string();
  o.BeginMutation = [&] {
    ++begins;
    return MutationEndFunc([&] { ++ends; });
  };
  // The client takes its options by value, so the ssh settings added to o afterwards do not reach
  // this one.
  ExecClient plain(o);
  EXPECT_EQ(base::ErrorText(plain.Run(Bg(), {}, {"update", "svn+ssh://u@h/r"}).err),
            "svn+ssh transport requires an installation identity and pinned known_hosts");
  o.SSHIdentityFile = "/k/id";
  o.SSHKnownHosts = "/k/known";
  ExecClient ssh(o);
  // Covers four cases: a user part gains "@", a URL without one stays as it is, https is not
  // touched, and a URL already ending in "@" gets no second one.
  auto r = ssh.Run(Bg(), {}, {"lock", "svn+ssh://u@h/r", "svn+ssh://h/r", "https://u@h/r", "svn+ssh://u@h/x@"});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_EQ(r.output, "ok\n");
  EXPECT_EQ(
      tavrel::testing::ReadFile(dir / "args"),
      "--non-interactive\n--no-auth-cache\nlock\nsvn+ssh://u@h/r@\nsvn+ssh://h/r\nhttps://u@h/r\nsvn+ssh://u@h/x@\n");
  EXPECT_EQ(begins, 1);  // update is no mutation; the lock is
  EXPECT_EQ(ends, 1);
  // The scheme counts in any letter case, as svn reads it: refused without
  // the pinned command, rewritten with it.
  for (std::string_view url : {"SVN+SSH://u@h/r", "Svn+Ssh://h/r"}) {
    EXPECT_EQ(base::ErrorText(plain.Run(Bg(), {}, {"update", std::string(url)}).err),
              "svn+ssh transport requires an installation identity and pinned known_hosts")
        << url;
  }
  r = ssh.Run(Bg(), {}, {"info", "SVN+SSH://u@h/r", "Svn+Ssh://h/r", "HTTPS://u@h/r"});
  ASSERT_TRUE(r.err) << r.err.error().Message();
  EXPECT_EQ(tavrel::testing::ReadFile(dir / "args"),
            "--non-interactive\n--no-auth-cache\ninfo\nSVN+SSH://u@h/r@\nSvn+Ssh://h/r\nHTTPS://u@h/r\n");

  Options proj = o;
  proj.ProjectionRemove = [](const base::Context&, const ProjectionRemoval&) { return base::Ok(); };
  EXPECT_EQ(base::ErrorText(ExecClient(proj).Run(Bg(), {}, {"commit"}).err),
            "CFAPI projection requires the native SVN runtime; plain SVN fallback is disabled");
  // Still 1 although commit is a mutation: the projection refusal returns before the barrier is
  // opened.
  EXPECT_EQ(begins, 1);
  Options helper = o;
  helper.NativeSVNPath = "/bin/true";
  EXPECT_EQ(base::ErrorText(ExecClient(helper).Run(Bg(), {}, {"commit"}).err),
            "native SVN routing gap: CLI execution is disabled for this client");
  // Here the barrier opens before the road refuses, so begin and end each count one more.
  EXPECT_EQ(begins, 2);
  EXPECT_EQ(ends, 2);
}

TEST(CliRunner, OutputsAndTimeouts) {
  TempDir dir;
  Options o;
  // RunCli puts two options ahead of the subcommand, which is why the script looks at $3. Octal
  // 351 is the byte E9, which is not valid UTF-8 when a newline follows.
  o.SvnPath = Script(dir / "svn",
                     "case \"$3\" in\n"
                     "  bad) printf 'caf\\351\\n';;\n"
                     "  slow) sleep 30;;\n"
                     "  fail) echo 'svn: E170013: Unable to connect to a repository' >&2; exit 1;;\n"
                     "esac")
                  .string();
  // Long enough for the quick commands to finish on a loaded machine, far
  // below the slow one's sleep.
  o.Timeout = std::chrono::seconds(3);
  ExecClient c(o);
  // The --xml argument turns on the UTF-8 check; the same bytes without it pass through the text
  // decoder, and RunRaw returns them untouched.
  auto xml = c.Run(Bg(), {}, {"bad", "--xml"});
  EXPECT_EQ(base::ErrorText(xml.err), "command 'bad' returned non-UTF-8 XML: process output is not valid UTF-8");
  EXPECT_EQ(xml.output, "");
  auto text = c.Run(Bg(), {}, {"bad"});
  ASSERT_TRUE(text.err);
  // Only the ASCII prefix is compared, leaving open what the decoder makes of the last byte.
  EXPECT_TRUE(text.output.starts_with("caf")) << text.output;
  EXPECT_EQ(c.RunRaw(Bg(), {}, {"bad"}).output, "caf\xE9\n");
  auto slow = c.Run(Bg(), {}, {"slow"});
  EXPECT_EQ(base::ErrorText(slow.err), "komenda 'slow' anulowana/przekroczono czas: context deadline exceeded");
  // A timeout counts as a network error yet carries no catalogue fault, as RunCli returns before
  // it reaches CliFault.
  EXPECT_TRUE(IsNetworkError(slow.err));
  EXPECT_EQ(errcat::Find(slow.err.error()), nullptr);
  auto fail = c.Run(Bg(), {}, {"fail"});
  ASSERT_FALSE(fail.err);
  const errcat::Fault* f = errcat::Find(fail.err.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Key, errcat::Key("net.unreachable"));
  // The detail keeps the whole message, exit status and diagnostic together.
  EXPECT_EQ(f->Details->at("detail"),
            "command 'fail' failed: exit status 1\nsvn: E170013: Unable to connect to a repository");
  Options missing;
  // No such file exists, so the process never starts and the error takes the "starting" form
  // instead of an exit status.
  missing.SvnPath = (dir / "no-svn").string();
  EXPECT_THAT(base::ErrorText(ExecClient(missing).Run(Bg(), {}, {"info"}).err), HasSubstr("starting 'info' failed: "));
}

TEST(Relativize, Rules) {
  // "/w/../w2/y" only looks as if it were below "/w"; it lies outside and keeps its original
  // spelling. "rel@x" is already relative but still needs its "@".
  EXPECT_EQ(Relativize("/w", {"/w", "/w/a/b.txt", "/other/x", "/w/d/f@1", "rel@x", "/w/../w2/y"}),
            (std::vector<std::string>{".", "a/b.txt", "/other/x", "d/f@1@", "rel@x@", "/w/../w2/y"}));
  EXPECT_TRUE(Relativize("/w", {}).empty());
  // With no root nothing is made relative, but the "@" rule still applies.
  EXPECT_EQ(Relativize("", {"/a@b"}), (std::vector<std::string>{"/a@b@"}));
}

}  // namespace
}  // namespace tavrel::client
