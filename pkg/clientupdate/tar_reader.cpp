// tar_reader.cpp: see tar_reader.hpp.
#include "pkg/clientupdate/tar_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace tavrel::clientupdate {

namespace {

constexpr size_t kBlock = 512;
// An extended or long-name header larger than this is no bundle's.
constexpr int64_t kMaxMetaBytes = 1 << 20;
constexpr size_t kGzipChunk = 64 << 10;

base::Error Unexpected() { return base::Error::New("unexpected EOF"); }
base::Error InvalidHeader() { return base::Error::New("invalid tar header"); }

// The text of a field up to its first NUL.
std::string Field(const char* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return std::string(p, nul ? static_cast<const char*>(nul) - p : n);
}

// An octal number as tar writes it: leading blanks, digits, then only NULs
// and blanks. An empty field is 0. Base-256 numbers are for sizes and ids far
// beyond any bundle's and are refused.
std::optional<int64_t> Octal(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  int64_t v = 0;
  size_t digits = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) {
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | (p[i] - '0');
  }
  for (; i < n; ++i) {
    if (p[i] != '\0' && p[i] != ' ') return std::nullopt;
  }
  return v;
}

bool ZeroBlock(const std::array<char, kBlock>& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// The header's checksum, accepted as either the unsigned or the signed sum
// of its bytes with the checksum field counted as blanks (old writers used
// signed characters).
bool ChecksumMatches(const std::array<char, kBlock>& b) {
  const auto want = Octal(b.data() + 148, 8);
  if (!want) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

// The pax records that matter to a bundle: "path" and "size". A sparse map
// would change what the data means and is refused; every other record is an
// attribute the bundle does not use.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<int64_t> size;
};

base::Result<PaxRecords> ParsePax(std::string_view data) {
  PaxRecords out;
  while (!data.empty()) {
    // "<length> <key>=<value>\n", the length counting the whole record.
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 19) return base::Fail(InvalidHeader());
    int64_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return base::Fail(InvalidHeader());
      len = len * 10 + (data[i] - '0');
    }
    if (len <= static_cast<int64_t>(sp) + 1 || len > static_cast<int64_t>(data.size()) || data[len - 1] != '\n') {
      return base::Fail(InvalidHeader());
    }
    const std::string_view record = data.substr(sp + 1, static_cast<size_t>(len) - sp - 2);
    data.remove_prefix(static_cast<size_t>(len));
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::Fail(InvalidHeader());
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key.starts_with("GNU.sparse.")) return base::Fail(InvalidHeader());
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return base::Fail(InvalidHeader());
      out.path = std::string(value);
    } else if (key == "size") {
      if (value.empty() || value.size() > 18) return base::Fail(InvalidHeader());
      int64_t v = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return base::Fail(InvalidHeader());
        v = v * 10 + (c - '0');
      }
      out.size = v;
    }
  }
  return out;
}

}  // namespace

struct GzipSource::State {
  ByteSource& source;
  z_stream zs{};
  gz_header head{};
  std::array<Bytef, kGzipChunk> in{};
  bool member_end = false;
  bool source_end = false;
  // A failure met in the call that also produced the stream's last bytes;
  // answered to the next read, so that those bytes are not lost.
  std::optional<base::Error> pending;

  explicit State(ByteSource& s) : source(s) {}
  ~State() { inflateEnd(&zs); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void watchHeader() {
    head = gz_header{};
    inflateGetHeader(&zs, &head);
  }
};

GzipSource::GzipSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipSource::~GzipSource() = default;

base::Result<std::unique_ptr<GzipSource>> GzipSource::Open(ByteSource& source) {
  auto state = std::make_unique<State>(source);
  // 16 + 15: a gzip wrapper only (no zlib or raw stream), the full window.
  if (inflateInit2(&state->zs, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot start the decompressor");
  state->watchHeader();
  std::unique_ptr<GzipSource> out(new GzipSource(std::move(state)));
  // Inflating with no room for output still parses the header, so a stream
  // that is not gzip is refused here, as the opening of a gzip reader does.
  while (out->state_->head.done == 0) {
    if (out->state_->zs.avail_in == 0) {
      TAVREL_TRY(out->fill());
      if (out->state_->zs.avail_in == 0) return base::Fail(out->state_->source_end ? Unexpected() : InvalidHeader());
    }
    Bytef none = 0;
    out->state_->zs.next_out = &none;
    out->state_->zs.avail_out = 0;
    const int rc = inflate(&out->state_->zs, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR) return base::Fail("gzip: invalid header");
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return base::Fail("gzip: invalid header");
    if (rc == Z_STREAM_END) out->state_->member_end = true;
    if (rc == Z_BUF_ERROR && out->state_->zs.avail_in != 0) break;  // header parsed, output needed
  }
  return out;
}

base::Status GzipSource::fill() {
  State& s = *state_;
  if (s.source_end) return base::Ok();
  const size_t n = TAVREL_TRY(s.source.Read(reinterpret_cast<char*>(s.in.data()), s.in.size()));
  if (n == 0) s.source_end = true;
  s.zs.next_in = s.in.data();
  s.zs.avail_in = static_cast<uInt>(n);
  return base::Ok();
}

base::Result<size_t> GzipSource::Read(char* buf, size_t n) {
  State& s = *state_;
  if (n == 0) return size_t{0};
  if (s.pending) return base::Fail(*s.pending);
  for (;;) {
    if (s.member_end) {
      // Another member may follow; anything else after a member is refused
      // as a header, and the end of the input ends the stream.
      if (s.zs.avail_in == 0) TAVREL_TRY(fill());
      if (s.zs.avail_in == 0) return size_t{0};
      if (inflateReset(&s.zs) != Z_OK) return base::Fail("gzip: invalid header");
      s.watchHeader();
      s.member_end = false;
    }
    if (s.zs.avail_in == 0) {
      TAVREL_TRY(fill());
      if (s.zs.avail_in == 0) return base::Fail(Unexpected());
    }
    s.zs.next_out = reinterpret_cast<Bytef*>(buf);
    s.zs.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
    const int rc = inflate(&s.zs, Z_NO_FLUSH);
    const size_t produced = std::min<size_t>(n, UINT32_MAX) - s.zs.avail_out;
    if (rc == Z_STREAM_END) s.member_end = true;
    if (rc == Z_DATA_ERROR) {
      s.pending = base::Error::New(s.head.done == 0 ? std::string("gzip: invalid header")
                                                    : std::string("gzip: ") + (s.zs.msg ? s.zs.msg : "corrupt input"));
    } else if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      s.pending = base::Error::New(std::string("gzip: ") + (s.zs.msg ? s.zs.msg : "decompression failed"));
    }
    if (produced > 0) return produced;
    if (s.pending) return base::Fail(*s.pending);
  }
}

base::Status TarReader::readFull(char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t got = TAVREL_TRY(source_.Read(buf + done, n - done));
    if (got == 0) return base::Fail(Unexpected());
    done += got;
  }
  return base::Ok();
}

base::Status TarReader::skip(int64_t n) {
  std::array<char, 16 << 10> scratch{};
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, scratch.size()));
    TAVREL_TRY(readFull(scratch.data(), want));
    n -= static_cast<int64_t>(want);
  }
  return base::Ok();
}

