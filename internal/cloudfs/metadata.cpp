/*
 * Turns placeholder records and kept item attributes into text values of extended attributes and
 * back, and clears them from a folder tree. A read starts with one listing of the item's names
 * (ListOurs); GetListed then fetches only what that listing named, and MetaOf or ItemAttributesOf
 * checks the text. The two treat bad text differently: MetaOf sets corrupt and goes on, while
 * ItemAttributesOf fails. Writes go through SetAttr, and since the state attribute alone decides
 * whether an item reads as a placeholder, its place in the write order matters. ForgetTree walks
 * the folders and ForgetItem decides for each item, from what ReadMeta returns, whether its
 * attributes may go.
 */
#include "internal/cloudfs/metadata.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>

#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::cloudfs {

// Grows the new range by each span it overlaps or touches, then places it before the first span
// that starts beyond it, so spans_ stays sorted with a gap between neighbours. With 0-10 and 20-30
// held, Add(10, 20) leaves the single span 0-30. An empty or reversed range changes nothing.
void Ranges::Add(int64_t begin, int64_t end) {
  if (end <= begin) return;
  std::vector<std::pair<int64_t, int64_t>> out;
  out.reserve(spans_.size() + 1);
  bool placed = false;
  for (const auto& s : spans_) {
    // Strict on purpose of the merge: a span that ends exactly at begin falls through to the last
    // branch and is joined.
    if (s.second < begin) {
      out.push_back(s);
    } else if (s.first > end) {
      if (!placed) out.emplace_back(begin, end), placed = true;
      out.push_back(s);
    } else {
      begin = std::min(begin, s.first);
      end = std::max(end, s.second);
    }
  }
  if (!placed) out.emplace_back(begin, end);
  std::sort(out.begin(), out.end());
  spans_ = std::move(out);
}

// Clip(25) on 0-10,20-30 gives 0-10,20-25. Cutting the tail keeps the order and the gaps, so
// nothing needs sorting or merging again.
void Ranges::Clip(int64_t size) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (auto s : spans_) {
    if (s.first >= size) continue;
    s.second = std::min(s.second, size);
    out.push_back(s);
  }
  spans_ = std::move(out);
}

// One span must hold the whole range. That is enough because touching spans are joined on the way
// in, so a range spread over two spans has a hole between them. An empty range counts as covered.
bool Ranges::Covers(int64_t begin, int64_t end) const {
  if (end <= begin) return true;
  for (const auto& s : spans_) {
    if (s.first <= begin && s.second >= end) return true;
  }
  return false;
}

// Walks the spans with at as the first byte not yet accounted for. With 10-20 and 30-40 held,
// Gaps(0, 35) yields 0-10, moves at to 20, yields 20-30, and ends with at at 40, past end, so no
// tail is added.
std::vector<std::pair<int64_t, int64_t>> Ranges::Gaps(int64_t begin, int64_t end) const {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t at = begin;
  for (const auto& s : spans_) {
    if (at >= end) break;
    if (s.second <= at) continue;
    if (s.first >= end) break;
    if (s.first > at) out.emplace_back(at, s.first);
    at = std::max(at, s.second);
  }
  if (at < end) out.emplace_back(at, end);
  return out;
}

int64_t Ranges::Total() const {
  int64_t n = 0;
  for (const auto& s : spans_) n += s.second - s.first;
  return n;
}

std::string Ranges::Format() const {
  std::string out;
  for (const auto& s : spans_) {
    if (!out.empty()) out += ',';
    out += std::to_string(s.first) + "-" + std::to_string(s.second);
  }
  return out;
}

namespace {

// Accepts text only when all of it is one non-negative decimal number that fits. v may already be
// overwritten when this returns false, as with "12x".
bool ParseI64(std::string_view t, int64_t& v) {
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() && v >= 0;
}

}  // namespace

