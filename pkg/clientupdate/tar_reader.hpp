// tar_reader.hpp: the strict reader of an update bundle's gzip-compressed tar stream.
//
// Our own reader over zlib rather than libarchive: libarchive hides pax
// global headers and lists vendor types as plain files, and a bundle must
// show exactly what it holds. It takes POSIX ustar and GNU headers, pax
// extended headers ("x") and GNU long names ("L") for the next entry, and
// hands every other entry to its caller with its type byte, so that the
// caller refuses it by name. Nothing here touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.hpp"

namespace tavrel::clientupdate {

// A stream of bytes read in order; Read answers 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// The decompressed bytes of a gzip stream (one member or several in a row).
// Errors: "gzip: invalid header", "gzip: <zlib's complaint>" (a damaged
// stream, a wrong checksum), "unexpected EOF" (the stream ends inside a
// member), and the source's own errors.
class GzipSource final : public ByteSource {
 public:
  // Reads and checks the first member's header before it returns; source
  // must outlive the reader.
  [[nodiscard]] static base::Result<std::unique_ptr<GzipSource>> Open(ByteSource& source);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  [[nodiscard]] base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct State;
  explicit GzipSource(std::unique_ptr<State> state);
  [[nodiscard]] base::Status fill();
  std::unique_ptr<State> state_;
};

// One entry as the archive describes it, its extended and long-name
// headers applied.
struct TarEntry {
  std::string Name;  // as stored: no cleaning, no slash turned
  char Type = '0';   // the header's type byte ('0', '\0', '5', or anything else)
  int64_t Size = 0;  // bytes of data that follow (0 for a directory)
  uint32_t Mode = 0;
};

// Reads entries in order from a decompressed tar stream. The errors (all
// meant to follow "read bundle tar: "): "unexpected EOF" (the stream ends
// before the end-of-archive marker, inside a header or inside data),
// "invalid tar header" (a checksum that does not match, a header that is
// neither ustar nor GNU, a malformed number or pax record, a directory with
// data, a pax "GNU.sparse" record, an extended or long-name header twice for
// one entry or with no entry after it, a zero block followed by data).
class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, or nullopt at the end-of-archive marker (two zero
  // blocks). Data of the previous entry that was not read is skipped.
  [[nodiscard]] base::Result<std::optional<TarEntry>> Next();
  // Reads up to n bytes of the current entry's data; 0 once it is all read.
  [[nodiscard]] base::Result<size_t> ReadData(char* buf, size_t n);

 private:
  [[nodiscard]] base::Status readFull(char* buf, size_t n);
  [[nodiscard]] base::Status skip(int64_t n);
  [[nodiscard]] base::Result<std::string> readMeta(int64_t size);

  ByteSource& source_;
  int64_t remaining_ = 0;  // data bytes of the current entry not yet read
  int64_t padding_ = 0;    // padding after them, up to the next block
  bool ended_ = false;
};

}  // namespace tavrel::clientupdate
