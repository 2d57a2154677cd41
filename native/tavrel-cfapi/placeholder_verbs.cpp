#include "native/tavrel-cfapi/placeholder_verbs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>

#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "native/tavrel-cfapi/root_checks.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/runtime/kill_point.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cfapi {

namespace cf = winlayer::cloudfiles;

namespace {

constexpr size_t kPathLineUnits = 1024;    // a path line converts to at most 1023 units
constexpr size_t kListingNameUnits = 260;  // at most 259
constexpr size_t kListingIdentityUnits = 512;
constexpr size_t kBaseFolderUnits = 520;  // at most 519
constexpr size_t kItemRelativeUnits = 1024;
constexpr size_t kCreatedPathUnits = 780;  // at most 779
constexpr size_t kVerifyIdentityBytes = 2047;
// Readings of a downloaded file that programs keep opening before it is
// left for the next pass.
constexpr int kVerifyAttempts = 3;
constexpr HRESULT kCloudFileUnsuccessful = 0x80070185;

const char* Bool(bool b) { return b ? "true" : "false"; }

// Reads descriptor fd to its end and hands over each line: its bytes
// without the line feed (at most cap of them; longer ones are cut and
// marked) and whether a line feed ended it. False on a read error.
template <typename OnLine>
bool ReadLines(int fd, size_t cap, OnLine on_line) {
  std::string line;
  bool cut = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        if (!on_line(std::string_view(line), cut, true)) return true;
        line.clear();
        cut = false;
      } else if (line.size() < cap) {
        line.push_back(buf[i]);
      } else {
        cut = true;
      }
    }
  }
  if (!line.empty() || cut) on_line(std::string_view(line), cut, false);
  return true;
}