// Empty text parses to an empty set, matching what Format gives for no spans.
std::optional<Ranges> Ranges::Parse(std::string_view text) {
  Ranges r;
  int64_t last_end = -1;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // A trailing comma must be caught here, since the emptied text would end the loop and let
    // "0-5," pass.
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    int64_t b = 0, e = 0;
    if (!ParseI64(item.substr(0, dash), b) || !ParseI64(item.substr(dash + 1), e)) return std::nullopt;
    // Starting last_end at -1 lets the first span begin at 0. Touching spans such as "0-5,5-9" are
    // refused too, because merged spans would have been written as "0-9".
    if (e <= b || b <= last_end) return std::nullopt;
    r.spans_.emplace_back(b, e);
    last_end = e;
  }
  return r;
}

// These words are the stored format: MetaOf compares against the same literals, so both have to
// change together.
std::string_view StateName(State s) {
  switch (s) {
    case State::kFull: return "full";
    case State::kPartial: return "partial";
    case State::kEmpty: return "empty";
  }
  return "empty";
}

namespace {

// nullopt when the attribute is absent; an error for any other failure.
base::Result<std::optional<std::string>> GetAttr(const std::string& path, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = getxattr(path.c_str(), name, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return std::optional<std::string>(std::move(buf));
    }
    if (errno == ENODATA) return std::optional<std::string>();
    if (errno != ERANGE) return base::Fail(base::ErrnoError("getxattr", path, errno));
    ssize_t want = getxattr(path.c_str(), name, nullptr, 0);
    if (want < 0) return base::Fail(base::ErrnoError("getxattr", path, errno));
    // Caps a value at 16384 bytes before allocating for it. An identity between 4097 and 16384
    // bytes is still read here, and MetaOf then marks it corrupt.
    if (static_cast<size_t>(want) > kMaxIdentity * 4) return base::Fail(base::ErrnoError("getxattr", path, E2BIG));
    // The extra byte keeps the buffer non-empty: with size 0 getxattr returns the value's length
    // instead of the value. The loop then asks again, as the value may have grown in between.
    buf.assign(static_cast<size_t>(want) + 1, '\0');
  }
}

}  // namespace

