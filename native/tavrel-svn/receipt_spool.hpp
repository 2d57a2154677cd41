// receipt_spool.hpp: a receipt that grows with the working copy or the
// history without growing the helper.
//
// status, log and list describe every entry the library reports. Their
// receipts are written entry by entry as the library reports them, into a
// spool that keeps a bounded number of bytes in memory and moves the rest to
// an unnamed temporary file. Nothing reaches standard output before the verb
// has succeeded: a failure midway still leaves only the error document on the
// pipe, which the daemon reads for its codes, and a success sends the same
// bytes a document built in memory would have.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tavrel::svnhelper {

class ReceiptSpool {
 public:
  // The bytes a spool holds in memory before it moves them to its file.
  static constexpr size_t kDefaultMemoryBytes = 256 << 10;

  // A spool whose temporary file is made, when one is needed, in spill_dir
  // (when not empty) or else in the system's temporary folder ($TMPDIR, else
  // /tmp).
  explicit ReceiptSpool(std::string spill_dir = {}, size_t memory_bytes = kDefaultMemoryBytes);
  // A spool that holds bytes already built in memory; it never makes a file.
  static ReceiptSpool Of(std::string bytes);
  ReceiptSpool(ReceiptSpool&& other) noexcept;
  ReceiptSpool& operator=(ReceiptSpool&& other) noexcept;
  ReceiptSpool(const ReceiptSpool&) = delete;
  ReceiptSpool& operator=(const ReceiptSpool&) = delete;
  ~ReceiptSpool();

  // Adds bytes at the end. Never fails: when no temporary file can be made
  // or written, the bytes stay in memory instead.
  void Append(std::string_view bytes);
  // The number of bytes held.
  uint64_t size() const { return file_size_ + memory_.size(); }
  // Drops every byte from offset size on (size at most size()).
  void Truncate(uint64_t size);
  // Whether some of the bytes are in the temporary file.
  bool spilled() const { return file_size_ > 0; }
  // Writes every byte, in order, to out; false when the temporary file could
  // not be read back or out refused bytes.
  [[nodiscard]] bool WriteTo(FILE* out) const;

 private:
  void Spill();
  bool OpenFile();
  void Close();

  std::string spill_dir_;
  size_t memory_limit_;
  std::string memory_;
  int fd_ = -1;
  // No file is wanted, none can be had or writing it failed: the rest stays
  // in memory.
  bool memory_only_ = false;
  uint64_t file_size_ = 0;  // the first bytes, held in the file
};

}  // namespace tavrel::svnhelper
