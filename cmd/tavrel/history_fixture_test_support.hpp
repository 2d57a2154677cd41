// history_fixture_test_support.hpp: a repository history with fixed dates
// for the tests of HEAD browsing, history reads, density and export
// (test-only).
//
// Three revisions, dated through a pre-revprop-change hook that lets only
// svn:date change: a few hundred files; then names a Windows folder cannot
// hold (a pair that differs only by case, a reserved device name, a reserved
// character, a trailing dot), a symbolic link and a top-level
// ".tavrel-whales" folder, in an announcement; then an edit, a deletion and
// a move.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::cmd::test {

struct HistoryFixture {
  // svn:date of each revision, r1 first.
  std::vector<std::string> dates;
  int64_t head = 0;
  // The regular files of each revision's tree with their text
  // (repository-relative paths); the symbolic link is not among them.
  std::map<int64_t, std::map<std::string, std::string>> files;
  // The announcement's message.
  std::string shout;
};

inline constexpr int kHistoryFixtureFiles = 300;

// Fills the empty repository at repo_path (reachable as repo_url, file://
// for the fixture's own commits) through a working copy under scratch.
[[nodiscard]] inline base::Result<HistoryFixture> BuildHistoryFixture(const std::filesystem::path& repo_path,
                                                                      const std::string& repo_url,
                                                                      const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  const fs::path hook = repo_path / "hooks" / "pre-revprop-change";
  testing::WriteFile(hook, "#!/bin/sh\n[ \"$5\" = M ] && [ \"$4\" = svn:date ] && exit 0\nexit 1\n");
  if (::chmod(hook.c_str(), 0755) != 0) return base::Fail(base::ErrnoError("chmod", hook.string(), errno));

  const fs::path wc = scratch / "history-wc";
  TAVREL_TRY(svntest::RunCommandOk({"svn", "checkout", "-q", repo_url, wc.string()}));
  auto svn = [&](std::vector<std::string> args) -> base::Status {
    args.insert(args.begin(), "svn");
    TAVREL_TRY(svntest::RunCommandOk(args, {.cwd = wc}));
    return base::Ok();
  };

  HistoryFixture f;
  std::map<std::string, std::string> tree;
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((wc / rel).parent_path());
    testing::WriteFile(wc / rel, text);
    tree[rel] = text;
  };

  // r1: folders of files.
  for (int i = 0; i < kHistoryFixtureFiles; ++i) {
    write(base::Sprintf("%s/file-%03d.txt", i % 3 == 0 ? "docs" : (i % 3 == 1 ? "src/lib" : "src/app"), i),
          base::Sprintf("file %d\n", i));
  }
  TAVREL_TRY(svn({"add", "-q", "--force", "."}));
  TAVREL_TRY(svn({"commit", "-q", "-m", "seed"}));
  f.files[1] = tree;

  // r2: what Windows cannot hold as it stands, a link and the whale folder.
  write("Readme.txt", "mixed case\n");
  write("README.txt", "upper case\n");
  write("aux.txt", "a reserved device name\n");
  write("what?.txt", "a reserved character\n");
  write("trailing.", "a trailing dot\n");
  write(".tavrel-whales/0123.json", "{}\n");
  fs::create_symlink("Readme.txt", wc / "latest");
  TAVREL_TRY(svn({"add", "-q", "--force", "."}));
  f.shout = "[!shout@#!] names that Windows cannot hold";
  TAVREL_TRY(svn({"commit", "-q", "-m", f.shout}));
  f.files[2] = tree;

  // r3: an edit, a deletion and a move.
  write("docs/file-000.txt", "file 0, edited\n");
  TAVREL_TRY(svn({"delete", "-q", "docs/file-003.txt"}));
  tree.erase("docs/file-003.txt");
  TAVREL_TRY(svn({"move", "-q", "src/app/file-002.txt", "src/app/moved-002.txt"}));
  tree["src/app/moved-002.txt"] = tree["src/app/file-002.txt"];
  tree.erase("src/app/file-002.txt");
  TAVREL_TRY(svn({"commit", "-q", "-m", "edits"}));
  f.files[3] = tree;
  f.head = 3;

  f.dates = {"2024-03-01T09:00:00.000000Z", "2024-03-02T12:30:00.000000Z", "2024-03-05T18:00:00.000000Z"};
  for (size_t i = 0; i < f.dates.size(); ++i) {
    TAVREL_TRY(svn({"propset", "-q", "--revprop", "-r", std::to_string(i + 1), "svn:date", f.dates[i], repo_url}));
  }
  return f;
}

}  // namespace tavrel::cmd::test
