// guard.cpp: counting, refusing and approving a connection's automatic
// downloads, and raising and deciding its consent requests.
#include "pkg/downloadguard/guard.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

#include "pkg/anchortree/identity.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/hex.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::downloadguard {

namespace {

namespace cv1 = contract::v1;

constexpr size_t kBlockIDBytes = 16;

// The length is given because the set begins with a NUL; built from the literal alone, the view
// would be empty and nothing would match.
bool HoldsControl(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n\t", 4)) != s.npos; }

// Cleaned and lower-cased; requests and approvals of one program meet under
// every spelling of its path.
std::string CleanKey(std::string_view path) { return base::ToLower(base::CleanPath(path)); }

// Expects a cleaned path. "/usr/bin/tool" gives "tool", while a lone "/" or a name without a slash
// is returned whole.
std::string_view FinalElement(std::string_view clean) {
  const size_t slash = clean.rfind('/');
  if (slash == clean.npos || clean.size() == 1) return clean;
  return clean.substr(slash + 1);
}

// One key for every identity form of the same file: the repository path
// that identity parsing yields, else the identity text itself.
std::string ExplicitKey(std::string_view program_key, std::string_view identity) {
  const anchortree::ParsedAnchorIdentity parsed = anchortree::ParseAnchorRemoteIdentity(identity);
  std::string key(program_key);
  key.push_back('\0');
  key += parsed.ok ? std::string_view(parsed.path) : identity;
  return key;
}

std::string RefusedText(std::string_view program_key) {
  return base::Sprintf("%s may not download from this anchor (too many files at once)", FinalElement(program_key));
}

// The size is checked before the cast to int that the library call needs. A failure gives an error
// and never the zero-filled buffer.
base::Result<std::string> OpenSSLRandom(size_t n) {
  std::string out(n, '\0');
  if (n > INT_MAX || RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail("secure random source failed");
  }
  return out;
}

}  // namespace

anchorGuard::anchorGuard(int limit, base::Clock::Duration window, talk::Logger log, guardOptions options)
    : limit_(limit),
      window_(window),
      log_(std::move(log)),
      clock_(options.clock ? std::move(options.clock) : base::Clock::Real()),
      random_(options.random ? std::move(options.random) : randomSource(OpenSSLRandom)),
      t_(std::make_shared<tables>()) {}

// Must be called without the mutex held, since a callback that asks for pending() takes that same
// mutex.
void anchorGuard::notify() const {
  if (changed) changed();
}

base::Status anchorGuard::allow(std::string_view requester, std::string_view identity) {
  return allow(requester, identity, clock_->Now());
}

// Decides one request in a fixed order: pinned approval, standing consent, earlier refusal, then
// the count of distinct files within the window. Going over the limit refuses the program from
// then on and may raise a consent request.
base::Status anchorGuard::allow(std::string_view requester, std::string_view identity, base::Clock::TimePoint now) {
  if (requester.size() > kMaxAnchorAskBytes || identity.size() > kMaxAnchorAskBytes || HoldsControl(requester) ||
      HoldsControl(identity)) {
    return base::Fail(std::string(kErrInvalidIdentity));
  }
  // Requests without a program name share one entry and thus one count. That entry is not an
  // absolute path, so it never raises a consent request.
  const std::string_view program = requester.empty() ? std::string_view("?") : requester;
  const std::string key = CleanKey(program);
  const std::string clean = base::CleanPath(program);
  size_t files = 0;
  bool raised = false;
  {
    std::lock_guard lock(t_->mu);
    // A pinned approval is tested first, so it works even for a refused program and its file is
    // not added to the count.
    if (auto a = t_->explicitApprovals.find(ExplicitKey(key, identity));
        a != t_->explicitApprovals.end() && a->second.count > 0) {
      return base::Ok();
    }
    // Consent must be tested before refusal, because decide leaves the refusal entry in place when
    // it allows a program.
    if (t_->allowed.contains(key)) return base::Ok();
    if (t_->refused.contains(key)) return base::Fail(RefusedText(key));
    auto it = t_->recent.find(key);
    if (it == t_->recent.end()) {
      // Bounds the table against endless new program names; programs already in it go on being
      // counted.
      if (t_->recent.size() >= kMaxAnchorPrograms) return base::Fail(std::string(kErrTooManyPrograms));
      it = t_->recent.emplace(key, std::vector<ask>{}).first;
    }
    std::vector<ask>& asks = it->second;
    // An ask exactly one window old has expired. Removing the same identity as well makes a repeat
    // count once, with its time renewed: with a limit of 3, asking for A, B, C and A again stays
    // at 3, and a fresh D makes 4 and is refused.
    std::erase_if(asks, [&](const ask& a) { return now - a.at >= window_ || a.identity == identity; });
    asks.push_back({std::string(identity), now});
    files = asks.size();
    // The clamp keeps a negative limit from turning into a huge unsigned number; zero or less
    // refuses the first file.
    if (files <= static_cast<size_t>(std::max(limit_, 0))) return base::Ok();

    t_->refused[key] = true;
    asks.clear();
    // Only a program with a real path can be named to the user; anything
    // else stays refused with nothing to consent to.
    if (base::IsAbsPath(key) && !HoldsControl(key)) {
      // If the random source fails, the refusal stands without a consent request, and no
      // notification is sent.
      if (base::Result<std::string> bytes = random_(kBlockIDBytes); bytes && bytes->size() == kBlockIDBytes) {
        // The name comes from the cleaned path and not from the key, so the user sees its original
        // letter case. The 16 random bytes become 32 hex digits.
        t_->blocks[key] = cv1::AnchorDownloadBlock{
            .ID = base::LowerHex(*bytes),
            .Program = std::string(FinalElement(clean)),
            .Files = static_cast<int64_t>(files),
        };
        raised = true;
      }
    }
  }
  // Logging and notifying happen after the mutex is released; the count was saved before the list
  // was cleared.
  log_.Warnf("explorer anchor: %s asked for %d files within %s; refusing further downloads for it", key, files,
             base::FormatDuration(window_));
  if (raised) notify();
  return base::Fail(RefusedText(key));
}

anchorApproval anchorGuard::approval(std::string_view process, std::string_view identity) const {
  const std::string key = ExplicitKey(CleanKey(process), identity);
  std::lock_guard lock(t_->mu);
  auto it = t_->explicitApprovals.find(key);
  return it == t_->explicitApprovals.end() ? anchorApproval{} : it->second;
}

// Counts overlapping downloads of one file by one program. A further call joins only with the same
// revision and size; while one is running, different values are refused. Two equal calls give a
// count of 2, and the approval ends when both releases have run.
base::Result<releaseFunc> anchorGuard::authorizePinned(std::string_view process, std::string_view identity,
                                                       int64_t revision, int64_t bytes) {
  std::string key = ExplicitKey(CleanKey(process), identity);
  {
    std::lock_guard lock(t_->mu);
    anchorApproval& a = t_->explicitApprovals[key];
    if (a.count > 0 && (a.revision != revision || a.bytes != bytes)) {
      return base::Fail(std::string(kErrConfirmedInProgress));
    }
    a = anchorApproval{.count = std::max<int64_t>(a.count, 0) + 1, .revision = revision, .bytes = bytes};
  }
  // The flag is shared by all copies of the release function, so calling it again, or calling a
  // copy, cannot take away another holder's count.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Holds the tables themselves and not the guard, so a release can still run after the guard is
  // gone.
  return releaseFunc([t = t_, key = std::move(key), once] {
    if (once->exchange(true)) return;
    std::lock_guard lock(t->mu);
    auto it = t->explicitApprovals.find(key);
    if (it == t->explicitApprovals.end()) return;
    if (it->second.count == 1) {
      t->explicitApprovals.erase(it);
    } else {
      it->second.count--;
    }
  });
}

std::vector<cv1::AnchorDownloadBlock> anchorGuard::pending() const {
  std::vector<cv1::AnchorDownloadBlock> out;
  {
    std::lock_guard lock(t_->mu);
    out.reserve(t_->blocks.size());
    for (const auto& [key, block] : t_->blocks) out.push_back(block);
  }
  // Sorting by identifier gives a steady order between calls; the identifiers are random, so it
  // says nothing about age.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

// Consent adds the program to the allowed table. A denial only removes the request: the program
// stays refused, and since allow stops at that entry, it is not asked about again.
base::Status anchorGuard::decide(std::string_view block_id, bool allow) {
  {
    std::lock_guard lock(t_->mu);
    auto it = std::find_if(t_->blocks.begin(), t_->blocks.end(), [&](const auto& entry) {
      return entry.second.ID == block_id && t_->refused.contains(entry.first);
    });
    // An unknown identifier and one already decided get the same error, so a second answer to one
    // request changes nothing.
    if (it == t_->blocks.end()) return base::Fail(std::string(kErrConsentExpired));
    if (allow) t_->allowed[it->first] = true;
    t_->blocks.erase(it);
  }
  notify();
  return base::Ok();
}

base::Result<releaseFunc> authorizePinned(anchorGuard* guard, std::string_view process, std::string_view identity,
                                          int64_t revision, int64_t bytes) {
  // Without a guard the download is refused, not let through uncounted.
  if (guard == nullptr) return base::Fail(std::string(kErrGuardUnavailable));
  return guard->authorizePinned(process, identity, revision, bytes);
}

}  // namespace tavrel::downloadguard
