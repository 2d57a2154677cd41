// stream.hpp: the byte streams that Vozuv frames and windows travel on.
//
// The shapes follow the user's server's session streams (a Read that
// answers 0 at the end of the stream, a Write that takes everything), so
// both sides adapt their channels in a few lines. Windows are copied with
// CopyN through one bounded buffer, between a stream and a region of a
// local file (FileReader, FileWriter); a window is never held in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::vozuv::v1 {

// The end of a stream where more was needed: nothing at all ("EOF"), or
// only part of a fixed-size read ("unexpected EOF").
const base::Error& ErrEOF();
const base::Error& ErrUnexpectedEOF();

// A source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes (at least one when buf is not empty, waiting as
  // needed); 0 at the end of the stream.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes, or fails.
  [[nodiscard]] virtual base::Status Write(std::string_view bytes) = 0;
};

// A reader with a look-ahead buffer of a fixed size over another reader.
// Frame headers are read from it byte by byte; bytes it has already taken
// from the source and not yet handed out come first in every later read.
class BufferedReader final : public Reader {
 public:
  // source must outlive the reader.
  explicit BufferedReader(Reader& source, size_t size = 4096);

  // One byte; ErrEOF at the end of the stream.
  [[nodiscard]] base::Result<char> ReadByte();
  // Buffered bytes first; reads the source only when the buffer is empty.
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf) override;
  // Exactly buf.size() bytes: ErrEOF when the stream ended before the
  // first one, ErrUnexpectedEOF when it ended later.
  [[nodiscard]] base::Status ReadFull(std::span<char> buf);
  // How many bytes are buffered.
  size_t Buffered() const { return end_ - begin_; }

 private:
  [[nodiscard]] base::Status Fill();
  Reader& source_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Reads a text (tests, and the bodies of frames read elsewhere).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Appends everything written to a text.
class StringWriter final : public Writer {
 public:
  [[nodiscard]] base::Status Write(std::string_view bytes) override {
    text_.append(bytes);
    return base::Ok();
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Reads a local file from offset on with pread, so the descriptor's own
// position is untouched. The descriptor stays the caller's and must outlive
// the reader. A failed read gives "read local file: " and the system's text.
class FileReader final : public Reader {
 public:
  FileReader(int fd, int64_t offset) : fd_(fd), offset_(offset) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf) override;
  int64_t offset() const { return offset_; }

 private:
  int fd_;
  int64_t offset_;
};

// Writes a local file from offset on with pwrite. The descriptor stays the
// caller's and must outlive the writer; nothing is synced here. A failed
// write gives "write local file: " and the system's text.
class FileWriter final : public Writer {
 public:
  FileWriter(int fd, int64_t offset) : fd_(fd), offset_(offset) {}
  [[nodiscard]] base::Status Write(std::string_view bytes) override;
  int64_t offset() const { return offset_; }

 private:
  int fd_;
  int64_t offset_;
};

// The outcome of a counted copy: how many bytes reached the writer, and
// the failure when fewer than asked did.
struct CopyOutcome {
  int64_t copied = 0;
  base::Status status;
};

// Copies exactly n bytes from src to dst through one buffer of at most
// buffer_size bytes. A source that ends early fails with ErrEOF; a read or
// write failure is returned as it is. The bytes copied before a failure
// stay written.
[[nodiscard]] CopyOutcome CopyN(Writer& dst, Reader& src, int64_t n, size_t buffer_size = 256 * 1024);

}  // namespace tavrel::vozuv::v1