// strtoll's reading of a listing size: leading white space and a sign,
// then digits; anything after them is ignored, no digits read as 0.
int64_t ListingSize(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    int d = s[i] - '0';
    if (v > (INT64_MAX - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -v : v;
}

// The code of a refused listing line, or empty after adding its entry.
std::string ListingLine(std::string_view line, std::vector<ListingEntry>* out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return {};
  if (line.size() > kListingLineLimit) return "listing_line_too_long";
  if (out->size() >= kListingEntryLimit) return "listing_too_large";
  std::string_view fields[4];
  size_t count = 0;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    if (count == 4) return "listing_malformed";
    fields[count++] = line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (count != 4 || fields[0].empty() || fields[3].empty()) return "listing_malformed";
  int64_t size = ListingSize(fields[1]);
  if (size < 0) return "listing_malformed";
  std::string_view name = fields[3];
  if (!ConvertsWithin(name, kListingNameUnits)) return "listing_name_not_utf8";
  if (name == "." || name == ".." || name.find_first_of("\\/:*?\"<>|") != std::string_view::npos) {
    return "listing_name_refused";
  }
  if (!ConvertsWithin(fields[2], kListingIdentityUnits)) return "listing_identity_not_utf8";
  out->push_back(ListingEntry{fields[0][0] == 'd', size, std::string(fields[2]), std::string(name)});
  return {};
}

// Adds one path line (its line feed removed; ended tells whether it had
// one); false when the input is refused.
bool PathLine(std::string_view line, bool ended, size_t limit, std::vector<std::string>* out) {
  if (!ended) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || out->size() >= limit || !ConvertsWithin(line, kPathLineUnits)) return false;
  out->emplace_back(line);
  return true;
}

// The fields a single-file answer and a listing element share, in their order.
void AppendSyncFields(std::string& out, const PlaceholderState& s) {
  out += "\"placeholder\":";
  out += Bool(s.placeholder);
  out += ",\"partial\":";
  out += Bool(s.partial);
  out += ",\"in_sync\":";
  out += Bool(s.in_sync);
  out += ",\"local\":";
  out += Bool(s.local);
  out += ",\"usn\":\"" + std::to_string(s.usn) + "\"";
  out += ",\"size\":" + std::to_string(s.size);
}

std::string StateElement(const PlaceholderState& s) {
  std::string out = "{\"ok\":true,\"directory\":";
  out += Bool(s.directory);
  out += ',';
  AppendSyncFields(out, s);
  out += ",\"on_disk\":" + std::to_string(s.on_disk);
  out += ",\"modified\":" + std::to_string(s.modified);
  out += ",\"identity\":";
  AppendJsonString(out, s.identity);
  out += ",\"file_id\":";
  AppendJsonString(out, s.binding);
  out += '}';
  return out;
}

int Fail(std::string_view code, HRESULT hr, int exit_code = kExitFailed) {
  WriteAnswer(FailureDocument(code, hr));
  return exit_code;
}

// The item at full (already resolved) read through a fresh attributes open.
HRESULT StateAtFull(cf::Platform& platform, const std::string& root, const std::string& full, PlaceholderState* s) {
  base::UniqueFd fd;
  if (HRESULT hr = OpenAttributes(full, &fd); hr != cf::kS_OK) return hr;
  return ReadState(platform, fd.get(), root, s);
}

// The update-only form of writing one tree entry, for an entry that could
// not be created: an existing remote placeholder with this identity that
// holds no local data is brought to the entry's size; anything else is not
// this verb's to change (S_FALSE). The one-shot process serves no fetches,
// so no fetch of the item can be in flight inside it.
HRESULT RewriteExistingEntry(cf::Platform& platform, const std::string& root, const std::string& rel,
                             const ListingEntry& e) {
  if (e.identity.empty() || e.identity.size() > kVerifyIdentityBytes) return cf::kE_INVALIDARG;
  std::string full;
  if (HRESULT hr = Resolve(platform, root, rel, &full); hr != cf::kS_OK) return hr;
  base::UniqueFd fd;
  if (HRESULT hr = OpenAttributes(full, &fd); hr != cf::kS_OK) return hr;
  PlaceholderState s;
  if (HRESULT hr = ReadState(platform, fd.get(), root, &s); hr != cf::kS_OK) return hr;
  if (!s.placeholder || s.local || !s.in_sync || s.modified != 0 || s.directory != e.directory ||
      s.identity != e.identity) {
    return cf::kS_FALSE;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cf::HresultFromErrno(errno);
  if (st.st_nlink != 1 && !s.directory) return cf::kS_FALSE;
  if (s.directory || s.size == e.size) return cf::kS_OK;
  if (s.on_disk != 0) return cf::kS_FALSE;
  cf::PlaceholderUpdate update;
  update.identity = IdentityBytes(e.identity);
  update.size = e.size;
  update.flags = cf::kCfUpdateFlagVerifyInSync | cf::kCfUpdateFlagMarkInSync;
  update.usn = s.usn;
  return platform.UpdatePlaceholder(full, update);
}

// The platform's form of the listing's entries from at on.
std::vector<cf::PlaceholderCreateInfo> CreateInfos(const std::vector<ListingEntry>& entries, size_t at) {
  std::vector<cf::PlaceholderCreateInfo> out(entries.size() - at);
  for (size_t i = at; i < entries.size(); i++) {
    const ListingEntry& e = entries[i];
    cf::PlaceholderCreateInfo& c = out[i - at];
    c.relative_name = e.name;
    c.identity = IdentityBytes(e.identity);
    c.size = e.directory ? 0 : e.size;
    c.directory = e.directory;
    c.mode = e.directory ? 0755 : 0644;
    c.mark_in_sync = true;
  }
  return out;
}

// Made entries from which one listing of their folder comes before their
// opens: the filter answers a listing with what a lookup of each name would
// answer, many names to a request, so the opens after it are answered by the
// kernel's own entries instead of one lookup each through the filter. A
// listing reads every name of the folder, so a few new ones are opened alone.
constexpr size_t kListedFrom = 32;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

void ListFolder(const std::string& folder) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  // A folder that cannot be listed leaves the opens to report what is wrong.
  if (!dir) return;
  while (::readdir(dir.get()) != nullptr) {
  }
}

}  // namespace

