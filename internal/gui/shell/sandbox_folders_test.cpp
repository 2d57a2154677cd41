// Which runtime folders WebKit's sandbox cannot hold, and that the refusal
// names the folder.
#include <gtest/gtest.h>

#include <string>

#include "internal/gui/shell/sandbox_folders.hpp"

namespace tavrel::shell {
namespace {

TEST(SandboxRuntimeFolder, RefusesFoldersWhereTheSandboxPutsItsLinks) {
  struct Case {
    std::string_view folder;
    bool refused;
  };
  // The near misses pass: "/var/tmpx" only shares leading letters with "/var/tmp", and
  // "/var/lib/run" only ends like "/var/run". "/var//tmp/ann/" is refused only because the path is
  // cleaned before it is compared.
  const Case cases[] = {
      {"/run/user/1000", false},    {"/tmp/session", false}, {"/root/.cache", false},       {"/var/tmpx", false},
      {"/var/lib/run", false},      {"/var/tmp", true},      {"/var/tmp/ann/.cache", true}, {"/var//tmp/ann/", true},
      {"/var/run/user/1000", true}, {"/var/run", true},
  };
  for (const Case& c : cases) {
    const base::Status st = detail::CheckSandboxRuntimeFolder(c.folder);
    EXPECT_EQ(!st, c.refused) << c.folder;
  }
  const base::Status st = detail::CheckSandboxRuntimeFolder("/var/tmp/ann/.cache");
  // Stops the test here if the folder was accepted, since a status that succeeded has no error to
  // read on the next line.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "web view sandbox: the runtime folder \"/var/tmp/ann/.cache\" lies in /var/tmp, which the sandbox "
            "replaces with a link of its own, so no web view could start; set XDG_RUNTIME_DIR to a folder outside "
            "/var/tmp and /var/run");
}

}  // namespace
}  // namespace tavrel::shell