namespace {

// The attributes of ours an item holds, from one listing of its names.
struct OursHeld {
  bool state = false, identity = false, mode = false, ranges = false, usn = false, in_sync = false, full = false;
  bool attributes = false, created = false, pin = false;
};

// Names with the prefix that are not in the table are passed over here, although HoldsOurs and
// ForgetItem count them as ours.
base::Result<OursHeld> ListOurs(const std::string& path) {
  OursHeld held;
  const std::vector<std::string> names = TAVREL_TRY(AttrNames(path));
  const std::pair<const char*, bool OursHeld::*> known[] = {
      {kAttrState, &OursHeld::state},      {kAttrIdentity, &OursHeld::identity},
      {kAttrMode, &OursHeld::mode},        {kAttrRanges, &OursHeld::ranges},
      {kAttrUsn, &OursHeld::usn},          {kAttrInSync, &OursHeld::in_sync},
      {kAttrAlwaysFull, &OursHeld::full},  {kAttrAttributes, &OursHeld::attributes},
      {kAttrCreation, &OursHeld::created}, {kAttrPin, &OursHeld::pin},
  };
  for (const std::string& name : names) {
    if (!name.starts_with(kAttrPrefix)) continue;
    for (const auto& [attr, member] : known) {
      if (name == attr) held.*member = true;
    }
  }
  return held;
}

// One attribute the listing named: one that went since reads as absent.
base::Result<std::optional<std::string>> GetListed(const std::string& path, const char* name, bool listed) {
  if (!listed) return std::optional<std::string>();
  return GetAttr(path, name);
}

// Bad text does not stop the read: corrupt is set and the remaining fields are still filled in.
// Only a failing system call returns an error.
base::Result<Meta> MetaOf(const std::string& path, const OursHeld& held) {
  Meta m;
  auto state = TAVREL_TRY(GetListed(path, kAttrState, held.state));
  // Read before the state is judged, so an ordinary item without a placeholder record still
  // reports its change number.
  auto usn = TAVREL_TRY(GetListed(path, kAttrUsn, held.usn));
  if (usn) {
    if (!ParseI64(*usn, m.usn)) m.corrupt = true;
  }
  if (!state) return m;
  m.placeholder = true;
  if (*state == "full") {
    m.state = State::kFull;
  } else if (*state == "partial") {
    m.state = State::kPartial;
  } else if (*state == "empty") {
    m.state = State::kEmpty;
  } else {
    // An unknown word reads as empty, the state that claims no local bytes, so ForgetItem keeps
    // such a record.
    m.corrupt = true;
    m.state = State::kEmpty;
  }
  auto identity = TAVREL_TRY(GetListed(path, kAttrIdentity, held.identity));
  if (identity) {
    if (identity->size() > kMaxIdentity) m.corrupt = true;
    m.identity = std::move(*identity);
  }
  auto mode = TAVREL_TRY(GetListed(path, kAttrMode, held.mode));
  if (mode) {
    unsigned v = 0;
    // The mode is stored in octal: "644" reads as 0644. Anything above 07777 would reach beyond
    // the permission, set-id and sticky bits.
    auto [p, ec] = std::from_chars(mode->data(), mode->data() + mode->size(), v, 8);
    if (ec != std::errc() || p != mode->data() + mode->size() || mode->empty() || v > 07777) {
      m.corrupt = true;
    } else {
      m.saved_mode = static_cast<mode_t>(v);
    }
  }
  auto ranges = TAVREL_TRY(GetListed(path, kAttrRanges, held.ranges));
  if (ranges) {
    auto parsed = Ranges::Parse(*ranges);
    if (!parsed) {
      m.corrupt = true;
    } else {
      m.local = std::move(*parsed);
    }
  }
  if (m.state == State::kPartial && !ranges) m.corrupt = true;
  // Without the saved mode the item's real permissions are unknown, as the backing mode of a file
  // that is not full is 000.
  if (m.state != State::kFull && !m.saved_mode) m.corrupt = true;
  auto in_sync = TAVREL_TRY(GetListed(path, kAttrInSync, held.in_sync));
  if (in_sync) {
    if (*in_sync == "1") {
      m.in_sync = true;
    } else if (*in_sync != "0") {
      m.corrupt = true;
    }
  }
  auto full = TAVREL_TRY(GetListed(path, kAttrAlwaysFull, held.full));
  // Unlike the in-sync flag, "0" is corrupt here: WriteMeta expresses false by removing the
  // attribute.
  if (full) {
    if (*full == "1") {
      m.always_full = true;
    } else {
      m.corrupt = true;
    }
  }
  return m;
}

base::Error Malformed(const std::string& path, const char* name) {
  return base::Wrap(base::ErrnoError("getxattr", path, EUCLEAN), name);
}

base::Result<ItemAttributes> ItemAttributesOf(const std::string& path, const OursHeld& held) {
  ItemAttributes item;
  if (auto word = TAVREL_TRY(GetListed(path, kAttrAttributes, held.attributes))) {
    int64_t v = 0;
    // Any bit outside 0x27 is refused rather than masked off: "39" (all four bits) passes, "8"
    // fails.
    if (!ParseI64(*word, v) || (v & ~int64_t{kKeptAttributes}) != 0)
      return base::Fail(Malformed(path, kAttrAttributes));
    item.attributes = static_cast<uint32_t>(v);
  }
  if (auto created = TAVREL_TRY(GetListed(path, kAttrCreation, held.created))) {
    int64_t v = 0;
    if (!ParseI64(*created, v) || v == 0) return base::Fail(Malformed(path, kAttrCreation));
    item.created = v;
  }
  if (auto pin = TAVREL_TRY(GetListed(path, kAttrPin, held.pin))) {
    int64_t v = 0;
    if (!ParseI64(*pin, v) || v > kPinInherit) return base::Fail(Malformed(path, kAttrPin));
    item.pin = static_cast<int>(v);
  }
  return item;
}

}  // namespace

