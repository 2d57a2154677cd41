// manifest.cpp: the manifest file, the atomic JSON writer and the identity checkpoint.
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/json_events.hpp"
#include "pkg/watcher/scanner_impl.hpp"

namespace tavrel::watcher::detail {

namespace fs = std::filesystem;

namespace {

base::Status DecodeError(std::string_view key, std::string_view want) {
  return base::Fail(base::Sprintf("json: cannot unmarshal manifest member %q: want %s", key, want));
}

constexpr std::string_view kNotArray = "json: cannot unmarshal manifest: value is not an array";
constexpr std::string_view kNotObject = "json: cannot unmarshal manifest entry: value is not an object";

// Reads the manifest's elements from the parse events one at a time, as
// DecodeDiskList reads them from a decoded value: the last of repeated
// members counts, at the place of the first; null members are absent;
// unknown members (of any shape) are passed over; the first member of the
// wrong type, in document order, refuses the file.
class DiskListReader final : public base::json::EventHandler {
 public:
  explicit DiskListReader(const std::function<void(DiskEntry&&)>& each) : each_(each) {}

  bool null() override { return Scalar(Val{}); }
  bool boolean(bool v) override { return Scalar(Val{.kind = Val::kBool, .b = v}); }
  bool number_integer(number_integer_t v) override { return Scalar(Val{.kind = Val::kInt, .i = v}); }
  bool number_unsigned(number_unsigned_t v) override {
    return Scalar(Val{.kind = Val::kInt, .i = static_cast<int64_t>(v)});
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Val{.kind = Val::kOther}); }
  bool string(string_t& v) override { return Scalar(Val{.kind = Val::kString, .s = std::move(v)}); }
  bool binary(binary_t&) override { return Scalar(Val{.kind = Val::kOther}); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 2) slot_ = SlotOf(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The refusal of the file's content, if any (the grammar was checked first).
  base::Status Result() const { return status_; }

 private:
  struct Val {
    enum Kind { kNull, kBool, kInt, kString, kOther } kind = kNull;
    bool b = false;
    int64_t i = 0;
    std::string s;
  };
  static constexpr std::string_view kKeys[] = {"is_dir", "path", "mtime", "size", "md5", "identity"};
  static int SlotOf(std::string_view k) {
    for (int n = 0; n < 6; ++n) {
      if (kKeys[n] == k) return n;
    }
    return -1;
  }

  bool Fail(base::Status st) {
    status_ = std::move(st);
    return false;
  }
  // A value at the current depth: the whole document, an element or a member.
  bool Scalar(Val v) {
    if (depth_ == 0) return v.kind == Val::kNull ? true : Fail(base::Fail(std::string(kNotArray)));
    if (depth_ == 1) {
      if (v.kind != Val::kNull) return Fail(base::Fail(std::string(kNotObject)));
      each_(DiskEntry{});
      return true;
    }
    if (depth_ == 2) Member(std::move(v));
    return true;
  }
  void Member(Val v) {
    if (slot_ < 0) return;
    if (!seen_[slot_]) {
      seen_[slot_] = true;
      order_[count_++] = slot_;
    }
    vals_[slot_] = std::move(v);
  }
  bool Open(bool object) {
    if (depth_ == 0 && object) return Fail(base::Fail(std::string(kNotArray)));
    if (depth_ == 1) {
      if (!object) return Fail(base::Fail(std::string(kNotObject)));
      count_ = 0;
      for (int n = 0; n < 6; ++n) seen_[n] = false;
    }
    // A nested value of a member: only its presence and shape matter.
    if (depth_ == 2) Member(Val{.kind = Val::kOther});
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ != 1) return true;
    DiskEntry d;
    for (int n = 0; n < count_; ++n) {
      const int k = order_[n];
      Val& x = vals_[k];
      const std::string_view key = kKeys[k];
      if (x.kind == Val::kNull) continue;
      if (k == 0) {
        if (x.kind != Val::kBool) return Fail(DecodeError(key, "boolean"));
        d.IsDir = x.b;
      } else if (k == 1 || k == 4 || k == 5) {
        if (x.kind != Val::kString) return Fail(DecodeError(key, "string"));
        (k == 1 ? d.Path : k == 4 ? d.MD5 : d.Identity) = std::move(x.s);
      } else {
        if (x.kind != Val::kInt) return Fail(DecodeError(key, "integer"));
        (k == 2 ? d.Mtime : d.Size) = x.i;
      }
    }
    each_(std::move(d));
    return true;
  }

