// temp_dir.hpp: temporary folders for tests, removed with everything inside.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

class TempDir {
 public:
  // A fresh folder under $TMPDIR (else /tmp), mode 0700.
  TempDir();
  // A fresh folder inside parent (for tests that need a given file system).
  explicit TempDir(const std::filesystem::path& parent);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file (creating parent folders); aborts the test on failure.
void WriteFile(const std::filesystem::path& p, std::string_view bytes);
// Reads a whole file; aborts the test on failure.
std::string ReadFile(const std::filesystem::path& p);
// The lines of text without their line feeds (a last line without one
// counts; nothing follows a final line feed).
std::vector<std::string> SplitLines(std::string_view text);
// Waits until p's change time lies at least age in the past, as the code
// that trusts a file only once it has settled sees it; false when p cannot
// be looked at or limit passes first.
[[nodiscard]] bool WaitUntilChangeIsOlderThan(const std::filesystem::path& p, std::chrono::nanoseconds age,
                                              std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace tavrel::testing