bool ParseListing(std::string_view text, std::vector<ListingEntry>* out, std::string* code) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (std::string c = ListingLine(line, out); !c.empty()) {
      *code = std::move(c);
      return false;
    }
  }
  return true;
}

bool ParsePathLines(std::string_view text, size_t limit, std::vector<std::string>* out) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!PathLine(line, nl != std::string_view::npos, limit, out)) return false;
  }
  return true;
}

int RunFileState(const Invocation& inv, cf::Platform& platform) {
  PlaceholderState s;
  if (HRESULT hr = StateAtRelative(platform, inv.root, *inv.Option("--rel"), &s); hr != cf::kS_OK) {
    return Fail("file_state", hr);
  }
  std::string out = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,";
  AppendSyncFields(out, s);
  out += ",\"identity\":";
  AppendJsonString(out, s.identity);
  out += "}\n";
  WriteAnswer(out);
  return kExitOk;
}

namespace {

constexpr size_t kStatesAtOnce = 8;
// A chunk's items stay open until the platform has answered for them all:
// the chunks side by side hold 512 descriptors, well inside the usual
// limit of 1024, and each chunk is one request of the platform.
constexpr size_t kStatesPerChunk = 64;
static_assert(kStatesPerChunk <= cf::kItemReadingsPerRequest);

std::string FailedElement(HRESULT hr) { return "{\"ok\":false,\"hresult\":\"" + HexResult(hr) + "\"}"; }

// The elements of paths [begin, end): the root is checked once for them
// and the platform asked for their items together, each element what the
// single read of its path gives.
void ChunkElements(cf::Platform& platform, const std::string& root, const std::vector<std::string>& paths, size_t begin,
                   size_t end, bool tree, std::vector<std::string>& elements) {
  const HRESULT root_checked = SyncRootInfoByPath(platform, root);
  std::vector<base::UniqueFd> held;
  std::vector<int> fds;
  std::vector<size_t> at;
  for (size_t i = begin; i < end; i++) {
    // The root's own state is read through its own path.
    if (tree && paths[i] == ".") {
      PlaceholderState s;
      HRESULT hr = root_checked;
      if (hr == cf::kS_OK) hr = StateAtFull(platform, root, root, &s);
      elements[i] = hr == cf::kS_OK ? StateElement(s) : FailedElement(hr);
      continue;
    }
    std::string full;
    HRESULT hr = root_checked;
    if (hr == cf::kS_OK) hr = ResolveBelowCheckedRoot(root, paths[i], &full);
    base::UniqueFd fd;
    if (hr == cf::kS_OK) hr = OpenAttributes(full, &fd);
    if (hr != cf::kS_OK) {
      elements[i] = FailedElement(hr);
      continue;
    }
    fds.push_back(fd.get());
    held.push_back(std::move(fd));
    at.push_back(i);
  }
  std::vector<HRESULT> results;
  std::vector<PlaceholderState> states;
  ReadStates(platform, fds, root, &results, &states);
  for (size_t k = 0; k < at.size(); k++) {
    HRESULT hr = results[k];
    if (hr == cf::kS_OK && !tree && states[k].directory) hr = cf::kE_INVALIDARG;
    elements[at[k]] = hr == cf::kS_OK ? StateElement(states[k]) : FailedElement(hr);
  }
}

}  // namespace