  const std::function<void(DiskEntry&&)>& each_;
  int depth_ = 0;
  int slot_ = -1;
  Val vals_[6];
  bool seen_[6] = {};
  int order_[6] = {};
  int count_ = 0;
  base::Status status_ = base::Ok();
};

// One element of the manifest: a folder has no size or digest, and absent
// texts and a zero size are left out.
base::json::Value EntryJSON(std::string_view path, bool is_dir, int64_t mtime, int64_t size, const std::string& md5,
                            const std::string& identity) {
  base::json::Value o = base::json::Value::object();
  if (is_dir) o["is_dir"] = true;
  o["path"] = path;
  o["mtime"] = mtime;
  if (!is_dir && size != 0) o["size"] = size;
  if (!is_dir && !md5.empty()) o["md5"] = md5;
  if (!identity.empty()) o["identity"] = identity;
  return o;
}

// One element at the list's depth, in the bytes the encoder gives EntryJSON's
// object inside the whole list (two blanks a level, ": " after a name),
// written directly: building and encoding a tree for each element was most
// of the cost of every manifest write, which holds an element per path.
void AppendEntry(std::string& out, bool first, std::string_view path, bool is_dir, int64_t mtime, int64_t size,
                 const std::string& md5, const std::string& identity) {
  if (!first) out += ',';
  out += "\n  {\n    ";
  if (is_dir) out += "\"is_dir\": true,\n    ";
  out += "\"path\": ";
  base::json::AppendString(out, path);
  out += ",\n    \"mtime\": ";
  out += std::to_string(mtime);
  if (!is_dir && size != 0) {
    out += ",\n    \"size\": ";
    out += std::to_string(size);
  }
  if (!is_dir && !md5.empty()) {
    out += ",\n    \"md5\": ";
    base::json::AppendString(out, md5);
  }
  if (!identity.empty()) {
    out += ",\n    \"identity\": ";
    base::json::AppendString(out, identity);
  }
  out += "\n  }";
}

}  // namespace

ManifestText::ManifestText() { bytes_ = "["; }

void ManifestText::Add(std::string_view path, const Meta& m) {
  AppendEntry(bytes_, count_++ == 0, path, m.IsDir, m.MtimeSec, m.Size, m.MD5.str(), m.Identity.str());
}

void ManifestText::Add(const DiskEntry& d) {
  AppendEntry(bytes_, count_++ == 0, d.Path, d.IsDir, d.Mtime, d.Size, d.MD5, d.Identity);
}

void ManifestText::AddWritten(std::string_view element) {
  if (count_++ != 0) bytes_ += ',';
  bytes_ += "\n  ";
  bytes_ += element;
}

std::string ManifestText::Finish() && {
  bytes_ += count_ == 0 ? "]\n" : "\n]\n";
  return std::move(bytes_);
}

ManifestSplice::ManifestSplice(std::string source) : source_(std::make_unique<std::string>(std::move(source))) {}

ManifestSplice ManifestSplice::Whole(std::string bytes) {
  ManifestSplice out;
  out.text_ = std::move(bytes);
  out.pieces_.push_back(Piece{.len = out.text_.size()});
  out.finished_ = true;
  return out;
}

void ManifestSplice::Text(std::string_view text) {
  if (!pieces_.empty() && !pieces_.back().from_source) {
    pieces_.back().len += text.size();
  } else {
    pieces_.push_back(Piece{.off = text_.size(), .len = text.size()});
  }
  text_ += text;
}

void ManifestSplice::Span(size_t off, size_t len) {
  pieces_.push_back(Piece{.from_source = true, .off = off, .len = len});
}