base::Result<std::string> TarReader::readMeta(int64_t size) {
  if (size < 0 || size > kMaxMetaBytes) return base::Fail(InvalidHeader());
  std::string data(static_cast<size_t>(size), '\0');
  TAVREL_TRY(readFull(data.data(), data.size()));
  TAVREL_TRY(skip((static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock)));
  return data;
}

base::Result<std::optional<TarEntry>> TarReader::Next() {
  if (ended_) return std::optional<TarEntry>();
  TAVREL_TRY(skip(remaining_ + padding_));
  remaining_ = 0;
  padding_ = 0;
  std::optional<std::string> long_name;
  std::optional<PaxRecords> pax;
  for (;;) {
    std::array<char, kBlock> b{};
    TAVREL_TRY(readFull(b.data(), b.size()));
    if (ZeroBlock(b)) {
      // The end-of-archive marker is two zero blocks; what follows it is
      // not part of the archive and is not read.
      TAVREL_TRY(readFull(b.data(), b.size()));
      if (!ZeroBlock(b) || long_name || pax) return base::Fail(InvalidHeader());
      ended_ = true;
      return std::optional<TarEntry>();
    }
    if (!ChecksumMatches(b)) return base::Fail(InvalidHeader());
    const std::string_view magic(b.data() + 257, 8);
    const bool ustar = magic == std::string_view(
                                    "ustar\0"
                                    "00",
                                    8);
    const bool gnu = magic == std::string_view("ustar  \0", 8);
    if (!ustar && !gnu) return base::Fail(InvalidHeader());
    const auto size = Octal(b.data() + 124, 12);
    const auto mode = Octal(b.data() + 100, 8);
    if (!size || !mode) return base::Fail(InvalidHeader());
    const char type = b[156];
    if (type == 'x') {
      if (pax) return base::Fail(InvalidHeader());
      const std::string data = TAVREL_TRY(readMeta(*size));
      pax = TAVREL_TRY(ParsePax(data));
      continue;
    }
    if (type == 'L') {
      if (long_name) return base::Fail(InvalidHeader());
      long_name = Field(TAVREL_TRY(readMeta(*size)).data(), static_cast<size_t>(*size));
      continue;
    }
    TarEntry e;
    e.Type = type;
    e.Mode = static_cast<uint32_t>(*mode & 07777);
    e.Size = *size;
    e.Name = Field(b.data(), 100);
    if (ustar) {
      const std::string prefix = Field(b.data() + 345, 155);
      if (!prefix.empty()) e.Name = prefix + "/" + e.Name;
    }
    if (long_name) e.Name = *long_name;
    if (pax && pax->path) e.Name = *pax->path;
    if (pax && pax->size) e.Size = *pax->size;
    if (type == '5' && e.Size != 0) return base::Fail(InvalidHeader());
    // Entries of other types keep the data their header declares, so that
    // the caller's refusal names them rather than a desynchronised header.
    remaining_ = e.Size;
    padding_ = (static_cast<int64_t>(kBlock) - e.Size % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
    return std::optional<TarEntry>(std::move(e));
  }
}

base::Result<size_t> TarReader::ReadData(char* buf, size_t n) {
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  if (want == 0) return size_t{0};
  const size_t got = TAVREL_TRY(source_.Read(buf, want));
  if (got == 0) return base::Fail(Unexpected());
  remaining_ -= static_cast<int64_t>(got);
  return got;
}

}  // namespace tavrel::clientupdate
