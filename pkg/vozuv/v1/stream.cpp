// stream.cpp: buffered reading, counted copies and local file regions.
#include "pkg/vozuv/v1/stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/system_error.hpp"

namespace tavrel::vozuv::v1 {

// Built on the first call, with the language's guarantee of a single initialization across
// threads; later calls return a reference to the same object.
const base::Error& ErrEOF() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error err = base::Error::New("unexpected EOF");
  return err;
}

// The floor of 16 keeps the buffer from being empty: with size 0, Fill would ask the source for no
// bytes and take the 0 it got for the end of the stream.
BufferedReader::BufferedReader(Reader& source, size_t size) : source_(source), buf_(std::max<size_t>(size, 16)) {}

base::Status BufferedReader::Fill() {
  // Drops whatever is buffered, so callers come here only when begin_ equals end_. Resetting
  // before the read leaves the buffer empty if the source fails.
  begin_ = end_ = 0;
  size_t n = TAVREL_TRY(source_.Read(std::span<char>(buf_.data(), buf_.size())));
  if (n == 0) return base::Fail(ErrEOF());
  end_ = n;
  return base::Ok();
}

base::Result<char> BufferedReader::ReadByte() {
  if (begin_ == end_) TAVREL_TRY(Fill());
  return buf_[begin_++];
}

base::Result<size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (begin_ == end_) {
    // A large read skips the buffer: window bytes are copied once.
    if (buf.size() >= buf_.size()) return source_.Read(buf);
    base::Status filled = Fill();
    if (!filled) {
      // Fill reports the end as ErrEOF, but a Reader answers 0 there, so it is turned back.
      if (base::Is(filled.error(), ErrEOF())) return size_t{0};
      return base::Fail(filled.error());
    }
  }
  size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

// Read may return less than asked, hence the loop. Asking for 3 with 2 left takes the 2, then
// meets the end with got at 2: ErrUnexpectedEOF. An empty buf succeeds without a read.
base::Status BufferedReader::ReadFull(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = TAVREL_TRY(Read(buf.subspan(got)));
    if (n == 0) return base::Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += n;
  }
  return base::Ok();
}

base::Result<size_t> StringReader::Read(std::span<char> buf) {
  // pos_ never passes text_.size(), so the subtraction cannot wrap; at the end it gives 0.
  size_t n = std::min(buf.size(), text_.size() - pos_);
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<size_t> FileReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset_);
    if (n >= 0) {
      offset_ += n;
      return static_cast<size_t>(n);
    }
    // An interrupted call moved nothing and offset_ is unchanged, so the retry asks for the same
    // region.
    if (errno != EINTR) return base::Fail(base::ErrnoError("read local file", errno));
  }
}

base::Status FileWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write local file", errno));
    }
    // pwrite may take only part of the bytes. offset_ and bytes advance together, so the next
    // round goes on at the first unwritten byte.
    offset_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

CopyOutcome CopyN(Writer& dst, Reader& src, int64_t n, size_t buffer_size) {
  CopyOutcome out;
  if (n <= 0) return out;
  std::vector<char> buf(
      static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(std::max<size_t>(buffer_size, 1)))));
  while (out.copied < n) {
    // Capped by what is still owed, so bytes after the n-th stay in src for its next reader.
    size_t want = static_cast<size_t>(std::min<int64_t>(n - out.copied, static_cast<int64_t>(buf.size())));
    base::Result<size_t> got = src.Read(std::span<char>(buf.data(), want));
    if (!got) {
      out.status = base::Fail(got.error());
      return out;
    }
    if (*got == 0) {
      out.status = base::Fail(ErrEOF());
      return out;
    }
    base::Status wrote = dst.Write(std::string_view(buf.data(), *got));
    if (!wrote) {
      out.status = wrote;
      return out;
    }
    // Counted only once the whole chunk is written; a chunk whose write fails adds nothing.
    out.copied += static_cast<int64_t>(*got);
  }
  return out;
}

}  // namespace tavrel::vozuv::v1
