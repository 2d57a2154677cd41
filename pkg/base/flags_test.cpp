// flags_test.cpp: the command-line flag reader.
#include "pkg/base/flags.hpp"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

struct Parsed {
  std::string server, state;
  int port = 42000;
};

FlagSet Make(Parsed& p) {
  FlagSet fs("activate-finish");
  fs.String("server", &p.server, "server address");
  fs.Int("remote-port", &p.port, "reverse port");
  fs.String("state-root", &p.state, "state root");
  return fs;
}

TEST(FlagSet, ParsesBothDashFormsAndBothValueForms) {
  Parsed p;
  FlagSet fs = Make(p);
  auto out = fs.Parse({"--server", "h:22", "-remote-port=7", "--state-root=/s", "rest", "-server", "x"});
  ASSERT_TRUE(out.ok) << out.problem;
  EXPECT_EQ(p.server, "h:22");
  EXPECT_EQ(p.port, 7);
  EXPECT_EQ(p.state, "/s");
  EXPECT_EQ(out.next, 4u);  // stops at the first argument that is not a flag

  Parsed q;
  FlagSet fs2 = Make(q);
  auto after = fs2.Parse({"--", "-server"});
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.next, 1u);
  EXPECT_EQ(q.port, 42000);  // untouched default
}

TEST(FlagSet, ReportsProblemsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-remote-port", "x"}, "invalid value \"x\" for flag -remote-port: parse error"},
      {{"---server"}, "bad flag syntax: ---server"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p;
    FlagSet fs = Make(p);
    auto out = fs.Parse(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.problem, c.problem);
    EXPECT_EQ(fs.Report(out), c.problem + "\n" + fs.Usage());
  }
  Parsed p;
  p.server = "home";
  FlagSet fs = Make(p);
  auto help = fs.Parse({"--help"});
  EXPECT_TRUE(help.help);
  EXPECT_EQ(fs.Report(help),
            "Usage of activate-finish:\n"
            "  -remote-port int\n    \treverse port (default 42000)\n"
            "  -server string\n    \tserver address (default \"home\")\n"
            "  -state-root string\n    \tstate root\n");
}

}  // namespace
}  // namespace tavrel::base