base::Result<Meta> ReadMeta(const std::string& path) { return MetaOf(path, TAVREL_TRY(ListOurs(path))); }

base::Result<ItemAttributes> ReadItemAttributes(const std::string& path) {
  return ItemAttributesOf(path, TAVREL_TRY(ListOurs(path)));
}

base::Result<Record> ReadRecord(const std::string& path) {
  const OursHeld held = TAVREL_TRY(ListOurs(path));
  Record r;
  r.meta = TAVREL_TRY(MetaOf(path, held));
  // Stored without TAVREL_TRY so that a malformed kept attribute stays inside item and the
  // placeholder record is still returned.
  r.item = ItemAttributesOf(path, held);
  return r;
}

// An empty string and an empty optional differ: the first stores an attribute of zero length, the
// second removes it. Flags of 0 let setxattr create or replace.
base::Status SetAttr(const std::string& path, const char* name, const std::optional<std::string>& value) {
  if (value) {
    if (setxattr(path.c_str(), name, value->data(), value->size(), 0) != 0) {
      return base::Fail(base::ErrnoError("setxattr", path, errno));
    }
    return base::Ok();
  }
  if (removexattr(path.c_str(), name) != 0 && errno != ENODATA) {
    return base::Fail(base::ErrnoError("removexattr", path, errno));
  }
  return base::Ok();
}

base::Status WriteMeta(const std::string& path, const Meta& m) {
  if (!m.placeholder) {
    // The state goes first, so a stop halfway leaves an ordinary item whose leftovers MetaOf does
    // not read. The change number is not in the list and outlives the placeholder record.
    for (const char* name : {kAttrState, kAttrIdentity, kAttrMode, kAttrRanges, kAttrInSync, kAttrAlwaysFull}) {
      TAVREL_TRY(SetAttr(path, name, std::nullopt));
    }
    return base::Ok();
  }
  TAVREL_TRY(SetAttr(path, kAttrIdentity, m.identity));
  std::optional<std::string> mode;
  if (m.saved_mode) {
    char buf[16];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(*m.saved_mode), 8);
    (void)ec;
    mode = std::string(buf, p);
  }
  TAVREL_TRY(SetAttr(path, kAttrMode, mode));
  TAVREL_TRY(SetAttr(path, kAttrRanges,
                     m.state == State::kPartial ? std::optional<std::string>(m.local.Format()) : std::nullopt));
  TAVREL_TRY(SetAttr(path, kAttrInSync, std::string(m.in_sync ? "1" : "0")));
  TAVREL_TRY(SetAttr(path, kAttrAlwaysFull, m.always_full ? std::optional<std::string>("1") : std::nullopt));
  // A usn of 0 leaves a stamp already on the item as it is, rather than clearing it.
  if (m.usn > 0) TAVREL_TRY(SetAttr(path, kAttrUsn, std::to_string(m.usn)));
  TAVREL_TRY(SetAttr(path, kAttrState, std::string(StateName(m.state))));
  return base::Ok();
}

namespace {

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;  // 1970-01-01 as a file time

}  // namespace

// One second is 10,000,000 units, and nanoseconds below 100 are cut off: 1 s and 250 ns give
// 116444736010000002.
int64_t FileTimeFromUnix(int64_t sec, int64_t nsec) { return kFileTimeUnixEpoch + sec * 10000000 + nsec / 100; }