void ManifestSplice::Add(const DiskEntry& d) {
  if (count_ == 0) Text("[");
  std::string element;
  AppendEntry(element, count_++ == 0, d.Path, d.IsDir, d.Mtime, d.Size, d.MD5, d.Identity);
  Text(element);
}

void ManifestSplice::AddWritten(std::string_view element) {
  const size_t off = static_cast<size_t>(element.data() - source_->data());
  const std::string_view sep = count_++ == 0 ? "\n  " : ",\n  ";
  if (count_ == 1) Text("[");
  // The next element of the source after one kept: the separator the
  // source has between them is the one to write, so the span grows.
  if (!pieces_.empty() && pieces_.back().from_source) {
    Piece& last = pieces_.back();
    const size_t end = last.off + last.len;
    if (off == end + sep.size() && std::string_view(*source_).substr(end, sep.size()) == sep) {
      last.len += sep.size() + element.size();
      return;
    }
  }
  Text(sep);
  Span(off, element.size());
}

void ManifestSplice::Reset() {
  text_.clear();
  pieces_.clear();
  count_ = 0;
  finished_ = false;
}

std::vector<std::string_view> ManifestSplice::Finish() {
  if (!finished_) {
    Text(count_ == 0 ? "[]\n" : "\n]\n");
    finished_ = true;
  }
  std::vector<std::string_view> out;
  out.reserve(pieces_.size());
  for (const Piece& p : pieces_) {
    out.push_back((p.from_source ? std::string_view(*source_) : std::string_view(text_)).substr(p.off, p.len));
  }
  return out;
}

std::string ManifestBytes(const Index& idx) {
  ManifestText t;
  for (const auto& [rel, m] : idx) t.Add(rel, m);  // the index is in byte order
  return std::move(t).Finish();
}

namespace {

// The whole manifest through the JSON parser, as DecodeDiskList reads it.
base::Status DecodeParsed(std::string_view bytes, const std::function<void(DiskEntry&&)>& each) {
  base::json::DecodeOptions opts;
  opts.max_bytes = SIZE_MAX;
  opts.allow_trailing = true;
  DiskListReader r(each);
  const bool whole = TAVREL_TRY(base::json::DecodeEvents(bytes, opts, r));
  TAVREL_TRY(r.Result());
  if (!whole) return base::Fail("json: invalid input");
  return base::Ok();
}

// One element (its bytes from "{" to "}") through the JSON parser.
base::Result<DiskEntry> DecodeElement(std::string_view element) {
  std::string list;
  list.reserve(element.size() + 2);
  list += '[';
  list += element;
  list += ']';
  std::optional<DiskEntry> got;
  size_t count = 0;
  TAVREL_TRY(DecodeParsed(list, [&](DiskEntry&& d) {
    ++count;
    got = std::move(d);
  }));
  if (count != 1) return base::Fail("json: invalid input");
  return std::move(*got);
}

// Reads the manifest as ManifestText writes it, byte for byte, and nothing
// else: a cursor over the text that only moves on when what follows is the
// writer's next piece.
class WrittenReader {
 public:
  explicit WrittenReader(std::string_view bytes) : rest_(bytes) {}

  // Hands each element to each in order; false at the first byte the writer
  // would not have written there, or at an element the parser refuses.
  template <class Each>
  bool Read(Each&& each) {
    if (Take("[]\n")) return rest_.empty();
    if (!Take("[")) return false;
    for (bool first = true;; first = false) {
      if (!first && !Take(",")) break;
      WrittenElement w;
      if (!One(w)) return false;
      each(w);
    }
    return Take("\n]\n") && rest_.empty();
  }
  // The next element, with the separator before it.
  bool One(WrittenElement& w) {
    if (!Element(w)) return false;
    if (!w.plain) {
      base::Result<DiskEntry> d = DecodeElement(w.bytes);
      if (!d) return false;
      w.decoded = std::move(*d);
    }
    return true;
  }

