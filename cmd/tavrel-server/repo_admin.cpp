/*
 * Changes a hosted repository's editing policy and deletes hosted repositories, keeping a list of
 * which clients lost which repository. Both changes run under the state's lock, resolve the
 * repository through the registry, and store their own record before anything that depends on it:
 * the registry before the views, the withdrawal list before the deletion effect. Because of that
 * order, either command can be repeated after a failure. The list is read back strictly, with
 * identifiers brought to one spelling so that later lookups can compare plain strings.
 */
#include "cmd/tavrel-server/repo_admin.hpp"

#include <algorithm>
#include <optional>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/lifecycle.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr std::string_view kWithdrawalsSchema = "tavrel-server.withdrawals/v1";
constexpr std::string_view kWithdrawalsFile = "withdrawals.json";
// 16 * 1,048,576 = 16,777,216 bytes, applied to both the file read and the JSON decoding.
constexpr size_t kMaxWithdrawalsBytes = 16 << 20;

fs::path WithdrawalsFile(const State& state) { return state.dir() / kWithdrawalsFile; }

// A hosted repository named by its identifier or its name, or null.
const RepositoryRecord* HostedRecord(const Registry& reg, std::string_view repo) {
  const RepositoryRecord* rec = nullptr;
  // The parsed identifier is formatted again before the lookup, so another accepted spelling of
  // the same UUID still matches. Text that parses but matches no identifier is then tried as a
  // name.
  if (auto id = base::Uuid::Parse(repo)) rec = reg.FindRepository(id->String());
  return rec ? rec : reg.FindRepositoryByName(repo);
}

base::Result<std::string> CanonicalID(std::string_view text, const std::string& what) {
  auto id = base::Uuid::Parse(text);
  if (!id) return base::Fail(base::Errorf("%s: %q is not a UUID", what, text));
  return id->String();
}

// Replaces the whole file, so all must hold the earlier entries too; the caller keeps the lock
// from reading them until this returns.
base::Status WriteWithdrawals(const State& state, const std::vector<Withdrawal>& all) {
  Value list = Value::array();
  for (const Withdrawal& w : all) {
    Value clients = Value::array();
    for (const std::string& c : w.Clients) clients.push_back(c);
    list.push_back(Value{{"repo_id", w.RepoID}, {"name", w.Name}, {"clients", std::move(clients)}});
  }
  Value doc = Value::object();
  doc["schema"] = kWithdrawalsSchema;
  doc["withdrawals"] = std::move(list);
  return base::WriteFileAtomic(WithdrawalsFile(state), base::json::Encode(doc, detail::kFileLayout), {.mode = 0600});
}

// Publishes the view of every client that may use repo.
base::Status PublishViewsOfUsers(const State& state, const Registry& reg, const RepositoryRecord& repo,
                                 base::WallTime now) {
  // Stops at the first view that fails, leaving the views already published in place.
  // PublishClientView gets the state and not reg, so a registry change must be written before this
  // runs.
  for (const ClientRecord& c : reg.Clients) {
    if (!reg.AccessOf(c, repo).empty()) TAVREL_TRY(PublishClientView(state, c.ClientID, now));
  }
  return base::Ok();
}

}  // namespace

base::Status SetEditingPolicy(const State& state, std::string_view repo, std::string_view policy, base::WallTime now) {
  auto lock = TAVREL_TRY(state.Lock());
  return ApplyEditingPolicy(state, repo, policy, now);
}

base::Status ApplyEditingPolicy(const State& state, std::string_view repo, std::string_view policy,
                                base::WallTime now) {
  // Stays empty for both "" and "none", so the registry has one form for no policy. The match is
  // exact: "Lock_Required" is refused, before the registry is read.
  std::string value;
  if (policy == kEditingPolicyLockRequired) {
    value = std::string(kEditingPolicyLockRequired);
  } else if (!policy.empty() && policy != kEditingPolicyNone) {
    return base::Fail(base::Errorf("editing policy %q is not lock_required or none", policy));
  }
  Registry reg = TAVREL_TRY(state.ReadRegistry());
  const RepositoryRecord* found = HostedRecord(reg, repo);
  if (!found) return base::Fail(base::Errorf("repository %q is not hosted here", repo));
  // HostedRecord returns a const record, so the one to modify is found again by RepoID. It is in
  // this same reg, hence no check against end().
  auto it = std::find_if(reg.Repositories.begin(), reg.Repositories.end(),
                         [&](const RepositoryRecord& r) { return r.RepoID == found->RepoID; });
  if (it->EditingPolicy != value) {
    it->EditingPolicy = value;
    TAVREL_TRY(state.WriteRegistry(reg));
  }
  // Also when the policy was set already: a view an earlier run could not
  // publish is published now. An unchanged view commits nothing.
  return PublishViewsOfUsers(state, reg, *it, now);
}

