// vfmerge.cpp: adopting an anchor's local items that the repository already holds before they are published.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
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

namespace {

// One merge: the client's roles it uses, the local paths in the order
// they are adopted (parents first), their working-copy status and what the
// repository holds at the bound revision.
class anchorMerge {
 public:
  anchorMerge(const base::Context& ctx, const std::string& wc, client::Client* cli)
      : ctx_(ctx),
        wc_(wc),
        cli_(cli),
        lister_(client::Offering(cli, client::Operation::kHistory)),
        unscheduler_(client::Offering(cli, client::Operation::kUnschedulePlainAdds)),
        adopter_(client::Offering(cli, client::Operation::kAdoptPathDepth)),
        treeReader_(client::Offering(cli, client::Operation::kHistoryTree)),
        batchCheck_(client::Offering(cli, client::Operation::kCheckAdoptBatch)),
        batchAdopter_(client::Offering(cli, client::Operation::kAdoptPathsDepth)) {}

  bool Supported() const { return lister_ && unscheduler_ && adopter_; }
  bool ReadsWholeTree() const { return treeReader_ != nullptr; }

  // The path set: ordinary local items and every folder above them.
  base::Status CollectPaths(const std::vector<std::string>& candidates) {
    std::set<std::string> set;
    for (const std::string& rel : candidates) {
      if (!SafeIntentPath(rel)) return base::Fail("invalid virtual folder merge path");
      const std::string abs = internal::JoinRoot(wc_, rel);
      struct stat st;
      if (::lstat(abs.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return base::Fail(base::ErrnoError("lstat", abs, errno));
      }
      if (!S_ISDIR(st.st_mode) && !Ordinary(abs)) continue;
      for (std::string p = rel; p != "."; p = Parent(p)) set.insert(p);
    }
    sorted_.assign(set.begin(), set.end());
    std::stable_sort(sorted_.begin(), sorted_.end(), [](const std::string& a, const std::string& b) {
      const int da = Depth(a), db = Depth(b);
      return da != db ? da < db : a < b;
    });
    return base::Ok();
  }

  base::Status ReadStatus() {
    if (sorted_.empty()) return base::Ok();
    auto entries = svn::Status(cli_, ctx_, wc_, sorted_);
    if (!entries) return base::Fail(entries.error());
    for (const svn::StatusEntry& e : *entries) {
      std::string p = e.Path;
      std::replace(p.begin(), p.end(), '\\', '/');
      status_[p] = e.Item == "none" ? "" : e.Item;
    }
    return base::Ok();
  }

  bool AnythingToAdopt() const {
    return std::any_of(sorted_.begin(), sorted_.end(), [&](const std::string& p) { return Unadopted(statusOf(p)); });
  }

  // The repository's whole tree at revision, read once, when the client can.
  base::Status ReadRemoteTree(const std::string& url, int64_t revision) {
    revision_ = revision;
    url_ = url;
    if (!treeReader_) return base::Ok();
    std::string tmpl = (fs::temp_directory_path() / "tavrel-merge-plan-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Fail(base::ErrnoError("mkdtemp", tmpl, errno));
    TempTree plan{tmpl};
    const std::string file = (fs::path(plan.dir) / "tree.jsonl").string();
    if (auto r = treeReader_->HistoryListTree(ctx_, url_, revision_, file); !r) return base::Fail(r.error());
    TAVREL_TRY(client::EachHistoryTreeNode(file, [&](const client::HistoryTreeNode& n) -> base::Status {
      if (revision_ == 0) return base::Fail("revision-zero repository tree is not empty");
      if (!SafeIntentPath(n.Path)) return base::Fail("invalid virtual folder merge remote path");
      if (!remote_.emplace(n.Path, n.Kind).second) return base::Fail("duplicate virtual folder merge remote path");
      return base::Ok();
    }));
    for (const auto& [p, kind] : remote_) {
      if (p == ".") continue;
      auto it = remote_.find(Parent(p));
      if (it == remote_.end() || it->second != "dir") return base::Fail("incomplete virtual folder merge remote tree");
    }
    return base::Ok();
  }

  // Each local path the repository holds under a folder, with the depth its
  // adoption takes: a file whole, a folder alone.
  base::Status PlanAdoptions() {
    for (const std::string& rel : sorted_) {
      const std::string parent = Parent(rel);
      auto pk = remote_.find(parent);
      if (pk == remote_.end() || pk->second != "dir") continue;
      if (!treeReader_ && listed_.insert(parent).second) TAVREL_TRY(listChildren(parent));
      auto rk = remote_.find(rel);
      if (rk == remote_.end()) continue;
      const std::string s = statusOf(rel);
      if (s == "normal" || s == "modified") continue;
      if (!Unadopted(s)) return base::Fail(base::Sprintf("virtual folder merge refuses local status %q", s));
      const std::string abs = internal::JoinRoot(wc_, rel);
      struct stat st;
      if (::lstat(abs.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", abs, errno));
      if (rk->second == "file") {
        if (!S_ISREG(st.st_mode) || !Ordinary(abs)) {
          return base::Fail("virtual folder merge requires an ordinary local file");
        }
        adoptions_.push_back({rel, "infinity"});
      } else {
        if (!S_ISDIR(st.st_mode)) return base::Fail("virtual folder merge kind mismatch");
        adoptions_.push_back({rel, "empty"});
      }
    }
    return base::Ok();
  }

  // Local additions of what is adopted are unscheduled first, children
  // before their folders, so the adoption finds plain unversioned items.
  base::Status UnscheduleAdds() {
    if (adoptions_.empty()) return base::Ok();
    if (batchCheck_) TAVREL_TRY(batchCheck_->CheckAdoptBatch(ctx_));
    std::vector<std::string> added;
    for (auto it = sorted_.rbegin(); it != sorted_.rend(); ++it) {
      if (statusOf(*it) == "added") added.push_back(*it);
    }
    if (added.empty()) return base::Ok();
    return unscheduler_->UnschedulePlainAdds(ctx_, wc_, added);
  }

  // Adopts in groups of one depth, bounded in paths and bytes, or one path
  // at a time where the client has no batch.
  base::Status Adopt(const std::function<void(std::optional<ReconcileProgress>)>& progress) {
    const int total = static_cast<int>(adoptions_.size());
    progress(ReconcileProgress{"adopting", 0, total});
    size_t next = 0;
    while (next < adoptions_.size()) {
      TAVREL_TRY(ctx_.Err());
      std::vector<std::string> group = nextGroup(next);
      const std::string& depth = adoptions_[next].depth;
      if (batchAdopter_) {
        if (auto r = batchAdopter_->UpdateAdoptPathsDepth(ctx_, wc_, group, revision_, depth); !r) {
          return base::Fail(r.error());
        }
      } else {
        group.resize(1);
        if (auto r = adopter_->UpdateAdoptPathDepth(ctx_, wc_, group.front(), revision_, depth); !r) {
          return base::Fail(r.error());
        }
      }
      next += group.size();
      progress(ReconcileProgress{"adopting", static_cast<int>(next), total});
    }
    return base::Ok();
  }

 private:
  std::string statusOf(const std::string& p) const {
    auto it = status_.find(p);
    return it == status_.end() ? std::string() : it->second;
  }

  base::Status listChildren(const std::string& parent) {
    std::string url = url_;
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    if (parent != ".") url += "/" + EscapePath(parent);
    auto children = lister_->HistoryList(ctx_, url, revision_);
    if (!children) return base::Fail(children.error());
    for (const client::HistoryEntry& c : *children) {
      if (!SafeIntentPath(c.Name) || c.Name.find('/') != std::string::npos || (c.Kind != "dir" && c.Kind != "file")) {
        return base::Fail("invalid virtual folder merge remote child");
      }
      const std::string child = parent == "." ? c.Name : parent + "/" + c.Name;
      if (!remote_.emplace(child, c.Kind).second) return base::Fail("duplicate virtual folder merge remote child");
    }
    return base::Ok();
  }

  std::vector<std::string> nextGroup(size_t next) const {
    const std::string& depth = adoptions_[next].depth;
    std::vector<std::string> group{adoptions_[next].rel};
    size_t bytes = adoptions_[next].rel.size();
    for (size_t i = next + 1; i < adoptions_.size() && group.size() < kGroupPaths; ++i) {
      if (adoptions_[i].depth != depth || bytes + adoptions_[i].rel.size() >= kGroupBytes) break;
      bytes += adoptions_[i].rel.size();
      group.push_back(adoptions_[i].rel);
    }
    return group;
  }

  const base::Context& ctx_;
  const std::string& wc_;
  client::Client* cli_;
  client::Client* lister_;
  client::Client* unscheduler_;
  client::Client* adopter_;
  client::Client* treeReader_;
  client::Client* batchCheck_;
  client::Client* batchAdopter_;
  std::vector<std::string> sorted_;
  std::map<std::string, std::string> status_;
  std::string url_;
  int64_t revision_ = 0;
  std::map<std::string, std::string> remote_{{".", "dir"}};
  std::set<std::string> listed_;
  std::vector<adoption> adoptions_;
};

}  // namespace

base::Status Service::prepareAnchorMerge(const base::Context& ctx, const std::string& wc,
                                         const std::vector<std::string>& candidates) {
  if (!Anchor || candidates.empty()) return base::Ok();
  anchorMerge merge(ctx, wc, Cli.get());
  if (!merge.Supported()) return base::Fail("virtual folder merge requires bounded SVN adoption");
  TAVREL_TRY(merge.CollectPaths(candidates));
  TAVREL_TRY(merge.ReadStatus());
  if (!merge.AnythingToAdopt()) return base::Ok();

  auto progress = [&](std::optional<ReconcileProgress> p) {
    if (views()) views()->OnReconcileProgress(p);
  };
  progress(ReconcileProgress{"planning", 0, 0});
  base::ScopeExit clear([&] { progress(std::nullopt); });

  const int64_t revision = TAVREL_TRY(anchorMergeRevision());
  if (revision == 0 && !merge.ReadsWholeTree()) {
    return base::Fail("empty virtual folder baseline requires an explicit revision-zero tree read");
  }
  TAVREL_TRY(merge.ReadRemoteTree(RepoURL, revision));
  TAVREL_TRY(merge.PlanAdoptions());
  TAVREL_TRY(merge.UnscheduleAdds());
  return merge.Adopt(progress);
}

base::Result<int64_t> Service::anchorMergeRevision() const {
  if (!anchors()) return base::Fail("virtual folder merge has no bound remote revision");
  auto bound = anchors()->AnchorMergeRevision();
  if (!bound)
    return base::Fail(base::Errorf("virtual folder publication: bound remote baseline unavailable: %w", bound.error()));
  const int64_t revision = *bound;
  if (revision < 0) return base::Fail("invalid virtual folder merge revision");
  auto u = base::SplitURL(RepoURL);
  if (!u || u->scheme.empty() || (u->scheme != "file" && u->host.empty()) || u->has_query || u->has_fragment) {
    return base::Fail("invalid virtual folder merge repository URL");
  }
  return revision;
}

}  // namespace tavrel::commit