int RunFileStates(const Invocation& inv, cf::Platform& platform, int in_fd, bool tree) {
  const size_t limit = tree ? kTreeStatesLimit : kFileStatesLimit;
  std::vector<std::string> paths;
  try {
    paths.reserve(limit);
  } catch (const std::bad_alloc&) {
    return Fail("file_states_memory", cf::kE_OUTOFMEMORY, kExitUsage);
  }
  bool refused = false;
  // A line that holds more bytes than 1023 units can take is refused
  // whatever its tail, so no more of it is kept.
  bool read = ReadLines(in_fd, kPathLineUnits * 4, [&](std::string_view line, bool cut, bool ended) {
    refused = cut || !PathLine(line, ended, limit, &paths);
    return !refused;
  });
  if (!read) return Fail("file_states_input", cf::kE_FAIL, kExitUsage);
  if (refused) return Fail("file_states_input", cf::kE_INVALIDARG, kExitUsage);

  // The paths go to the platform a chunk at a time, the chunks side by
  // side; the answer keeps the input's order.
  std::vector<std::string> elements(paths.size());
  const size_t chunk = kStatesPerChunk;
  runtime::ForEachSideBySide("cfapi.file-states", (paths.size() + chunk - 1) / chunk, kStatesAtOnce, [&](size_t c) {
    ChunkElements(platform, inv.root, paths, c * chunk, std::min(paths.size(), (c + 1) * chunk), tree, elements);
  });
  std::string out = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"states\":[";
  for (size_t i = 0; i < elements.size(); i++) {
    if (i) out += ',';
    out += elements[i];
  }
  out += "]}\n";
  WriteAnswer(out);
  return kExitOk;
}

namespace {

// Brings one file's bytes in; code names the step that failed.
HRESULT HydrateOne(cf::Platform& platform, const std::string& root, const std::string& rel, std::string_view* code) {
  std::string full;
  *code = "hydrate_path";
  if (HRESULT hr = Resolve(platform, root, rel, &full); hr != cf::kS_OK) return hr;
  base::UniqueFd fd;
  *code = "hydrate_open";
  if (HRESULT hr = OpenAttributes(full, &fd); hr != cf::kS_OK) return hr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cf::HresultFromErrno(errno);
  // The open asks for a file: a folder is refused as the system refuses it.
  if (S_ISDIR(st.st_mode)) return cf::kE_ACCESSDENIED;
  *code = "hydrate";
  PlaceholderState s;
  HRESULT hr = ReadState(platform, fd.get(), root, &s);
  if (hr == cf::kS_OK && s.directory) hr = cf::kE_INVALIDARG;
  if (hr == cf::kS_OK && s.partial) {
    hr = platform.HydratePlaceholder(full);
    if (hr == cf::kS_OK) hr = ReadState(platform, fd.get(), root, &s);
    if (hr == cf::kS_OK && s.directory) hr = cf::kE_INVALIDARG;
    if (hr == cf::kS_OK && s.partial) hr = kCloudFileUnsuccessful;
  }
  return hr;
}

// Hydrations waited for side by side: each is mostly a wait for the
// provider's fetch.
constexpr size_t kHydrationsAtOnce = 8;

// The paths on standard input (as file-states takes them), each hydrated;
// the answer holds one element a path, in the input's order.
int RunHydrateMany(const Invocation& inv, cf::Platform& platform, int in_fd) {
  std::vector<std::string> paths;
  bool refused = false;
  bool read = ReadLines(in_fd, kPathLineUnits * 4, [&](std::string_view line, bool cut, bool ended) {
    refused = cut || !PathLine(line, ended, kFileStatesLimit, &paths);
    return !refused;
  });
  if (!read) return Fail("hydrate_input", cf::kE_FAIL, kExitUsage);
  if (refused || paths.empty()) return Fail("hydrate_input", cf::kE_INVALIDARG, kExitUsage);
  std::vector<std::string> elements(paths.size());
  runtime::ForEachSideBySide("cfapi.hydrate", paths.size(), kHydrationsAtOnce, [&](size_t i) {
    std::string_view code;
    const HRESULT hr = HydrateOne(platform, inv.root, paths[i], &code);
    elements[i] = hr == cf::kS_OK
                      ? std::string("{\"ok\":true}")
                      : "{\"ok\":false,\"error\":\"" + std::string(code) + "\",\"hresult\":\"" + HexResult(hr) + "\"}";
  });
  std::string out = "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"hydrated\",\"states\":[";
  for (size_t i = 0; i < elements.size(); i++) {
    if (i) out += ',';
    out += elements[i];
  }
  out += "]}\n";
  WriteAnswer(out);
  return kExitOk;
}

}  // namespace

