// clientprofile_fuzz.cpp: a client profile file as an earlier run or another
// version of the daemon left it. A profile that loads must store and load
// back as the same profile (the default session time-out may come back as
// zero, which stands for it).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/testing/fuzz_input.hpp"
#include "pkg/clientprofile/clientprofile.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::clientprofile::kDefaultSessionTimeout;
using tavrel::clientprofile::Load;
using tavrel::clientprofile::Profile;
using tavrel::clientprofile::Store;

// A private folder for the stored copies, removed at exit.
class Folder {
 public:
  Folder() {
    std::string templ = (fs::temp_directory_path() / "profile-fuzz-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Profile Normalized(Profile p) {
  if (p.SessionTimeout == kDefaultSessionTimeout) p.SessionTimeout = {};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavrel::testing::MemoryFile input;
  static Folder folder;
  auto profile = Load(input.Hold(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (!profile) return 0;
  const fs::path stored = folder.path() / "client-profile.json";
  if (!Store(stored, *profile)) __builtin_trap();
  auto back = Load(stored);
  if (!back || Normalized(*back) != Normalized(*profile)) __builtin_trap();
  return 0;
}
