// temp_dir.cpp: temporary folders for tests.
#include "internal/testing/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace tavrel::testing {
namespace {

// The parent folder has to exist already. mkdtemp makes the name unique and creates the folder in
// one step, so tests running at once do not collide.
std::filesystem::path MakeUnder(const std::filesystem::path& parent) {
  std::string tmpl = (parent / "tavrel-test-XXXXXX").string();
  // Writes the chosen name over the X's in place, which is why tmpl is a mutable string and is
  // returned afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + parent.string());
  return tmpl;
}

std::filesystem::path DefaultParent() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; as a path it would put the folders under the working
  // directory.
  return (t && *t) ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

}  // namespace

TempDir::TempDir() : path_(MakeUnder(DefaultParent())) {}
TempDir::TempDir(const std::filesystem::path& parent) : path_(MakeUnder(parent)) {}

TempDir::~TempDir() {
  // The overloads that take an error code keep the destructor from throwing; a folder that cannot
  // be removed is left behind.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before the iterator steps into the folder. Links are left out because
    // chmod follows them and would change a folder outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  // A bare file name has no parent, and there is nothing to create for it.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  // Read in blocks: a character at a time is slow enough in sanitized
  // builds to dominate suites that read large trees.
  std::ostringstream out;
  out << f.rdbuf();
  // Checks f and not out: inserting an empty file sets the fail bit on out, yet an empty string is
  // the right result.
  if (f.bad()) throw std::runtime_error("cannot read " + p.string());
  return std::move(out).str();
}

// A line feed ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b", and an
// empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) lf = text.size();
    out.emplace_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return out;
}

// Measures from the inode change time, read once at the start, and lstat takes a link itself, not
// its target. File times follow the system clock, so the age is compared with that; the limit uses
// the steady clock, which clock changes do not move. Returns false for a missing path or when the
// limit comes first.
bool WaitUntilChangeIsOlderThan(const std::filesystem::path& p, std::chrono::nanoseconds age,
                                std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  const std::chrono::nanoseconds changed =
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  while (std::chrono::system_clock::now().time_since_epoch() - changed < age) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tavrel::testing
