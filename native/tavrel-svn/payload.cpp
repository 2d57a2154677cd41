// payload.cpp: reading and splitting the binary standard-input payloads.
#include "native/tavrel-svn/payload.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <unordered_set>

#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/rules.hpp"

namespace tavrel::svnhelper {

svn_error_t* ReadPayload(int fd, PayloadKind kind, apr_pool_t* pool, char** data, size_t* size) {
  const bool targets = kind == PayloadKind::kTargets;
  // The byte beyond the limit is what tells an oversized payload from a full one.
  const size_t capacity = kMaxPayloadBytes + 1;
  // The buffer belongs to pool, and the caller's data and size are set only on success.
  char* buf = static_cast<char*>(apr_palloc(pool, capacity));
  size_t got = 0;
  // One read may return only part of the input, as a pipe does, so reading goes on until end of
  // input or a full buffer.
  while (got < capacity) {
    ssize_t n = read(fd, buf + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UsageError(targets ? "cannot read targets" : "cannot read manifest");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The zero test comes first because got - 1 would wrap around. The final NUL is what keeps
  // strlen inside the buffer in both parsers.
  if (got == 0 || got > kMaxPayloadBytes || buf[got - 1] != '\0')
    return UsageError(targets ? "empty, oversized or truncated targets" : "empty, oversized or truncated manifest");
  *data = buf;
  *size = got;
  return SVN_NO_ERROR;
}

svn_error_t* ParseCommitTargetPayload(const char* data, size_t size, std::vector<const char*>* out) {
  std::unordered_set<std::string_view> seen;
  for (size_t pos = 0; pos < size;) {
    const char* entry = data + pos;
    const size_t len = strlen(entry);
    // Counts what out already holds, so callers pass it empty. On an error, out keeps the targets
    // accepted before it.
    if (out->size() >= kMaxPayloadEntries) return UsageError("too many targets");
    const std::string_view text(entry, len);
    if (!IsStrictUtf8(text) || !IsRelativeDataPath(text)) return UsageError("invalid UTF-8 relative target");
    if (!seen.insert(text).second) return UsageError("duplicate target");
    // No copy is made: data must outlive out.
    out->push_back(entry);
    // Steps over the NUL: "a", NUL, "bc", NUL has size 5, and pos goes 0, 2, 5.
    pos += len + 1;
  }
  return SVN_NO_ERROR;
}

svn_error_t* ParseManifestPayload(const char* data, size_t size, std::vector<PathPair>* out) {
  std::unordered_set<std::string_view> locals;
  size_t entries = 0;
  const char* repos = nullptr;
  for (size_t pos = 0; pos < size;) {
    const char* entry = data + pos;
    const size_t len = strlen(entry);
    // Counts single paths, so 65,536 entries make at most 32,768 pairs.
    if (entries >= kMaxPayloadEntries) return UsageError("too many manifest entries");
    const std::string_view text(entry, len);
    if (!IsStrictUtf8(text)) return UsageError("manifest entry is not valid UTF-8");
    // Even entries are held in repos until the odd one after them completes the pair.
    if (entries % 2 == 0) {
      if (!IsRepositoryPath(text)) return UsageError("unsafe repository path in manifest");
      repos = entry;
    } else {
      if (!IsRelativeDataPath(text)) return UsageError("unsafe local path in manifest");
      // Only local paths must be unique; one repository path may feed several.
      if (!locals.insert(text).second) return UsageError("local path named twice in manifest");
      out->push_back(PathPair{repos, entry});
    }
    ++entries;
    pos += len + 1;
  }
  if (entries % 2 != 0) return UsageError("manifest must hold path pairs");
  return SVN_NO_ERROR;
}

}  // namespace tavrel::svnhelper
