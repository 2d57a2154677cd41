// vfmerge.cpp: adopting an anchor's local items that the repository already holds before they are published.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/url.hpp"
#include "pkg/client/history.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/client/remote_listing.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_internal.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;

namespace {

constexpr size_t kGroupPaths = 16;
constexpr size_t kGroupBytes = 12000;

struct adoption {
  std::string rel;
  std::string depth;
};

int Depth(const std::string& p) { return static_cast<int>(std::count(p.begin(), p.end(), '/')); }

std::string Parent(const std::string& rel) {
  const size_t at = rel.rfind('/');
  return at == std::string::npos ? std::string(".") : rel.substr(0, at);
}

bool Ordinary(const std::string& abs) {
  return winlayer::ReadPlaceholderState(abs) == winlayer::PlaceholderState::kNone;
}

bool Unadopted(const std::string& status) {
  return status.empty() || status == "none" || status == "added" || status == "unversioned";
}

// Percent-escapes what a URL path cannot carry as it is.
std::string EscapePath(const std::string& p) {
  static const std::string kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      out += base::Sprintf("%%%02X", static_cast<int64_t>(c));
    }
  }
  return out;
}

// Removes a temporary folder with all its content when it goes out of scope.
struct TempTree {
  std::string dir;
  ~TempTree() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

base::json::Value ToJSON(const ReconcileProgress& p) {
  base::json::Value v = base::json::Value::object();
  v["phase"] = p.phase;
  v["done"] = p.done;
  v["total"] = p.total;
  return v;
}

base::Status Service::prepareAnchorMerge(const base::Context& ctx, const std::string& wc,
                                         const std::vector<std::string>& candidates) {
  if (!Anchor || candidates.empty()) return base::Ok();
  client::Client* cli = Cli.get();
  auto* lister = client::Offering(cli, client::Operation::kHistory);
  auto* unscheduler = client::Offering(cli, client::Operation::kUnschedulePlainAdds);
  auto* adopter = client::Offering(cli, client::Operation::kAdoptPathDepth);
  if (!lister || !unscheduler || !adopter) return base::Fail("virtual folder merge requires bounded SVN adoption");
  auto* treeReader = client::Offering(cli, client::Operation::kHistoryTree);
  auto* batchCheck = client::Offering(cli, client::Operation::kCheckAdoptBatch);
  auto* batchAdopter = client::Offering(cli, client::Operation::kAdoptPathsDepth);

  // The path set: ordinary local items and every folder above them.
  std::set<std::string> set;
  for (const std::string& rel : candidates) {
    if (!SafeIntentPath(rel)) return base::Fail("invalid virtual folder merge path");
    const std::string abs = internal::JoinRoot(wc, rel);
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::ErrnoError("lstat", abs, errno));
    }
    if (!S_ISDIR(st.st_mode) && !Ordinary(abs)) continue;
    for (std::string p = rel; p != "."; p = Parent(p)) set.insert(p);
  }
  std::vector<std::string> sorted(set.begin(), set.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    const int da = Depth(a), db = Depth(b);
    return da != db ? da < db : a < b;
  });
  std::map<std::string, std::string> status;
  if (!sorted.empty()) {
    auto entries = svn::Status(cli, ctx, wc, sorted);
    if (!entries) return base::Fail(entries.error());
    for (const svn::StatusEntry& e : *entries) {
      std::string p = e.Path;
      std::replace(p.begin(), p.end(), '\\', '/');
      status[p] = e.Item == "none" ? "" : e.Item;
    }
  }
  auto statusOf = [&](const std::string& p) {
    auto it = status.find(p);
    return it == status.end() ? std::string() : it->second;
  };
  if (std::none_of(sorted.begin(), sorted.end(), [&](const std::string& p) { return Unadopted(statusOf(p)); })) {
    return base::Ok();
  }

  auto progress = [&](std::optional<ReconcileProgress> p) {
    if (views()) views()->OnReconcileProgress(p);
  };
  progress(ReconcileProgress{"planning", 0, 0});
  struct Clear {
    std::function<void()> fn;
    ~Clear() { fn(); }
  } clear{[&] { progress(std::nullopt); }};

  if (!anchors()) return base::Fail("virtual folder merge has no bound remote revision");
  auto bound = anchors()->AnchorMergeRevision();
  if (!bound)
    return base::Fail(base::Errorf("virtual folder publication: bound remote baseline unavailable: %w", bound.error()));
  const int64_t revision = *bound;
  if (revision < 0) return base::Fail("invalid virtual folder merge revision");
  {
    auto u = base::SplitURL(RepoURL);
    if (!u || u->scheme.empty() || (u->scheme != "file" && u->host.empty()) || u->has_query || u->has_fragment) {
      return base::Fail("invalid virtual folder merge repository URL");
    }
  }
  std::map<std::string, std::string> remote{{".", "dir"}};
  if (revision == 0 && !treeReader) {
    return base::Fail("empty virtual folder baseline requires an explicit revision-zero tree read");
  }
  TempTree plan;
  if (treeReader) {
    std::string tmpl = (fs::temp_directory_path() / "tavrel-merge-plan-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Fail(base::ErrnoError("mkdtemp", tmpl, errno));
    plan.dir = tmpl;
    const std::string file = (fs::path(plan.dir) / "tree.jsonl").string();
    if (auto r = treeReader->HistoryListTree(ctx, RepoURL, revision, file); !r) return base::Fail(r.error());
    TAVREL_TRY(client::EachHistoryTreeNode(file, [&](const client::HistoryTreeNode& n) -> base::Status {
      if (revision == 0) return base::Fail("revision-zero repository tree is not empty");
      if (!SafeIntentPath(n.Path)) return base::Fail("invalid virtual folder merge remote path");
      if (!remote.emplace(n.Path, n.Kind).second) return base::Fail("duplicate virtual folder merge remote path");
      return base::Ok();
    }));
    for (const auto& [p, kind] : remote) {
      if (p == ".") continue;
      auto it = remote.find(Parent(p));
      if (it == remote.end() || it->second != "dir") return base::Fail("incomplete virtual folder merge remote tree");
    }
  }

  std::set<std::string> listed;
  std::vector<adoption> adoptions;
  for (const std::string& rel : sorted) {
    const std::string parent = Parent(rel);
    auto pk = remote.find(parent);
    if (pk == remote.end() || pk->second != "dir") continue;
    if (!treeReader && listed.insert(parent).second) {
      std::string url = RepoURL;
      while (url.size() > 1 && url.back() == '/') url.pop_back();
      if (parent != ".") url += "/" + EscapePath(parent);
      auto children = lister->HistoryList(ctx, url, revision);
      if (!children) return base::Fail(children.error());
      for (const client::HistoryEntry& c : *children) {
        if (!SafeIntentPath(c.Name) || c.Name.find('/') != std::string::npos || (c.Kind != "dir" && c.Kind != "file")) {
          return base::Fail("invalid virtual folder merge remote child");
        }
        const std::string child = parent == "." ? c.Name : parent + "/" + c.Name;
        if (!remote.emplace(child, c.Kind).second) return base::Fail("duplicate virtual folder merge remote child");
      }
    }
    auto rk = remote.find(rel);
    if (rk == remote.end()) continue;
    const std::string s = statusOf(rel);
    if (s == "normal" || s == "modified") continue;
    if (!Unadopted(s)) return base::Fail(base::Sprintf("virtual folder merge refuses local status %q", s));
    const std::string abs = internal::JoinRoot(wc, rel);
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", abs, errno));
    if (rk->second == "file") {
      if (!S_ISREG(st.st_mode) || !Ordinary(abs)) {
        return base::Fail("virtual folder merge requires an ordinary local file");
      }
      adoptions.push_back({rel, "infinity"});
    } else {
      if (!S_ISDIR(st.st_mode)) return base::Fail("virtual folder merge kind mismatch");
      adoptions.push_back({rel, "empty"});
    }
  }

  if (!adoptions.empty()) {
    if (batchCheck) TAVREL_TRY(batchCheck->CheckAdoptBatch(ctx));
    std::vector<std::string> added;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
      if (statusOf(*it) == "added") added.push_back(*it);
    }
    if (!added.empty()) TAVREL_TRY(unscheduler->UnschedulePlainAdds(ctx, wc, added));
  }
  const int total = static_cast<int>(adoptions.size());
  progress(ReconcileProgress{"adopting", 0, total});
  size_t next = 0;
  while (next < adoptions.size()) {
    TAVREL_TRY(ctx.Err());
    const std::string& depth = adoptions[next].depth;
    std::vector<std::string> group{adoptions[next].rel};
    size_t bytes = adoptions[next].rel.size();
    for (size_t i = next + 1; i < adoptions.size() && group.size() < kGroupPaths; ++i) {
      if (adoptions[i].depth != depth || bytes + adoptions[i].rel.size() >= kGroupBytes) break;
      bytes += adoptions[i].rel.size();
      group.push_back(adoptions[i].rel);
    }
    if (batchAdopter) {
      if (auto r = batchAdopter->UpdateAdoptPathsDepth(ctx, wc, group, revision, depth); !r) {
        return base::Fail(r.error());
      }
    } else {
      group.resize(1);
      if (auto r = adopter->UpdateAdoptPathDepth(ctx, wc, group.front(), revision, depth); !r) {
        return base::Fail(r.error());
      }
    }
    next += group.size();
    progress(ReconcileProgress{"adopting", static_cast<int>(next), total});
  }
  return base::Ok();
}

}  // namespace tavrel::commit