int RunHydrate(const Invocation& inv, cf::Platform& platform, int in_fd) {
  if (inv.Option("--rel") == nullptr) return RunHydrateMany(inv, platform, in_fd);
  std::string_view code;
  if (HRESULT hr = HydrateOne(platform, inv.root, *inv.Option("--rel"), &code); hr != cf::kS_OK) {
    return Fail(code, hr);
  }
  WriteAnswer(SuccessDocument("hydrated"));
  return kExitOk;
}

namespace {

HRESULT VerifyDownload(const Invocation& inv, cf::Platform& platform) {
  const std::string& rel = *inv.Option("--rel");
  const std::string& identity = *inv.Option("--identity");
  const std::string& file_id = *inv.Option("--file-id");
  const std::string& sha256 = *inv.Option("--sha256");
  const int64_t size = std::stoll(*inv.Option("--size"));  // checked with the options
  const int64_t usn = std::stoll(*inv.Option("--usn"));
  std::string full;
  if (HRESULT hr = Resolve(platform, inv.root, rel, &full); hr != cf::kS_OK) return hr;
  if (size < 0 || usn < 1 || file_id.empty() || !base::ValidUTF8(identity) || identity.size() > kVerifyIdentityBytes) {
    return cf::kE_INVALIDARG;
  }
  auto same = [&](const PlaceholderState& s, bool with_usn) {
    return s.placeholder && !s.local && !s.partial && s.size == size && s.on_disk >= size &&
           (!with_usn || s.usn == usn) && s.binding == file_id && s.identity == identity;
  };
  base::UniqueFd item;
  if (HRESULT hr = OpenAttributes(full, &item); hr != cf::kS_OK) return hr;
  PlaceholderState s;
  if (HRESULT hr = ReadState(platform, item.get(), inv.root, &s); hr != cf::kS_OK) return hr;
  if (s.directory) return cf::kE_INVALIDARG;
  if (!same(s, true)) return kErrorRetryResult;

  // The item's own bytes, never recalled, under an exclusive protected
  // open: a program that opens the file meanwhile is not refused but breaks
  // the handle, and the hashing starts again. A writer must open the file
  // first, so bytes hashed under a handle still unbroken are the file's. It
  // is not referenced while it hashes, so no program waits for that.
  for (int attempt = 0; attempt < kVerifyAttempts; attempt++) {
    std::unique_ptr<cf::ProtectedHandle> held;
    if (HRESULT hr = platform.OpenFileWithOplock(full, cf::kCfOpenFileFlagExclusive, &held); hr != cf::kS_OK) {
      return hr;
    }
    if (!cf::ReferenceProtectedHandle(held.get())) continue;
    held->Release();
    auto held_binding = cf::FileBinding(held->fd());
    if (!held_binding) return cf::kE_FAIL;
    if (HRESULT hr = ReadState(platform, item.get(), inv.root, &s); hr != cf::kS_OK) return hr;
    if (s.directory) return cf::kE_INVALIDARG;
    // The open by name must have found the item that was read.
    if (!same(s, true) || *held_binding != s.binding) return kErrorRetryResult;

    const HRESULT checked = ContentCheck(held->fd(), size, sha256);
    // Bytes that changed under the reading say nothing of the file.
    if (held->Broken()) continue;
    if (checked != cf::kS_OK) return checked;

    if (HRESULT hr = ReadState(platform, item.get(), inv.root, &s); hr != cf::kS_OK) return hr;
    if (s.directory) return cf::kE_INVALIDARG;
    if (!same(s, false)) return kErrorRetryResult;
    if (!held->Broken()) return cf::kS_OK;
  }
  // Opened again and again while it was read: in use for now.
  return kSharingViolationResult;
}

}  // namespace

int RunVerifyDownload(const Invocation& inv, cf::Platform& platform) {
  if (HRESULT hr = VerifyDownload(inv, platform); hr != cf::kS_OK) return Fail("download_integrity_unverified", hr);
  WriteAnswer(SuccessDocument("download_integrity_verified"));
  return kExitOk;
}