std::optional<struct timespec> UnixFromFileTime(int64_t file_time) {
  if (file_time <= 0) return std::nullopt;
  int64_t since = file_time - kFileTimeUnixEpoch;
  // Floor division keeps the nanoseconds positive for times before 1970.
  int64_t sec = since / 10000000, rest = since % 10000000;
  // One unit before 1970 gives since = -1, so sec 0 and rest -1 become sec -1 and rest 9999999,
  // which is 999999900 ns.
  if (rest < 0) {
    sec -= 1;
    rest += 10000000;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

// The three attributes are written one after another, so a failure leaves the earlier ones already
// changed.
base::Status WriteItemAttributes(const std::string& path, const ItemAttributes& item) {
  auto decimal = [](int64_t v, bool keep) {
    return keep ? std::optional<std::string>(std::to_string(v)) : std::nullopt;
  };
  TAVREL_TRY(SetAttr(path, kAttrAttributes, decimal(item.attributes & kKeptAttributes, item.attributes != 0)));
  TAVREL_TRY(SetAttr(path, kAttrCreation, decimal(item.created.value_or(0), item.created.has_value())));
  TAVREL_TRY(SetAttr(path, kAttrPin, decimal(item.pin, item.pin != kPinUnspecified)));
  return base::Ok();
}

// The path is good only while fd stays open. It also serves O_PATH descriptors, which the fd-based
// xattr calls refuse.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

base::Result<std::vector<std::string>> AttrNames(const std::string& path) {
  for (;;) {
    ssize_t need = listxattr(path.c_str(), nullptr, 0);
    if (need < 0) return base::Fail(base::ErrnoError("listxattr", path, errno));
    std::string all(static_cast<size_t>(need), '\0');
    // Skipped for an empty list, because a size of 0 would ask for the length again instead of the
    // names.
    ssize_t got = need == 0 ? 0 : listxattr(path.c_str(), all.data(), all.size());
    if (got < 0 && errno == ERANGE) continue;  // an attribute came meanwhile
    if (got < 0) return base::Fail(base::ErrnoError("listxattr", path, errno));
    all.resize(static_cast<size_t>(got));
    std::vector<std::string> names;
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      if (end > at) names.emplace_back(all, at, end - at);
      at = end + 1;
    }
    return names;
  }
}

namespace {

// listxattrat(2), which names an item by a folder's descriptor and a name;
// the C library here has no wrapper for it yet. Its number is the same on
// every architecture that takes new calls from the shared table.
constexpr long kListxattrat = 465;
// Shared by all threads and never reset. Relaxed order is enough because the flag guards no other
// data: a thread that sees it late just tries the call once more.
std::atomic<bool> g_no_listxattrat{false};

// The names of name's attributes in the folder dir into buf, as llistxattr
// answers them. Without the call (a kernel before 6.13) the name is reached
// through the folder's descriptor path, which costs a walk of /proc on
// every call.
ssize_t ListAttrsAt(int dir, const char* name, char* buf, size_t size) {
  if (!g_no_listxattrat.load(std::memory_order_relaxed)) {
    const long got = ::syscall(kListxattrat, dir, name, AT_SYMLINK_NOFOLLOW, buf, size);
    // A sandbox that does not know the call may refuse it as not permitted
    // rather than unknown.
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<ssize_t>(got);
    g_no_listxattrat.store(true, std::memory_order_relaxed);
  }
  // llistxattr leaves a link in the last component unfollowed, as AT_SYMLINK_NOFOLLOW does above,
  // while the descriptor path before it is still resolved.
  return llistxattr((FdPath(dir) + "/" + name).c_str(), buf, size);
}

}  // namespace

base::Result<bool> HoldsOurs(int dir, const char* name) {
  // Most items hold no attribute at all, so a small buffer answers them in
  // one call; only a longer list is asked for its size.
  std::string all(512, '\0');
  const auto failed = [&] { return base::Fail(base::ErrnoError("listxattr", FdPath(dir) + "/" + name, errno)); };
  for (;;) {
    ssize_t got = ListAttrsAt(dir, name, all.data(), all.size());
    if (got < 0 && errno == ERANGE) {
      ssize_t need = ListAttrsAt(dir, name, nullptr, 0);
      if (need < 0) return failed();
      all.assign(static_cast<size_t>(need) + 1, '\0');
      continue;  // an attribute may come meanwhile: asked again
    }
    if (got < 0 && errno == ENOTSUP) return false;
    if (got < 0) return failed();
    const std::string_view names(all.data(), static_cast<size_t>(got));
    for (size_t at = 0; at < names.size();) {
      size_t end = names.find('\0', at);
      if (end == std::string_view::npos) end = names.size();
      // The prefix alone decides, so an item with nothing but a change number or a pin state
      // answers true as well.
      if (names.substr(at, end - at).starts_with(kAttrPrefix)) return true;
      at = end + 1;
    }
    return false;
  }
}

namespace {

// Clears by prefix, so names that ListOurs does not know go too. It is all or nothing by state: a
// placeholder that is partial or empty keeps every attribute, its kept bits and pin included.
base::Status ForgetItem(const std::string& path) {
  auto names = AttrNames(path);
  // A file system without extended attributes holds none of ours.
  if (!names && base::ErrnoOf(names.error()) == ENOTSUP) return base::Ok();
  std::vector<std::string> ours;
  for (std::string& name : TAVREL_TRY(std::move(names))) {
    if (name.starts_with(kAttrPrefix)) ours.push_back(std::move(name));
  }
  if (ours.empty()) return base::Ok();
  const Meta m = TAVREL_TRY(ReadMeta(path));
  if (m.placeholder && m.state != State::kFull) return base::Ok();
  for (const std::string& name : ours) TAVREL_TRY(SetAttr(path, name.c_str(), std::nullopt));
  return base::Ok();
}

}  // namespace

base::Status ForgetTree(int dir) {
  struct stat st {};
  if (fstat(dir, &st) != 0) return base::Fail(base::ErrnoError("stat", FdPath(dir), errno));
  TAVREL_TRY(ForgetItem(FdPath(dir)));
  // Opens the folder afresh, so the listing has its own read position and the caller's descriptor
  // is neither moved nor closed.
  base::UniqueFd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return base::Fail(base::ErrnoError("open", FdPath(dir), errno));
  DIR* dp = fdopendir(listing.get());
  if (dp == nullptr) return base::Fail(base::ErrnoError("opendir", FdPath(dir), errno));
  // Once fdopendir succeeds the stream owns the descriptor and closedir closes it. Releasing any
  // earlier would leak it on failure, and not releasing would close it twice.
  listing.Release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closed(dp, closedir);
  // readdir returns null both at the end and on failure, so errno is cleared before each call,
  // also after a continue, and is tested once the loop is done.
  for (errno = 0; struct dirent* e = readdir(dp); errno = 0) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // O_PATH needs no read permission on the file, so placeholders of mode 000 can be reached, and
    // O_NOFOLLOW yields a link itself, which the type checks below then pass over.
    base::UniqueFd item(openat(dir, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item) {
      if (errno == ENOENT) continue;  // gone meanwhile: nothing of it is left
      return base::Fail(base::ErrnoError("open", std::string(name), errno));
    }
    struct stat ist {};
    if (fstat(item.get(), &ist) != 0) return base::Fail(base::ErrnoError("stat", std::string(name), errno));
    // Only files and folders carry user attributes; another file system
    // mounted below is not ours to change.
    if (ist.st_dev != st.st_dev) continue;
    if (S_ISDIR(ist.st_mode)) {
      // The O_PATH descriptor cannot list entries, so a folder is opened again for reading. The
      // descriptors of each level stay open until the folder below is finished.
      base::UniqueFd sub(openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return base::Fail(base::ErrnoError("open", std::string(name), errno));
      TAVREL_TRY(ForgetTree(sub.get()));
    } else if (S_ISREG(ist.st_mode)) {
      TAVREL_TRY(ForgetItem(FdPath(item.get())));
    }
  }
  if (errno != 0) return base::Fail(base::ErrnoError("readdir", FdPath(dir), errno));
  return base::Ok();
}

}  // namespace tavrel::cloudfs