base::Status DeleteHostedRepository(const State& state, std::string_view repo, base::WallTime now) {
  auto lock = TAVREL_TRY(state.Lock());
  const Registry reg = TAVREL_TRY(state.ReadRegistry());
  std::vector<Withdrawal> all = TAVREL_TRY(ReadWithdrawals(state));
  const RepositoryRecord* rec = HostedRecord(reg, repo);
  // The registry is asked before the list, so a hosted repository that reuses a withdrawn one's
  // name is deleted rather than reported as already done.
  if (!rec) {
    const auto id = base::Uuid::Parse(repo);
    const bool withdrawn = std::any_of(all.begin(), all.end(), [&](const Withdrawal& w) {
      return (id && w.RepoID == id->String()) || w.Name == repo;
    });
    if (withdrawn) return base::Ok();
    return base::Fail(base::Errorf("repository %q is not hosted here", repo));
  }

  // Who is told "deleted": everyone who may use it now, and whoever an
  // interrupted earlier run found.
  auto it = std::find_if(all.begin(), all.end(), [&](const Withdrawal& w) { return w.RepoID == rec->RepoID; });
  if (it == all.end()) it = all.insert(all.end(), Withdrawal{.RepoID = rec->RepoID, .Name = rec->Name});
  // Matters for an entry left by an earlier run: the name follows the registry's current one.
  it->Name = rec->Name;
  for (const ClientRecord& c : reg.Clients) {
    // Access and grants are both checked because an owner has access without a grant. This must
    // happen while the registry still names the repository.
    if (!reg.AccessOf(c, *rec).empty() || c.FindGrant(rec->RepoID)) it->Clients.push_back(c.ClientID);
  }
  // std::unique drops only adjacent duplicates, so sorting comes first. An earlier list A, B
  // joined by B, C now becomes A, B, B, C and ends as A, B, C.
  std::sort(it->Clients.begin(), it->Clients.end());
  it->Clients.erase(std::unique(it->Clients.begin(), it->Clients.end()), it->Clients.end());
  // A failure here returns before the effect, so the repository stays hosted.
  TAVREL_TRY(WriteWithdrawals(state, all));

  return state.ApplyEffect({.Kind = "delete_repository",
                            .RepoID = rec->RepoID,
                            .RetainUntil = base::FormatRFC3339Nano(now + kDeletedRetention)},
                           now);
}

base::Result<std::vector<Withdrawal>> ReadWithdrawals(const State& state) {
  const fs::path file = WithdrawalsFile(state);
  auto bytes = base::ReadFileLimited(file, kMaxWithdrawalsBytes);
  if (!bytes) {
    // Only a missing file counts as empty. Any other error is returned, since a deletion writes
    // back what it read and would otherwise drop the earlier entries.
    if (base::IsNotExist(bytes.error())) return std::vector<Withdrawal>{};
    return base::Fail(bytes.error());
  }
  const std::string what = file.string();
  auto doc = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = kMaxWithdrawalsBytes}), what);
  base::json::ObjectReader r(doc, what);
  if (TAVREL_TRY(r.String("schema")) != kWithdrawalsSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", what));
  const Value* list = TAVREL_TRY(r.OptionalArray("withdrawals"));
  TAVREL_TRY(r.Finish(true));
  std::vector<Withdrawal> out;
  if (!list) return out;
  for (const Value& v : *list) {
    base::json::ObjectReader wr(v, what + " withdrawal");
    Withdrawal w;
    // One malformed identifier fails the whole read instead of being skipped, which also stops a
    // deletion before it rewrites the file.
    w.RepoID = TAVREL_TRY(CanonicalID(TAVREL_TRY(wr.String("repo_id")), what + " repo_id"));
    w.Name = TAVREL_TRY(wr.String("name"));
    const Value* clients = TAVREL_TRY(wr.OptionalArray("clients"));
    TAVREL_TRY(wr.Finish(true));
    if (clients) {
      for (const Value& c : *clients) {
        if (!c.is_string()) return base::Fail(base::Errorf("%s: clients must be strings", what));
        w.Clients.push_back(TAVREL_TRY(CanonicalID(c.get<std::string>(), what + " client")));
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Reads the file anew on each call and takes no lock. Identifiers are compared as exact strings,
// so both arguments must already be in canonical form. An unreadable list gives an error, not
// false.
base::Result<bool> WithdrawnFrom(const State& state, std::string_view client_id, std::string_view repo_id) {
  const std::vector<Withdrawal> all = TAVREL_TRY(ReadWithdrawals(state));
  return std::any_of(all.begin(), all.end(), [&](const Withdrawal& w) {
    return w.RepoID == repo_id && std::find(w.Clients.begin(), w.Clients.end(), client_id) != w.Clients.end();
  });
}

}  // namespace tavrel::server
