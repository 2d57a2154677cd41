// tar_fuzz.cpp: a downloaded bundle as a distribution server or a damaged
// cache could hand it over, read as the stager reads it: the gzip stream,
// the tar entries with their extended and long-name headers, and each
// entry's name through the rule that decides where it may be unpacked.
// Every entry's data is read to its declared size or the reader fails; a
// name the rule accepts is canonical, relative and never climbs out.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/clientupdate/stager.hpp"
#include "pkg/clientupdate/tar_reader.hpp"

namespace {

using namespace tavrel::clientupdate;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(std::string_view b) : bytes_(b) {}
  tavrel::base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BytesSource raw(bytes);
  auto gz = GzipSource::Open(raw);
  if (!gz) return 0;
  TarReader tar(**gz);
  char buf[4096];
  for (int entries = 0; entries < 4096; ++entries) {
    auto next = tar.Next();
    if (!next || !*next) return 0;
    const TarEntry& e = **next;
    Check(e.Size >= 0);
    if (auto name = SafeArchivePath(e.Name, e.Type == '5')) {
      Check(!name->empty() && name->front() != '/' && *name != ".." && !name->starts_with("../") &&
            name->find("/../") == std::string::npos && name->find("//") == std::string::npos);
    }
    int64_t read = 0;
    for (;;) {
      auto n = tar.ReadData(buf, sizeof buf);
      if (!n) return 0;
      if (*n == 0) break;
      read += static_cast<int64_t>(*n);
    }
    Check(read == e.Size);
  }
  return 0;
}
