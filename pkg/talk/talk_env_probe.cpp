// talk_env_probe.cpp: prints the level set at start-up, then logs once per level.
#include <cstdio>

#include "pkg/talk/logger.hpp"

int main() {
  namespace talk = tavrel::talk;
  // Nothing in main touches the level before this read: what it shows was set
  // while the process started.
  std::printf("%d\n", static_cast<int>(talk::detail::CurrentLevel()));
  std::fflush(stdout);
  talk::Logger l = talk::With("repo:x", {{"a", "1"}, {"b", "2"}});
  l.Errorf("E");
  l.Warnf("M");
  l.Infof("I");
  l.Debugf("D");
  l.Tracef("T");
  return 0;
}