 private:
  bool Take(std::string_view piece) {
    if (!rest_.starts_with(piece)) return false;
    rest_.remove_prefix(piece.size());
    return true;
  }
  // A text between quotes. plain stays true only for one the writer writes
  // as it is: no escape, no character it escapes, valid UTF-8.
  bool Text(std::string_view& out, bool& plain) {
    if (!Take("\"")) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    const size_t n = rest_.size();
    size_t i = 0;
    bool escaped = false, html = false, high = false;
    for (bool end = false; !end;) {
      while (i < n && kClass[p[i]] == kPlain) ++i;
      if (i >= n) return false;
      switch (kClass[p[i]]) {
        case kQuote: end = true; continue;
        case kControl:
          // A raw control character is no JSON; a raw line feed would also
          // break the element's layout.
          return false;
        case kBackslash:
          escaped = true;
          ++i;  // the escaped character, whatever it is
          break;
        case kHtml: html = true; break;
        default: high = true;
      }
      ++i;
    }
    out = rest_.substr(0, i);
    rest_.remove_prefix(i + 1);
    // U+2028 and U+2029 are written escaped.
    plain = plain && !escaped && !html &&
            (!high || (base::ValidUTF8(out) && out.find("\xe2\x80\xa8") == std::string_view::npos &&
                       out.find("\xe2\x80\xa9") == std::string_view::npos));
    return true;
  }
  enum ByteClass : uint8_t { kPlain, kQuote, kBackslash, kControl, kHtml, kHigh };
  static constexpr std::array<uint8_t, 256> kClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = c < 0x20 ? kControl : c >= 0x80 ? kHigh : kPlain;
    }
    t['"'] = kQuote;
    t['\\'] = kBackslash;
    t['<'] = t['>'] = t['&'] = kHtml;
    return t;
  }();
  // An integer as the writer prints it: no sign but a minus, no leading zero.
  bool Number(int64_t& out) {
    size_t n = rest_.starts_with('-') ? 1 : 0;
    const size_t digits = n;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    if (n == digits || (rest_[digits] == '0' && n > digits + 1) || rest_.substr(0, n) == "-0") return false;
    const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + n, out);
    if (ec != std::errc() || end != rest_.data() + n) return false;
    rest_.remove_prefix(n);
    return true;
  }
  // One element as AppendEntry writes it, with the separator before it taken.
  bool Element(WrittenElement& w) {
    if (!Take("\n  ")) return false;
    const char* start = rest_.data();
    if (!Take("{\n    ")) return false;
    w.is_dir = Take("\"is_dir\": true,\n    ");
    if (!Take("\"path\": ") || !Text(w.path, w.plain)) return false;
    if (!Take(",\n    \"mtime\": ") || !Number(w.mtime)) return false;
    if (!w.is_dir && Take(",\n    \"size\": ") && (!Number(w.size) || w.size == 0)) return false;
    if (!w.is_dir && Take(",\n    \"md5\": ") && (!Text(w.md5, w.plain) || w.md5.empty())) return false;
    if (Take(",\n    \"identity\": ") && (!Text(w.identity, w.plain) || w.identity.empty())) return false;
    if (!Take("\n  }")) return false;
    w.bytes = std::string_view(start, static_cast<size_t>(rest_.data() - start));
    return true;
  }

  std::string_view rest_;
};

}  // namespace

DiskEntry WrittenElement::Disk() const {
  if (!plain) return decoded;
  return DiskEntry{.IsDir = is_dir,
                   .Path = std::string(path),
                   .Mtime = mtime,
                   .Size = size,
                   .MD5 = std::string(md5),
                   .Identity = std::string(identity)};
}

bool ReadWrittenManifest(std::string_view bytes, const std::function<void(const WrittenElement&)>& each) {
  return WrittenReader(bytes).Read(each);
}

std::optional<WrittenElement> ReadWrittenElement(std::string_view from) {
  WrittenElement w;
  if (!WrittenReader(from).One(w)) return std::nullopt;
  return w;
}

std::optional<base::FileStamp> StampOfPath(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::StampOf(st);
}

