#include "internal/cloudfs/usn.hpp"

#include <algorithm>
#include <charconv>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::cloudfs {

base::Result<int64_t> UsnCounter::Unreserved(const std::filesystem::path& file) {
  auto text = base::ReadFileLimited(file, 64);
  if (!text) {
    if (base::IsNotExist(text.error())) return int64_t{1};
    return base::Fail(base::Wrap(text.error(), "usn counter"));
  }
  std::string_view t = *text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v < 1) {
    return base::Fail(base::Errorf("usn counter %s: malformed", file.string()));
  }
  return v;
}

base::Result<std::unique_ptr<UsnCounter>> UsnCounter::Open(const std::filesystem::path& file, int64_t block,
                                                           int64_t first) {
  const int64_t next = std::max(TAVREL_TRY(Unreserved(file)), first);
  return std::unique_ptr<UsnCounter>(new UsnCounter(file, block, next));
}

base::Result<int64_t> UsnCounter::Next() {
  std::lock_guard lock(mu_);
  if (next_ >= reserved_) {
    int64_t ceiling = next_ + block_;
    TAVREL_TRY_WRAP(base::WriteFileAtomic(file_, std::to_string(ceiling) + "\n"), "reserve usn block");
    reserved_ = ceiling;
  }
  return next_++;
}

}  // namespace tavrel::cloudfs
