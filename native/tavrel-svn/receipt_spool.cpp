// receipt_spool.cpp: receipts in bounded memory and an unnamed temporary file.
#include "native/tavrel-svn/receipt_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tavrel::svnhelper {
namespace {

// An unnamed file in dir, readable and writable by the owner only, that
// disappears with its descriptor however the process ends; -1 when none can
// be made there.
int OpenUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL)) return fd;
  // A file system without unnamed files: a private name, gone at once.
  std::string name = dir + "/.tavrel-receipt-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

ReceiptSpool::ReceiptSpool(std::string spill_dir, size_t memory_bytes)
    : spill_dir_(std::move(spill_dir)), memory_limit_(memory_bytes) {}

ReceiptSpool ReceiptSpool::Of(std::string bytes) {
  ReceiptSpool s;
  s.memory_ = std::move(bytes);
  s.memory_only_ = true;
  return s;
}

ReceiptSpool::ReceiptSpool(ReceiptSpool&& other) noexcept { *this = std::move(other); }

ReceiptSpool& ReceiptSpool::operator=(ReceiptSpool&& other) noexcept {
  if (this != &other) {
    Close();
    spill_dir_ = std::move(other.spill_dir_);
    memory_limit_ = other.memory_limit_;
    memory_ = std::move(other.memory_);
    fd_ = std::exchange(other.fd_, -1);
    memory_only_ = other.memory_only_;
    file_size_ = std::exchange(other.file_size_, 0);
  }
  return *this;
}

ReceiptSpool::~ReceiptSpool() { Close(); }

void ReceiptSpool::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ReceiptSpool::OpenFile() {
  std::vector<std::string> dirs;
  if (!spill_dir_.empty()) dirs.push_back(spill_dir_);
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') dirs.emplace_back(tmp);
  dirs.emplace_back("/tmp");
  for (const std::string& dir : dirs) {
    fd_ = OpenUnnamed(dir);
    if (fd_ >= 0) return true;
  }
  return false;
}

void ReceiptSpool::Spill() {
  if (fd_ < 0 && !OpenFile()) {
    memory_only_ = true;
    return;
  }
  size_t done = 0;
  while (done < memory_.size()) {
    const ssize_t n =
        ::pwrite(fd_, memory_.data() + done, memory_.size() - done, static_cast<off_t>(file_size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk costs memory, not the receipt.
      memory_only_ = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  file_size_ += done;
  memory_.erase(0, done);
}

void ReceiptSpool::Append(std::string_view bytes) {
  memory_.append(bytes);
  if (!memory_only_ && memory_.size() >= memory_limit_) Spill();
}

void ReceiptSpool::Truncate(uint64_t size) {
  if (size >= file_size_) {
    memory_.resize(static_cast<size_t>(size - file_size_));
    return;
  }
  // Bytes past file_size_ in the file are never read and are written over.
  memory_.clear();
  file_size_ = size;
}

bool ReceiptSpool::WriteTo(FILE* out) const {
  if (file_size_ > 0) {
    std::vector<char> buf(64 << 10);
    uint64_t at = 0;
    while (at < file_size_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), file_size_ - at));
      const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) return false;
      at += static_cast<uint64_t>(n);
    }
  }
  return std::fwrite(memory_.data(), 1, memory_.size(), out) == memory_.size();
}

}  // namespace tavrel::svnhelper