base::Status DecodeDiskEntries(std::string_view bytes, const std::function<void(DiskEntry&&)>& each) {
  // Nearly every manifest is one this scanner wrote: read in that form it
  // needs none of the parser's work, which was most of the cost of each
  // publication's acknowledgement into a large tree. The form is checked
  // whole before any element is handed out; any other text is parsed.
  if (WrittenReader(bytes).Read([](const WrittenElement&) {})) {
    WrittenReader(bytes).Read([&](const WrittenElement& w) { each(w.Disk()); });
    return base::Ok();
  }
  return DecodeParsed(bytes, each);
}

std::vector<DiskEntry> ToDiskList(const Index& idx) {
  std::vector<DiskEntry> out;
  out.reserve(idx.size());
  for (const auto& [rel, m] : idx) {  // the index is in byte order
    DiskEntry d;
    d.IsDir = m.IsDir;
    d.Path = rel;
    d.Mtime = m.MtimeSec;
    if (!m.IsDir) {
      d.Size = m.Size;
      d.MD5 = m.MD5.str();
    }
    d.Identity = m.Identity.str();
    out.push_back(std::move(d));
  }
  return out;
}

base::json::Value DiskListJSON(const std::vector<DiskEntry>& list) {
  base::json::Value arr = base::json::Value::array();
  for (const DiskEntry& d : list) arr.push_back(EntryJSON(d.Path, d.IsDir, d.Mtime, d.Size, d.MD5, d.Identity));
  return arr;
}