int RunPlaceholders(const Invocation& inv, cf::Platform& platform, int in_fd) {
  std::vector<ListingEntry> entries;
  try {
    entries.reserve(kListingEntryLimit);
  } catch (const std::bad_alloc&) {
    return Fail("out_of_memory", cf::kE_OUTOFMEMORY);
  }
  std::string code;
  bool read = ReadLines(in_fd, kListingLineLimit + 1, [&](std::string_view line, bool cut, bool) {
    code = cut ? "listing_line_too_long" : ListingLine(line, &entries);
    return code.empty();
  });
  if (!read) return Fail("listing_malformed", cf::kE_FAIL);
  if (!code.empty()) return Fail(code, cf::kE_INVALIDARG);

  const std::string* rel_opt = inv.Option("--rel");
  const std::string rel = rel_opt ? *rel_opt : std::string();
  std::string base = inv.root;
  if (!rel.empty()) {
    if (base != "/") base += '/';
    base += rel;
  }
  // Each part is within its own limit; joined they must still name a folder
  // the platform can take, and only that folder is ever written to.
  if (!FitsUnits(base, kBaseFolderUnits)) return Fail("create_placeholders", cf::kE_INVALIDARG);
  if (HRESULT hr = SyncRootInfoByPath(platform, inv.root); hr != cf::kS_OK) return Fail("create_placeholders", hr);
  if (!rel.empty()) {
    // The named folder itself, inside this root: not a link, and not a
    // folder that a link on the way leads to elsewhere.
    base::UniqueFd folder;
    if (HRESULT hr = OpenAttributes(base, &folder); hr != cf::kS_OK) return Fail("create_placeholders", hr);
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return Fail("create_placeholders", cf::HresultFromErrno(errno));
    if (!S_ISDIR(st.st_mode)) return Fail("create_placeholders", cf::HresultFromErrno(ENOTDIR));
    if (HRESULT hr = ItemOwnership(platform, folder.get(), inv.root); hr != cf::kS_OK) {
      return Fail("create_placeholders", hr);
    }
  }

  // The rest of the listing goes to the platform in one call that stops at
  // the first entry it cannot make; only that entry is written item by
  // item, and the next call goes on after it. A fresh folder is one call.
  for (size_t at = 0; at < entries.size();) {
    std::vector<cf::PlaceholderCreateInfo> batch = CreateInfos(entries, at);
    size_t tried = 0;
    HRESULT hr = platform.CreatePlaceholders(base, batch, cf::kCfCreateFlagStopOnError, &tried);
    runtime::KillPoint(runtime::kKillPlaceholdersBatchMade);
    const bool stopped = tried > 0 && batch[tried - 1].result != cf::kS_OK;
    // A call that failed on no item of its own (the service went, or the
    // batch's sync failed) leaves nothing known durable.
    if (hr != cf::kS_OK && !stopped && tried > 0) return Fail("create_placeholders", hr);
    const size_t made = stopped ? tried - 1 : tried;
    if (made >= kListedFrom) ListFolder(base);
    for (size_t i = at; i < at + made; i++) {
      std::string created = base + "/" + entries[i].name;
      if (!FitsUnits(created, kCreatedPathUnits)) return Fail("placeholder_unreadable", cf::kE_INVALIDARG);
      base::UniqueFd fd;
      if (HRESULT open = OpenAttributes(created, &fd); open != cf::kS_OK) return Fail("placeholder_unreadable", open);
    }
    at += made;
    if (at == entries.size()) break;
    // The entry the call could not make (or, after a call that answered
    // for none, the next one) is this verb's to rewrite when it is its own.
    const ListingEntry& e = entries[at];
    std::string item_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (!FitsUnits(item_rel, kItemRelativeUnits)) return Fail("create_placeholders", cf::kE_INVALIDARG);
    HRESULT written = RewriteExistingEntry(platform, inv.root, item_rel, e);
    if (written != cf::kS_OK) return Fail("create_placeholders", written);
    at++;
  }
  WriteAnswer(SuccessDocument("created " + std::to_string(entries.size())));
  return kExitOk;
}

}  // namespace tavrel::cfapi
