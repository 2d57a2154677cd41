// usn.hpp: change numbers, only growing across restarts and crashes.
//
// Numbers are reserved in blocks: the state file holds the first number not
// yet reserved, written atomically before any number of the new block is
// handed out, so a crash only skips the rest of a block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "pkg/base/error.hpp"

namespace tavrel::cloudfs {

class UsnCounter {
 public:
  // Opens (or starts) the counter kept in file. block is how many numbers
  // one write reserves; no number below first is handed out.
  [[nodiscard]] static base::Result<std::unique_ptr<UsnCounter>> Open(const std::filesystem::path& file,
                                                                      int64_t block = 4096, int64_t first = 1);
  // The first number the counter kept in file has not reserved (1 when the
  // file is missing).
  [[nodiscard]] static base::Result<int64_t> Unreserved(const std::filesystem::path& file);
  // The next number (from 1 up).
  [[nodiscard]] base::Result<int64_t> Next();

 private:
  UsnCounter(std::filesystem::path file, int64_t block, int64_t next)
      : file_(std::move(file)), block_(block), next_(next), reserved_(next) {}
  std::filesystem::path file_;
  int64_t block_;
  std::mutex mu_;
  int64_t next_;      // guarded by mu_
  int64_t reserved_;  // guarded by mu_: numbers below it may be handed out
};

}  // namespace tavrel::cloudfs