base::Result<std::vector<DiskEntry>> DecodeDiskList(const base::json::Value& v) {
  if (v.is_null()) return std::vector<DiskEntry>{};
  if (!v.is_array()) return base::Fail("json: cannot unmarshal manifest: value is not an array");
  std::vector<DiskEntry> out;
  out.reserve(v.size());
  for (const base::json::Value& e : v) {
    DiskEntry d;
    if (e.is_null()) {
      out.push_back(d);
      continue;
    }
    if (!e.is_object()) return base::Fail("json: cannot unmarshal manifest entry: value is not an object");
    for (auto it = e.begin(); it != e.end(); ++it) {
      const std::string& k = it.key();
      const base::json::Value& x = it.value();
      if (x.is_null()) continue;
      if (k == "is_dir") {
        if (!x.is_boolean()) TAVREL_TRY(DecodeError(k, "boolean"));
        d.IsDir = x.get<bool>();
      } else if (k == "path" || k == "md5" || k == "identity") {
        if (!x.is_string()) TAVREL_TRY(DecodeError(k, "string"));
        (k == "path" ? d.Path : k == "md5" ? d.MD5 : d.Identity) = x.get<std::string>();
      } else if (k == "mtime" || k == "size") {
        if (!x.is_number_integer()) TAVREL_TRY(DecodeError(k, "integer"));
        (k == "mtime" ? d.Mtime : d.Size) = x.get<int64_t>();
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

Meta MetaOf(const DiskEntry& d) {
  Meta m;
  m.MtimeSec = d.Mtime;
  m.Size = d.Size;
  m.MD5 = d.MD5;
  m.IsDir = d.IsDir || (!d.Path.empty() && d.Path.back() == '/');
  m.Identity = d.Identity;
  return m;
}

base::Status AtomicWriteBytesInExistingDir(const fs::path& path, std::string_view bytes) {
  return AtomicWriteBytesInExistingDir(path, std::span<const std::string_view>(&bytes, 1));
}

base::AtomicWriteOptions StateWriteOptions() {
  base::AtomicWriteOptions opts = base::StateFileStyle(".tavrel-state-");
  opts.mode = 0644;
  opts.rename_separator = " ";
  return opts;
}

base::Status AtomicWriteBytesInExistingDir(const fs::path& path, std::span<const std::string_view> pieces) {
  return base::WriteFileAtomic(path, pieces, StateWriteOptions());
}

std::string EncodeStateJSON(const base::json::Value& v) {
  base::json::EncodeOptions eo;
  eo.indent = 2;
  eo.escape_html = true;
  eo.trailing_newline = true;
  return base::json::Encode(v, eo);
}

base::Status AtomicWriteJSONInExistingDir(const fs::path& path, const base::json::Value& v) {
  return AtomicWriteBytesInExistingDir(path, EncodeStateJSON(v));
}

base::Status AtomicWriteJSON(const fs::path& path, const base::json::Value& v) {
  TAVREL_TRY(base::MakeDirs(path.parent_path(), 0755));
  return AtomicWriteJSONInExistingDir(path, v);
}

base::Status ScannerImpl::WriteJSON(const fs::path& path, const base::json::Value& v) {
  return require_svn ? AtomicWriteJSONInExistingDir(path, v) : AtomicWriteJSON(path, v);
}

base::Status ScannerImpl::WriteManifest(const fs::path& path, std::string_view bytes, ManifestOrder order) {
  return WriteManifest(path, std::span<const std::string_view>(&bytes, 1), order);
}

base::Status ScannerImpl::WriteManifest(const fs::path& path, std::span<const std::string_view> pieces,
                                        ManifestOrder order) {
  release_due = true;
  if (!require_svn) TAVREL_TRY(base::MakeDirs(path.parent_path(), 0755));
  if (path != state_path) return AtomicWriteBytesInExistingDir(path, pieces);
  // A failed write may have left either file in place.
  manifest_written.reset();
  TAVREL_TRY(AtomicWriteBytesInExistingDir(path, pieces));
  if (order == ManifestOrder::kByPath) manifest_written = StampOfPath(path);
  return base::Ok();
}

void ScannerImpl::IndexEditedLocked() {
  ++index_edits;
  int64_t total = 0;
  for (const auto& [rel, m] : cur) {
    if (!m.IsDir && m.Size > 0) total += m.Size;
  }
  total_bytes = total;
  size_known = true;
}

base::Status ScannerImpl::LoadState(const fs::path& path) {
  std::lock_guard lock(mu);
  Index idx;
  {
    const std::string bytes = TAVREL_TRY(base::ReadFileLimited(path, kMaxManifestBytes));
    // The file is in byte order as written: each element goes at the end.
    TAVREL_TRY(DecodeDiskEntries(bytes, [&](DiskEntry&& d) {
      Meta m = MetaOf(d);
      idx.insert_or_assign(d.Path, std::move(m));
    }));
  }
  idx.Compact();
  cur = std::move(idx);
  IndexEditedLocked();
  return base::Ok();
}

base::Status ScannerImpl::SaveState(const fs::path& path) {
  TAVREL_TRY(SaveStateWritten(path));
  return base::Ok();
}

base::Result<bool> ScannerImpl::SaveStateWritten(const fs::path& path) {
  FenceLock fence(*this);
  if (!storm->CheckpointAllowed() || (publication_pending && publication_pending())) return false;
  if (!WorkingCopyAvailable()) return base::Fail("watcher: working copy metadata is missing");
  std::lock_guard lock(mu);
  const uint64_t reported = reported_events, accepted = accepted_events;
  auto written = [&](base::Status st) -> base::Result<bool> {
    TAVREL_TRY(std::move(st));
    if (path == state_path) {
      saved_reported = reported;
      saved_accepted = accepted;
      checkpointed = true;
    }
    return true;
  };
  bool pending = false;
  for (const auto& [rel, u] : unaccepted) pending = pending || u.last > accepted_events;
  if (!pending) return written(WriteManifest(path, ManifestBytes(cur)));
  // Changes the consumer has not saved yet keep their earlier entries, so the
  // next start reports them again: both maps are in byte order, merged as
  // they are written.
  ManifestText t;
  auto c = cur.begin();
  for (const auto& [rel, u] : unaccepted) {
    if (u.last <= accepted_events) continue;
    for (; c != cur.end() && c->first < rel; ++c) t.Add(c->first, c->second);
    if (c != cur.end() && c->first == rel) ++c;
    if (u.before) t.Add(rel, *u.before);
  }
  for (; c != cur.end(); ++c) t.Add(c->first, c->second);
  return written(WriteManifest(path, std::move(t).Finish()));
}

void ScannerImpl::CheckpointManifest() {
  if (state_path.empty() || mode != Mode::kActive) return;
  {
    std::lock_guard lock(mu);
    if (checkpointed && saved_reported == reported_events && saved_accepted == accepted_events) return;
    // The changes reported and not accepted yet are written at their
    // earlier entries, which the file holds already: written now, the file
    // would differ only by what the cycle learnt besides them. The consumer
    // takes the events at once, and a publication that follows them waits
    // for the fences' locks, which a rewrite of a large file holds for a
    // tenth of a second; so the save waits for the next cycle, which comes
    // after the acceptance, and that one saves whatever is pending then. A
    // save that failed is tried again at once.
    if (accepted_events < reported_events && !checkpoint_deferred && !checkpoint_failing) {
      checkpoint_deferred = true;
      return;
    }
    checkpoint_deferred = false;
  }
  // The manifest is the baseline a restart compares the tree with. A path
  // learnt from a scan (a file an update brought, a publication settled from
  // its journal after a kill) and missing from the file would be unknown
  // after a kill: its later removal would never be reported, leaving it
  // versioned and missing, which holds every update.
  base::Result<bool> st = SaveStateWritten(state_path);
  {
    std::lock_guard lock(mu);
    checkpoint_failing = !st;
  }
  if (!st) {
    NoteFault("manifest checkpoint not saved: " + st.error().Message());
    lg.Warnf("manifest checkpoint not saved: %v", st.error());
  }
}

base::Status ScannerImpl::CheckpointIdentities(const Index& walked) {
  if (!require_identity || state_path.empty()) return base::Ok();
  // The manifest is rewritten by atomic rename, so an unchanged inode, size
  // and change time mean unchanged bytes: then only the entries that lacked
  // an identity need looking at, and the file is read only when one of them
  // can gain one now.
  const std::optional<base::FileStamp> stamp = StampOfPath(state_path);
  if (stamp && checkpoint_cache && checkpoint_cache->stamp == *stamp) {
    bool any = false;
    for (const auto& [path, d] : checkpoint_cache->candidates) {
      auto it = walked.find(path);
      if (it == walked.end()) continue;
      const Meta& m = it->second;
      if (!m.IsDir && !m.Identity.empty() && m.MD5 == d.MD5 && m.Size == d.Size && m.MtimeSec == d.Mtime) {
        any = true;
        break;
      }
    }
    if (!any) return base::Ok();
  }
  checkpoint_cache.reset();
  // Read one element at a time, twice when an entry gains its identity: a
  // decoded copy of the whole list, made after every write of the file (each
  // publication's), would stay behind in the allocator.
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(state_path, kMaxManifestBytes));
  // The identity an entry without one gains from the walk, if any.
  auto gained = [&](const DiskEntry& d) -> const Meta* {
    if (!d.Identity.empty() || d.IsDir || d.MD5.empty()) return nullptr;
    auto it = walked.find(d.Path);
    if (it == walked.end()) return nullptr;
    const Meta& m = it->second;
    if (m.IsDir || m.Identity.empty() || m.MD5 != d.MD5 || m.Size != d.Size || m.MtimeSec != d.Mtime) return nullptr;
    return &m;
  };
  bool changed = false;
  CheckpointCache cache;
  TAVREL_TRY(DecodeDiskEntries(bytes, [&](DiskEntry&& d) {
    if (gained(d) != nullptr) {
      changed = true;
    } else if (d.Identity.empty() && !d.IsDir && !d.MD5.empty()) {
      std::string path = d.Path;
      cache.candidates.try_emplace(std::move(path), std::move(d));
    }
  }));
  if (changed) {
    ManifestText t;
    TAVREL_TRY(DecodeDiskEntries(bytes, [&](DiskEntry&& d) {
      if (const Meta* m = gained(d)) d.Identity = m->Identity.str();
      t.Add(d);
    }));
    TAVREL_TRY(WriteManifest(state_path, std::move(t).Finish(), ManifestOrder::kAsRead));
  }
  if (std::optional<base::FileStamp> now = StampOfPath(state_path)) {
    cache.stamp = *now;
    checkpoint_cache = std::move(cache);
  }
  return base::Ok();
}

}  // namespace tavrel::watcher::detail
