// fetch.cpp: the fetch road of one session. A fetch line is answered with
// the path of the whole file materialised for it; once the helper reports
// the transfer finished and the placeholder is fully hydrated, the file is
// adopted into the working copy and, unless fetched files stay local, the
// placeholder is turned back into an ordinary file.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorbridge/line_fields.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/split.hpp"
#include "pkg/client/budget.hpp"
#include "pkg/fetchspans/fetch_spans.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchorbridge {

namespace {

using detail::SignedOf;

constexpr size_t kMaxImagePath = 32768;
constexpr int kRevertAttempts = 60;
constexpr std::string_view kRevertDone = "0x00000000";
// The helper's answer for a file that is no cloud file (any more): nothing
// is left to revert.
constexpr std::string_view kNotACloudFile = "0x80070178";

// Programs whose reads are never a user opening a file: this product's own,
// and the desktop's indexers, thumbnailers and the generic workers that host
// them. Their fetches are background reads, so a crawl of a whole anchor
// never takes the process slots kept for what the user is waiting for.
constexpr auto kBackgroundPrograms = std::to_array<std::string_view>({
    "tavrel",
    "tavrel-ui",
    "tavrel-cfapi",
    "tavrel-gui",
    // indexers
    "tracker-miner-fs",
    "tracker-miner-fs-3",
    "tracker-extract",
    "tracker-extract-3",
    "localsearch-3",
    "localsearch-extractor-3",
    "baloo_file",
    "baloo_file_extractor",
    "recollindex",
    // thumbnailers and their hosts
    "tumblerd",
    "gdk-pixbuf-thumbnailer",
    "evince-thumbnailer",
    "papers-thumbnailer",
    "atril-thumbnailer",
    "xreader-thumbnailer",
    "totem-video-thumbnailer",
    "ffmpegthumbnailer",
    "gnome-epub-thumbnailer",
    "gnome-mobi-thumbnailer",
    "gsf-office-thumbnailer",
    "kioworker",
    "kioslave5",
});

constexpr char kLandingKey = 0;

std::string ReplaceBlanks(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

base::Context withLandingObserver(const base::Context& ctx, landingObserver observer) {
  return base::Context::WithValue(ctx, &kLandingKey, std::move(observer));
}

void noteLanding(const base::Context& ctx, const std::string& landing) {
  if (const landingObserver* observer = ctx.Value<landingObserver>(&kLandingKey); observer && *observer) {
    (*observer)(landing);
  }
}

bool parseAnchorFetch(std::string_view line, anchorFetch& out) {
  out = anchorFetch{};
  const auto f = base::SplitFields(line, '\t');
  if ((f.size() != 5 && f.size() != 6) || f[0] != "fetch") return false;
  out.id = std::string(f[1]);
  out.identity = std::string(f[4]);
  if (f.size() == 6) out.process = std::string(f[5]);
  const auto offset = SignedOf(f[2]);
  const auto length = SignedOf(f[3]);
  if (!offset || *offset < 0 || !length || *length < 0) return false;
  out.offset = *offset;
  out.length = *length;
  return !out.id.empty() && !out.identity.empty();
}

bool anchorDemandFetch(std::string_view process, const downloadguard::anchorApproval& approval) {
  if (approval.count > 0) return false;
  if (process.size() > kMaxImagePath ||
      process.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string_view::npos) {
    return false;
  }
  // The requester is the image path the kernel names for the process: an
  // absolute path, of which the last element is the program, whatever its
  // name ends with.
  if (process.empty() || process.front() != '/') return false;
  const std::string lowered = base::AsciiLower(process);
  const std::string_view name = std::string_view(lowered).substr(lowered.rfind('/') + 1);
  if (name.empty()) return false;
  return std::find(kBackgroundPrograms.begin(), kBackgroundPrograms.end(), name) == kBackgroundPrograms.end();
}

void anchorBridge::routeFetch(const base::Context& session, std::string_view line) {
  anchorFetch request;
  if (!parseAnchorFetch(line, request)) {
    answer(request.id, base::Fail("malformed fetch request"));
    return;
  }
  const base::Context traced = trace ? trace->Request(session, request) : session;
  if (guard) {
    if (base::Status allowed = guard->allow(request.process, request.identity); !allowed) {
      if (trace) trace->Event("request_refused", "guard", request.id);
      answer(request.id, base::Fail(allowed.error()));
      return;
    }
  }
  startWork([this, traced, request = std::move(request)] { handle(traced, request); });
}

downloadguard::anchorApproval anchorBridge::approvalOf(const anchorFetch& request) const {
  return guard ? guard->approval(request.process, request.identity) : downloadguard::anchorApproval{};
}

base::Result<materialized> SessionPort::Materialize(const base::Context&, const std::string&) {
  return base::Fail("materialization unavailable");
}

base::Result<materialized> SessionPort::MaterializePinned(const base::Context&, const std::string&, int64_t, int64_t) {
  return base::Fail("confirmed revision download unavailable");
}

base::Status SessionPort::Adopt(const base::Context&, const std::string&, int64_t) {
  return base::Fail("adoption unavailable");
}

void anchorBridge::handle(const base::Context& ctx, const anchorFetch& request) {
  const fetchspans::fetchSpanEnd span = fetchspans::fetchTraceSpan(ctx, "materialize");
  if (!port) {
    const base::Error err = base::Error::New("materialization unavailable");
    span(base::Fail(err));
    answer(request.id, base::Fail(err));
    return;
  }
  const downloadguard::anchorApproval approval = approvalOf(request);
  const bool demand = anchorDemandFetch(request.process, approval);
  if (trace) trace->Event("admission", demand ? "demand" : "background", request.id);
  // The helper may pass on the pieces of the file as its server read
  // writes them; the answer still comes only after the whole is proven.
  const base::Context run = withLandingObserver(
      demand ? client::WithDemandRead(ctx) : ctx, [this, id = request.id](const std::string& landing) {
        if (!std::filesystem::path(landing).is_absolute() || landing.find_first_of("\t\r\n") != std::string::npos) {
          return;
        }
        enqueue("staging\t" + id + "\t" + landing);
      });
  base::Result<materialized> got = base::Fail("confirmed revision download unavailable");
  if (approval.revision <= 0) {
    got = port->Materialize(run, request.identity);
  } else {
    got = port->MaterializePinned(run, request.identity, approval.revision, approval.bytes);
  }
  if (got && !std::filesystem::path(got->path).is_absolute()) {
    got = base::Fail(base::Errorf("materialized path %q is not absolute", got->path));
  }
  if (!got) {
    span(base::Fail(got.error()));
    answer(request.id, base::Fail(got.error()));
    if (trace) trace->Event("answer_queued", "not_a_windows_receipt", request.id);
    return;
  }
  span(base::Ok());
  std::optional<int64_t> size;
  struct stat st {};
  if (::lstat(got->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
  {
    std::lock_guard lock(fetchMu_);
    revisions_[request.id] = anchorFetched{request.identity, got->revision, size, 0};
  }
  if (base::Status held = runtime::HoldPoint(ctx, runtime::kHoldFetchAnswer); !held) {
    answer(request.id, base::Fail(held.error()));
    return;
  }
  answer(request.id, got->path);
  if (trace) trace->Event("answer_queued", "not_a_windows_receipt", request.id);
}

void anchorBridge::answer(const std::string& id, const base::Result<std::string>& path) {
  if (id.empty()) return;
  changes_.fetch_add(1, std::memory_order_acq_rel);
  if (path) {
    enqueue("ok\t" + id + "\t" + *path);
    return;
  }
  log.Warnf("explorer anchor fetch %s: %v", id, path.error());
  enqueue("err\t" + id + "\t" + ReplaceBlanks(path.error().Message()));
}

void anchorBridge::routeTransferred(const base::Context& session, std::string_view line) {
  const auto f = base::SplitFields(line, '\t');
  if (f.size() != 3) return;
  changes_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(fetchMu_);
    auto it = revisions_.find(std::string(f[1]));
    if (it == revisions_.end() || it->second.identity != f[2]) return;
  }
  // A "fetched" line says only that the helper sent the bytes: without a
  // way to prove the placeholder whole there is nothing to adopt on it.
  if (f[0] == "fetched" && !(port && port->Adopts())) return;
  startWork([this, session, id = std::string(f[1])] { hydrated(session, id); });
}

void anchorBridge::hydrated(const base::Context& ctx, const std::string& id) {
  anchorFetched rec;
  {
    std::lock_guard lock(fetchMu_);
    auto it = revisions_.find(id);
    if (it == revisions_.end()) return;
    if (!port || !port->Adopts()) {
      revisions_.erase(it);
      return;
    }
    if (auto a = adopting_.find(it->second.identity); a != adopting_.end()) {
      a->second = true;
      revisions_.erase(it);
      return;
    }
    rec = it->second;
    // Checked under the lock, after the claim a bulk download takes before
    // it asks for the bytes: that download then adopts this file itself.
    if (retainLocal && port->AdoptedElsewhere(rec.identity)) {
      revisions_.erase(it);
      return;
    }
    adopting_[rec.identity] = false;
  }
  // Ends this adoption: the record goes when nothing more will come of it,
  // and the identity's entry always, in one step, so that a transfer that
  // finishes right then starts an adoption of its own.
  auto finish = [&](bool forget) {
    std::lock_guard lock(fetchMu_);
    if (forget) revisions_.erase(id);
    adopting_.erase(rec.identity);
  };
  for (;;) {
    base::Result<bool> ready = port->ReadyToAdopt(ctx, rec.identity, rec.size);
    if (ready && *ready) break;
    if (!ready) log.Warnf("explorer anchor: checking hydration of %s: %v", rec.identity, ready.error());
    {
      std::lock_guard lock(fetchMu_);
      auto a = adopting_.find(rec.identity);
      if (ready && a != adopting_.end() && a->second) {
        a->second = false;
        continue;
      }
    }
    finish(true);
    return;
  }
  if (base::Status st = port->Adopt(ctx, rec.identity, rec.revision); !st) {
    log.Warnf("explorer anchor: adopting %s at r%d: %v", rec.identity, rec.revision, st.error());
    finish(true);
    return;
  }
  port->Received(rec.identity, rec.revision, rec.size);
  if (retainLocal) {
    finish(true);
    return;
  }
  sendRevert(id, rec.identity);
  finish(false);
}

void anchorBridge::sendRevert(const std::string& id, const std::string& identity) {
  const anchortree::ParsedAnchorIdentity parsed = anchortree::ParseAnchorRemoteIdentity(identity);
  if (!parsed.ok || parsed.path.empty()) return;
  changes_.fetch_add(1, std::memory_order_acq_rel);
  // The helper here names files with '/' as every path of this system.
  enqueue("revert\t" + id + "\t" + base::JoinPath(root, parsed.path));
}

void anchorBridge::reverted(const base::Context& ctx, const std::string& id, const std::string& result) {
  std::string identity;
  {
    std::lock_guard lock(fetchMu_);
    auto it = revisions_.find(id);
    if (it == revisions_.end()) return;
    if (result == kRevertDone || result == kNotACloudFile) {
      revisions_.erase(it);
      return;
    }
    if (++it->second.reverts >= kRevertAttempts) {
      log.Warnf("explorer anchor: %s stays a placeholder (%s)", it->second.identity, result);
      revisions_.erase(it);
      return;
    }
    identity = it->second.identity;
  }
  if (!ctx.Sleep(revertRetry)) return;
  sendRevert(id, identity);
}

}  // namespace tavrel::anchorbridge
