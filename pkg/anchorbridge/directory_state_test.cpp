// The folder state command: which helper states prove a folder's entries,
// the checks made before anything is sent, and the exact header and body
// lines written to a script standing in for the helper (the real helper's
// own checks of the body are its tests'; here the bytes the daemon writes
// matter).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorbridge/session_port_test_support.hpp"

namespace tavrel::anchorbridge {
namespace {

using namespace std::chrono_literals;
using anchortree::AnchorRemoteNode;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// The identity repeats the node's size and path: File("a/x") gives size 3 and
// "tavrel.remote/v1:4:3:a/x".
AnchorRemoteNode File(const std::string& path) { return {path, "file", 3, "tavrel.remote/v1:4:3:" + path}; }
// A folder node has size -1, while the size place in its identity holds 0.
AnchorRemoteNode Dir(const std::string& path) { return {path, "dir", -1, "tavrel.remote/v1:4:0:" + path}; }

// The helper's state of an unchanged, in-sync placeholder of node.
cfapiAnswer StateOf(const AnchorRemoteNode& node, const std::string& usn = "5") {
  cfapiAnswer s;
  s.ok = true;
  s.placeholder = true;
  s.directory = node.Kind == "dir";
  s.in_sync = true;
  s.usn = usn;
  // Copied from the node, so state and node agree by construction, and a test row that expects a
  // refusal has to break something on purpose.
  s.identity = node.Identity;
  return s;
}

// A table test: each row pairs a node with a state that differs from StateOf in one respect, so a
// failing row points at the one condition that decided it.
TEST(DirectoryStateMatch, OnlyAnUnchangedPlaceholderOfTheNodeMatches) {
  const AnchorRemoteNode file = File("a/x.txt");
  const AnchorRemoteNode dir = Dir("a");
  // Builds a fresh state for every row, so a change made for one row can't leak into another.
  auto with = [&](const AnchorRemoteNode& n, auto change) {
    cfapiAnswer s = StateOf(n);
    change(s);
    return s;
  };
  // A local state carries a fixed marker as its identity instead of the node's own. The rows below
  // accept it for a whole file, and refuse it for a partial file, for a folder, and when the local
  // flag comes with the node's remote identity.
  auto local = [](cfapiAnswer& s) {
    s.local = true;
    s.identity = "tavrel.local/v1";
  };
  struct Case {
    std::string name;
    AnchorRemoteNode node;
    cfapiAnswer state;
    bool want;
  } cases[] = {
      {"file", file, StateOf(file), true},
      {"folder", dir, StateOf(dir), true},
      // In sync is not part of the match: the caller asks it separately.
      {"out of sync", file, with(file, [](cfapiAnswer& s) { s.in_sync = false; }), true},
      {"not ok", file, with(file, [](cfapiAnswer& s) { s.ok = false; }), false},
      {"no placeholder", file, with(file, [](cfapiAnswer& s) { s.placeholder = false; }), false},
      {"folder for a file", file, with(file, [](cfapiAnswer& s) { s.directory = true; }), false},
      {"file for a folder", dir, with(dir, [](cfapiAnswer& s) { s.directory = false; }), false},
      {"modified", file, with(file, [](cfapiAnswer& s) { s.modified = 1; }), false},
      {"usn 0", file, with(file, [](cfapiAnswer& s) { s.usn = "0"; }), false},
      {"usn text", file, with(file, [](cfapiAnswer& s) { s.usn = "5a"; }), false},
      {"no usn", file, with(file, [](cfapiAnswer& s) { s.usn.clear(); }), false},
      {"other identity", file, with(file, [](cfapiAnswer& s) { s.identity = "tavrel.remote/v1:5:3:a/x.txt"; }), false},
      {"local file", file, with(file, local), true},
      {"local partial", file, with(file, [&](cfapiAnswer& s) { local(s), s.partial = true; }), false},
      {"local folder", dir, with(dir, local), false},
      {"local other marker", file, with(file, [&](cfapiAnswer& s) { local(s), s.identity = file.Identity; }), false},
      // The node's size plays no part: a placeholder's size is its own.
      {"other size", AnchorRemoteNode{file.Path, "file", 99, file.Identity}, StateOf(file), true},
  };
  for (const Case& c : cases) EXPECT_EQ(anchorDirectoryStateMatches(c.node, c.state), c.want) << c.name;
}

// With no session to send to, the error text shows how far a call got: "stopped" means that every
// check passed, and any other text names the check that refused it.
TEST(DirectoryStateCommand, TheObservationIsCheckedBeforeAnythingIsSent) {
  anchorBridge bridge;  // no session: what passes the checks is refused as stopped
  const auto ctx = base::Context::Background();
  const AnchorRemoteNode a = Dir("a"), x = File("a/x"), y = File("a/y");
  const cfapiAnswer own = StateOf(a, "7");
  std::map<std::string, cfapiAnswer> states = {{"a", own}, {"a/x", StateOf(x)}, {"a/y", StateOf(y)}};
  // Works on a copy of the map. For a path that isn't in it, such as "b/x", the index operator
  // first adds an empty answer, so those rows replace the whole state instead of one field.
  auto changed = [&](const std::string& path, auto change) {
    std::map<std::string, cfapiAnswer> s = states;
    change(s[path]);
    return s;
  };
  auto own_with = [&](auto change) {
    cfapiAnswer s = own;
    change(s);
    return s;
  };
  // 4097 matching files, each with a valid state, so their number is the only thing left to
  // refuse. The same list passes when the folder isn't reported clean.
  std::vector<AnchorRemoteNode> many;
  std::map<std::string, cfapiAnswer> many_states;
  for (int i = 0; i < 4097; i++) {
    many.push_back(File("f" + std::to_string(i)));
    many_states[many.back().Path] = StateOf(many.back());
  }
  // A tab separates the fields of a body line, so one inside an identity would shift the fields
  // after it. The row that uses this node takes its state from the same node, so the two still
  // match and only the tab is at fault.
  AnchorRemoteNode tabbed = File("a/t");
  tabbed.Identity += "\tmore";
  const std::string stopped = "explorer anchor helper stopped";
  // The calls run while this array is being initialised, in row order; the loop after it only
  // compares the stored results.
  struct Case {
    std::string name;
    base::Status got;
    std::string want;
  } cases[] = {
      {"clean", bridge.setDirectoryState(ctx, "a", true, {x, y}, own, states), stopped},
      {"not clean", bridge.setDirectoryState(ctx, "a", false, {}, own, states), stopped},
      {"root", bridge.setDirectoryState(ctx, ".", true, {a, x, y}, own, states), stopped},
      {"unsafe path", bridge.setDirectoryState(ctx, "a/../b", false, {}, own, states), "invalid directory path"},
      {"trailing dot", bridge.setDirectoryState(ctx, "a.", false, {}, own, states), "invalid directory path"},
      {"empty path", bridge.setDirectoryState(ctx, "", false, {}, own, states), "invalid directory path"},
      {"own usn 0",
       bridge.setDirectoryState(ctx, "a", false, {}, own_with([](cfapiAnswer& s) { s.usn = "0"; }), states),
       "invalid directory observation"},
      {"own not ok",
       bridge.setDirectoryState(ctx, "a", false, {}, own_with([](cfapiAnswer& s) { s.ok = false; }), states),
       "invalid directory observation"},
      {"own a file",
       bridge.setDirectoryState(ctx, "a", false, {}, own_with([](cfapiAnswer& s) { s.directory = false; }), states),
       "invalid directory observation"},
      {"own identity with a line feed",
       bridge.setDirectoryState(ctx, "a", false, {}, own_with([](cfapiAnswer& s) { s.identity += "\n"; }), states),
       "invalid directory observation"},
      {"too many", bridge.setDirectoryState(ctx, ".", true, many, own, many_states), "directory observation too large"},
      // Not clean, the same folder needs no list at all.
      {"too many, not clean", bridge.setDirectoryState(ctx, ".", false, many, own, many_states), stopped},
      {"descendant out of sync",
       bridge.setDirectoryState(ctx, "a", true, {x, y}, own, changed("a/y", [](cfapiAnswer& s) { s.in_sync = false; })),
       "directory has unconfirmed descendants"},
      {"descendant changed",
       bridge.setDirectoryState(ctx, "a", true, {x, y}, own, changed("a/x", [](cfapiAnswer& s) { s.modified = 2; })),
       "directory has unconfirmed descendants"},
      {"descendant without state", bridge.setDirectoryState(ctx, "a", true, {x, y, File("a/z")}, own, states),
       "directory has unconfirmed descendants"},
      {"descendant elsewhere",
       bridge.setDirectoryState(ctx, "a", true, {File("b/x")}, own,
                                changed("b/x", [](cfapiAnswer& s) { s = StateOf(File("b/x")); })),
       "directory descendant outside selection"},
      {"identity with a tab",
       bridge.setDirectoryState(ctx, "a", true, {tabbed}, own,
                                changed(tabbed.Path, [&](cfapiAnswer& s) { s = StateOf(tabbed); })),
       "invalid descendant observation"},
  };
  for (const Case& c : cases) EXPECT_THAT(c.got, FailsWith(c.want)) << c.name;

  // A body line ("n", tab, "5", tab, identity) of 4094 bytes or more is
  // refused, one shorter is sent.
  for (const size_t line_bytes : {size_t{4093}, size_t{4094}}) {
    // The four bytes taken off are "n", a tab, "5" and a tab: a line of 4093 bytes leaves 4089 for
    // the identity, one of 4094 leaves 4090. The line feed is not counted.
    const AnchorRemoteNode n{"a/n", "file", 1, std::string(line_bytes - 4, 'i')};
    EXPECT_THAT(bridge.setDirectoryState(ctx, "a", true, {n}, own, {{"a", own}, {n.Path, StateOf(n)}}),
                FailsWith(line_bytes < 4094 ? stopped : "invalid descendant observation"))
        << line_bytes;
  }
}

// Runs three commands in one session against a shell script, then compares the statuses returned
// and the exact bytes the script received.
TEST(DirectoryStateCommand, HeaderAndBodyLinesGoOutAsOneCommandAndTheReplyDecides) {
  tavrel::testing::TempDir dir;
  const auto input = dir.path() / "input";
  // Copies every line it reads and answers each header: the first two
  // accepted, the third refused.
  const auto helper = dir.path() / "helper";
  // Descriptor 3 is opened once, so lines add up in the file instead of replacing each other. The
  // second field of a header is the command's id, which the reply must repeat. Body lines are
  // copied without an answer, and n counts headers only, so the three body lines of the first
  // command don't bring the refusal forward.
  tavrel::testing::WriteFile(helper, "#!/bin/sh\nexec 3>'" + input.string() +
                                         "'\nn=0\n"
                                         "while IFS= read -r line; do\n"
                                         "  printf '%s\\n' \"$line\" >&3\n"
                                         "  case \"$line\" in directory-set*)\n"
                                         "    n=$((n+1)); id=$(printf '%s' \"$line\" | cut -f2)\n"
                                         "    if [ $n -lt 3 ]; then r=0x00000000; else r=0x800704d5; fi\n"
                                         "    printf 'directory-set\\t%s\\t%s\\n' $id $r;;\n"
                                         "  esac\n"
                                         "done\n");
  ::chmod(helper.c_str(), 0755);
  const AnchorRemoteNode a = Dir("a"), x = File("a/x"), y = File("a/sub/y"), sub = Dir("a/sub");
  const cfapiAnswer own = StateOf(a, "7");
  // Every entry has a usn of its own, so a value written on the wrong line would show in the
  // comparison.
  const std::map<std::string, cfapiAnswer> states = {
      {"a", own}, {"a/x", StateOf(x, "11")}, {"a/sub", StateOf(sub, "12")}, {"a/sub/y", StateOf(y, "13")}};
  cfapiAnswer root = StateOf(Dir("."), "3");
  root.identity = "";

  anchorBridge bridge;
  // Empty until a command has returned, which tells a command that never ran from one that failed.
  std::optional<base::Status> clean, unclean, refused;
  TestPort& port = InstallTestPort(bridge);
  // The commands are issued from inside the running session, one after another, which is what
  // makes the ids state-1, state-2 and state-3 predictable.
  port.observe = [&](const base::Context&, anchorBridge& b) {
    // The list is deliberately not in path order: the body is expected as x, sub, sub/y, which is
    // the order given here and not the sorted order of the map.
    clean = b.setDirectoryState(base::Context::Background(), "a", true, {x, sub, y}, own, states);
    unclean = b.setDirectoryState(base::Context::Background(), ".", false, {}, root, {});
    // An entry is passed although the folder isn't clean; the expected header still ends in 0 and
    // 0, and no body line follows it.
    refused = b.setDirectoryState(base::Context::Background(), "a", false, {x}, own, states);
  };
  const auto ctx = base::Context::Background();
  auto streams = startAnchorHelper(ctx, helper, "/anchor");
  ASSERT_THAT(streams, IsOk());
  // The session ends with the helper: its input is closed once the three
  // commands have their replies.
  port.observe = [&, first = port.observe](const base::Context& c, anchorBridge& b) {
    // first is a copy taken before port.observe is replaced; a reference would make the new hook
    // call itself without end.
    first(c, b);
    streams->input->Close();
  };
  (void)bridge.serve(ctx, *streams);
  // Checked before the statuses are dereferenced, as they stay empty if the hook didn't run.
  ASSERT_TRUE(clean && unclean && refused);
  EXPECT_THAT(*clean, IsOk());
  EXPECT_THAT(*unclean, IsOk());
  EXPECT_THAT(*refused, FailsWith("connected provider directory-set refused: 0x800704d5"));
  // A header holds the id, folder, usn, identity, clean flag and number of body lines. Body paths
  // are relative to the folder, so "a/sub/y" under "a" becomes "sub/y". The file is complete by
  // now: the script copies a line before it answers, and the third command has no body.
  EXPECT_EQ(tavrel::testing::ReadFile(input), "directory-set\tstate-1\ta\t7\t" + a.Identity + "\t1\t3\n" + "x\t11\t" +
                                                  x.Identity + "\n" + "sub\t12\t" + sub.Identity + "\n" +
                                                  "sub/y\t13\t" + y.Identity + "\n" +
                                                  "directory-set\tstate-2\t.\t3\t\t0\t0\n"
                                                  "directory-set\tstate-3\ta\t7\t" +
                                                  a.Identity + "\t0\t0\n");
}

}  // namespace
}  // namespace tavrel::anchorbridge
