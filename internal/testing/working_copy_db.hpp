// working_copy_db.hpp: the working copy's database edited as a command
// killed inside the Subversion library leaves it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/testing/run_tool.hpp"

namespace tavrel::testing {

inline void EditWorkingCopyDB(const std::filesystem::path& wc, const std::string& sql) {
  const ToolRun edited = RunTool({"/usr/bin/sqlite3", (wc / ".svn" / "wc.db").string(), sql});
  EXPECT_TRUE(edited.exit.Success()) << edited.out;
}

// Subversion's own lock of the whole tree (E155004), as a helper killed
// while it held it leaves it.
inline void LeaveDeadHelpersLock(const std::filesystem::path& wc) {
  EditWorkingCopyDB(wc, "INSERT INTO WC_LOCK (wc_id, local_dir_relpath, locked_levels) VALUES (1, '', -1);");
}

}  // namespace tavrel::testing
