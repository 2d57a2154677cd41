/*
 * Keeps the server's durable state in one folder: a JSON registry of clients and repositories,
 * settings, a journal of answered requests, the host key and the svnserve rules derived from the
 * registry. Changes follow one path: take the lock, read the registry, edit the copy in memory,
 * write it back whole, and publish the views of the clients concerned. WriteRegistry also renews
 * the svnserve rules, so a change of access reaches both. Journal effects run through ApplyEffect,
 * whose steps accept work already done, so an interrupted effect can be applied again. The lock
 * must be held from the read to the write, or two processes could overwrite each other's changes.
 */
#include "cmd/tavrel-server/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <system_error>

#include "cmd/tavrel-server/client_view.hpp"
#include "cmd/tavrel-server/control.hpp"
#include "cmd/tavrel-server/lifecycle.hpp"
#include "cmd/tavrel-server/passport_tickets.hpp"
#include "cmd/tavrel-server/realm_tickets.hpp"
#include "cmd/tavrel-server/removal_tickets.hpp"
#include "cmd/tavrel-server/server_util.hpp"
#include "cmd/tavrel-server/share_model.hpp"
#include "cmd/tavrel-server/share_tickets.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::server {

namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The readers compare these names exactly, so a file whose schema differs in any way is refused
// instead of being read in part.
constexpr std::string_view kRegistrySchema = "tavrel-server.registry/v1";
constexpr std::string_view kJournalSchema = "tavrel-server.journal/v1";
constexpr std::string_view kSettingsSchema = "tavrel-server.settings/v1";
// 16 MiB, given both to the file read and to the JSON decoder.
constexpr size_t kRegistryCap = 16 << 20;
// A journal entry holds one result and its ticket, each a JSON text inside
// a JSON string, where escaping at most doubles it.
constexpr size_t kJournalCap = 2 * (control::v1::MaxResultBytes + control::v1::MaxShareTicketBytes) + (1 << 20);

// Only spaces separate the words here. A line with one word or two comes back whole after
// trimming, and an empty line gives an empty key, which FindClientByKey tests for.
std::string_view KeyPart(std::string_view line) {
  // "type base64[ comment]" -> "type base64"
  line = base::TrimSpace(line);
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return line;
  const size_t second = line.find(' ', first + 1);
  return second == std::string_view::npos ? line : line.substr(0, second);
}

// Optional fields that are absent become empty strings, matching EncodeRegistry, which leaves
// empty ones out. Realm grants are not part of this JSON; ReadRegistry adds them afterwards.
// Errors name the file, since it may have been edited by hand.
base::Result<Registry> DecodeRegistry(std::string_view bytes, const fs::path& file) {
  auto v = TAVREL_TRY_WRAP(base::json::Decode(bytes, {.max_bytes = kRegistryCap}), file.string());
  base::json::ObjectReader r(v, file.string());
  const std::string schema = TAVREL_TRY(r.String("schema"));
  if (schema != kRegistrySchema) return base::Fail(base::Errorf("%s: unsupported schema %q", file.string(), schema));
  Registry reg;
  reg.ServiceRevision = TAVREL_TRY(r.Int("service_revision"));
  if (const Value* clients = TAVREL_TRY(r.OptionalArray("clients"))) {
    for (const Value& c : *clients) {
      base::json::ObjectReader cr(c, file.string() + " client");
      ClientRecord rec;
      rec.ClientID = TAVREL_TRY(cr.String("client_id"));
      rec.PublicKey = TAVREL_TRY(cr.String("public_key"));
      rec.State = TAVREL_TRY(cr.String("state"));
      rec.RealmID = TAVREL_TRY(cr.OptionalString("realm_id")).value_or("");
      rec.Address = TAVREL_TRY(cr.OptionalString("address")).value_or("");
      if (const Value* grants = TAVREL_TRY(cr.OptionalArray("grants"))) {
        for (const Value& g : *grants) {
          base::json::ObjectReader gr(g, file.string() + " grant");
          RepositoryGrant grant;
          grant.RepoID = TAVREL_TRY(gr.String("repo_id"));
          grant.Access = TAVREL_TRY(gr.String("access"));
          TAVREL_TRY(gr.Finish(true));
          // AccessOf compares with exactly these two values, so any other text would silently
          // count as no access. Refusing it here makes a typing error visible.
          if (grant.Access != kAccessRead && grant.Access != kAccessReadWrite)
            return base::Fail(base::Errorf("%s: grant access %q is invalid", file.string(), grant.Access));
          rec.Grants.push_back(std::move(grant));
        }
      }
      TAVREL_TRY(cr.Finish(true));
      reg.Clients.push_back(std::move(rec));
    }
  }
  if (const Value* repos = TAVREL_TRY(r.OptionalArray("repositories"))) {
    for (const Value& c : *repos) {
      base::json::ObjectReader rr(c, file.string() + " repository");
      RepositoryRecord rec;
      rec.RepoID = TAVREL_TRY(rr.String("repo_id"));
      rec.Name = TAVREL_TRY(rr.String("name"));
      rec.Owner = TAVREL_TRY(rr.OptionalString("owner_client_id")).value_or("");
      rec.EditingPolicy = TAVREL_TRY(rr.OptionalString("editing_policy")).value_or("");
      rec.Purpose = TAVREL_TRY(rr.OptionalString("purpose")).value_or("");
      rec.ParentRepoID = TAVREL_TRY(rr.OptionalString("parent_repo_id")).value_or("");
      TAVREL_TRY(rr.Finish(true));
      // Every client view names the policy, and a view refuses any other.
      if (!rec.EditingPolicy.empty() && rec.EditingPolicy != "lock_required")
        return base::Fail(base::Errorf("%s: editing policy %q is invalid", file.string(), rec.EditingPolicy));
      // A registry edited by hand must not lead a removal out of the root.
      TAVREL_TRY_WRAP(ValidateRepositoryName(rec.Name), file.string());
      reg.Repositories.push_back(std::move(rec));
    }
  }
  TAVREL_TRY(r.Finish(true));
  return reg;
}

// The counterpart of DecodeRegistry. Realms is left out on purpose of the format: what a caller
// changes there is not stored by writing the registry.
std::string EncodeRegistry(const Registry& reg) {
  Value v = Value::object();
  v["schema"] = kRegistrySchema;
  v["service_revision"] = reg.ServiceRevision;
  v["clients"] = Value::array();
  for (const auto& c : reg.Clients) {
    Value e = Value::object();
    e["client_id"] = c.ClientID;
    e["public_key"] = c.PublicKey;
    e["state"] = c.State;
    if (!c.RealmID.empty()) e["realm_id"] = c.RealmID;
    if (!c.Address.empty()) e["address"] = c.Address;
    // No grants means no "grants" member at all, which the decoder reads back as an empty list.
    if (!c.Grants.empty()) {
      Value grants = Value::array();
      for (const auto& g : c.Grants) grants.push_back(Value{{"repo_id", g.RepoID}, {"access", g.Access}});
      e["grants"] = std::move(grants);
    }
    v["clients"].push_back(std::move(e));
  }
  v["repositories"] = Value::array();
  for (const auto& r : reg.Repositories) {
    Value e = Value::object();
    e["repo_id"] = r.RepoID;
    e["name"] = r.Name;
    if (!r.Owner.empty()) e["owner_client_id"] = r.Owner;
    if (!r.EditingPolicy.empty()) e["editing_policy"] = r.EditingPolicy;
    if (!r.Purpose.empty()) e["purpose"] = r.Purpose;
    if (!r.ParentRepoID.empty()) e["parent_repo_id"] = r.ParentRepoID;
    v["repositories"].push_back(std::move(e));
  }
  return base::json::Encode(v, detail::kFileLayout);
}

// A client identifier that can stand in the rules as it is: a registry
// edited by hand must not add lines or sections to them.
bool CanonicalClientID(std::string_view id) {
  auto canonical = control::v1::CanonicalUUID("client id", id);
  return canonical && *canonical == id;
}

// auth-access is the ceiling for clients that have authenticated, and the authz rules narrow it
// for each repository. The relative name "authz" is looked up from the folder of this
// configuration, so the two files belong side by side.
constexpr std::string_view kSvnserveConfig =
    "# Made by tavrel-server, which starts svnserve -t with --config-file pointing here.\n"
    "[general]\n"
    "anon-access = none\n"
    "auth-access = write\n"
    "authz-db = authz\n";

// The authz rules of the registry. svnserve names a repository by its path
// under the served root ("docs", "clients/<client id>"), and what no
// section grants is refused, so a client reaches only what is listed for
// it here. A deactivated client is listed nowhere.
std::string AccessRulesOf(const Registry& reg) {
  std::string out = "# Made by tavrel-server from registry.json; it is written again on every change.\n";
  // One test for all three kinds of section, so a deactivated client or one with a malformed
  // identifier drops out of its own folder, the repositories and the mailboxes alike.
  const auto listed = [](const ClientRecord& c) { return c.State == kClientActive && CanonicalClientID(c.ClientID); };
  for (const ClientRecord& c : reg.Clients) {
    if (listed(c)) out += base::Sprintf("\n[clients/%s:/]\n%s = rw\n", c.ClientID, c.ClientID);
  }
  for (const RepositoryRecord& r : reg.Repositories) {
    // The name goes between square brackets as it is. A name with a line break or a bracket could
    // open another section, so an invalid one gets no rules.
    if (!ValidateRepositoryName(r.Name)) continue;
    std::string rules;
    for (const ClientRecord& c : reg.Clients) {
      // Ownership, direct grants and realm grants are already combined by AccessOf, which needs
      // the Realms part of the registry to be loaded.
      const std::string_view access = reg.AccessOf(c, r);
      if (listed(c) && !access.empty()) rules += base::Sprintf("%s = %s\n", c.ClientID, access);
    }
    // A repository nobody may reach gets no section, and the default refusal covers it.
    if (!rules.empty()) out += base::Sprintf("\n[%s:/]\n", r.Name) + rules;
  }
  // A realm's alert mailbox (alerts.hpp) is read by the realm's clients.
  std::map<std::string, std::string> mailboxes;
  // Rules are gathered by realm first because a realm's clients may be scattered over the list.
  // Two active clients of one realm give a single [alerts/<realm>:/] section with two "= r" lines.
  for (const ClientRecord& c : reg.Clients) {
    if (listed(c) && CanonicalClientID(c.RealmID)) mailboxes[c.RealmID] += base::Sprintf("%s = r\n", c.ClientID);
  }
  for (const auto& [realm, rules] : mailboxes) out += base::Sprintf("\n[alerts/%s:/]\n", realm) + rules;
  return out;
}

}  // namespace

// argv must hold at least the program name. Standard output is returned untouched, final newline
// included, so callers trim it; on failure the tool's error text becomes part of the message.
base::Result<std::string> RunToolOutput(const std::vector<std::string>& argv) {
  base::ProcessSpec spec{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto run = base::Run(base::Context::Background(), spec);
  if (auto st = run.Check(); !st) {
    return base::Fail(base::Errorf("%s: %w: %s", argv.front(), st.error(), base::TrimSpace(run.stderr_data)));
  }
  return std::move(run.stdout_data);
}

base::Status RunTool(const std::vector<std::string>& argv) {
  TAVREL_TRY(RunToolOutput(argv));
  return base::Ok();
}

// Standard output goes straight into the file, so a large output is never held in memory. An
// existing file is emptied first, and after a failure whatever the tool had written stays there:
// the file counts only when the status is Ok.
base::Status RunToolToFile(const std::vector<std::string>& argv, const fs::path& out) {
  base::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open", out.string(), errno));
  base::ProcessSpec spec{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  auto child = TAVREL_TRY(base::Child::Start(
      spec, {.in = base::Stdio::Null(), .out = base::Stdio::Fd(fd.get()), .err = base::Stdio::Pipe()}));
  // What it says on its error stream is small; it is read to the end before
  // the wait, so the tool never blocks on it.
  std::string err;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(child.stderr_pipe().get(), buf.data(), buf.size());
    // A signal can interrupt the read without the stream having ended, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream. A read error also ends the loop, and the exit status below
    // then decides the outcome.
    if (n <= 0) break;
    // Past 64 KiB the text is dropped, but reading goes on so the pipe keeps draining. The test
    // comes before the append, so the kept text can reach at most 65535 + 4096 = 69631 bytes.
    if (err.size() < (64 << 10)) err.append(buf.data(), static_cast<size_t>(n));
  }
  const base::ExitStatus status = TAVREL_TRY(child.Wait());
  if (!status.Success()) {
    return base::Fail(base::Errorf("%s: %s: %s", argv.front(), status.ToString(), base::TrimSpace(err)));
  }
  // Success is reported only after the data has been flushed, so a caller may build on the file
  // being on disk.
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("fsync", out.string(), errno));
  return base::Ok();
}

// The result points into Grants, so adding or erasing a grant can invalidate it. Null means there
// is no direct grant; ownership and realm grants are not considered here.
const RepositoryGrant* ClientRecord::FindGrant(std::string_view repo_id) const {
  for (const auto& g : Grants)
    if (g.RepoID == repo_id) return &g;
  return nullptr;
}

// Compares the text exactly, so callers bring the identifier into canonical form first. The
// pointer lasts until Clients is changed.
const ClientRecord* Registry::FindClient(std::string_view client_id) const {
  for (const auto& c : Clients)
    if (c.ClientID == client_id) return &c;
  return nullptr;
}

// The editable twin of the lookup above. Edits through it stay in memory until WriteRegistry is
// called with the same Registry.
ClientRecord* Registry::FindClient(std::string_view client_id) {
  for (auto& c : Clients)
    if (c.ClientID == client_id) return &c;
  return nullptr;
}

// Stored keys carry no comment, since AddClient normalises them, so the comment is cut from the
// given line too: "ssh-ed25519 AAAA laptop" finds the record holding "ssh-ed25519 AAAA".
// Deactivated clients are found as well; the caller has to look at State.
const ClientRecord* Registry::FindClientByKey(std::string_view public_key) const {
  const std::string_view key = KeyPart(public_key);
  if (key.empty()) return nullptr;
  for (const auto& c : Clients)
    if (c.PublicKey == key) return &c;
  return nullptr;
}

const RepositoryRecord* Registry::FindRepository(std::string_view repo_id) const {
  for (const auto& r : Repositories)
    if (r.RepoID == repo_id) return &r;
  return nullptr;
}

// The comparison is case-sensitive, so "Docs" and "docs" are two names.
const RepositoryRecord* Registry::FindRepositoryByName(std::string_view name) const {
  for (const auto& r : Repositories)
    if (r.Name == name) return &r;
  return nullptr;
}

// Empty both when the repository has no owner and when the owner's identifier is not registered.
std::string Registry::OwnerRealmOf(const RepositoryRecord& repo) const {
  const ClientRecord* owner = repo.Owner.empty() ? nullptr : FindClient(repo.Owner);
  return owner ? owner->RealmID : std::string();
}

// The one place where access is decided: the client's state first, then the upload shelf rule,
// then ownership, then the stronger of the direct and the realm grant. An empty result means no
// access. The views returned are constants, so they outlive the registry.
std::string_view Registry::AccessOf(const ClientRecord& client, const RepositoryRecord& repo) const {
  if (client.State != kClientActive) return {};
  // Only outside senders deliver to an upload shelf, through this server:
  // every client, its maker too, may only read it.
  if (repo.Purpose == kUploadShelfPurpose) {
    // Any tie to the shelf is enough, whatever its strength: even an rw grant comes out as r here.
    // This has to stand before the ownership test below, which would otherwise give the maker rw.
    if (repo.Owner == client.ClientID || client.FindGrant(repo.RepoID) ||
        !Realms.GrantedAccess(client.RealmID, repo.RepoID).empty()) {
      return kAccessRead;
    }
    return {};
  }
  if (repo.Owner == client.ClientID) return kAccessReadWrite;
  const std::string_view by_realm = Realms.GrantedAccess(client.RealmID, repo.RepoID);
  const RepositoryGrant* g = client.FindGrant(repo.RepoID);
  // Read-write is tested on both sides before read is tested on either, so a direct r together
  // with a realm rw gives rw, and the order of the two sources does not matter.
  if ((g && g->Access == kAccessReadWrite) || by_realm == kAccessReadWrite) return kAccessReadWrite;
  if ((g && g->Access == kAccessRead) || by_realm == kAccessRead) return kAccessRead;
  return {};
}

// Gives one spelling for a key, "ssh-ed25519 <base64>", so that stored keys can be compared as
// plain text. Surrounding space and a trailing comment are accepted and dropped.
base::Result<std::string> NormalizeEd25519Key(std::string_view line) {
  const auto refuse = [] { return base::Fail("public key must be one ssh-ed25519 key line"); };
  line = base::TrimSpace(line);
  // The ends are trimmed already, so a line break found now lies inside the text. KeyPart splits
  // at spaces only and would not cut it off.
  if (line.find_first_of("\r\n") != std::string_view::npos) return refuse();
  const std::string_view key = KeyPart(line);
  const size_t space = key.find(' ');
  if (space == std::string_view::npos || key.substr(0, space) != "ssh-ed25519") return refuse();
  auto blob = base::json::Base64Decode(key.substr(space + 1));
  // The wire form: a length-prefixed "ssh-ed25519" and a 32-byte key.
  static constexpr std::string_view kPrefix("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  // The decoded bytes must match in length as well as in beginning: 4 + 11 + 4 = 19 bytes of
  // prefix and 32 of key make exactly 51. The word before the base64 is thus also checked against
  // the type inside it.
  if (!blob || blob->size() != kPrefix.size() + 32 || !blob->starts_with(kPrefix)) return refuse();
  return std::string(key);
}

// A name serves as a folder name, as part of a tool's argument and as a section title, so it is
// held to 1 to 64 ASCII characters from a small set.
base::Status ValidateRepositoryName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The first character must be a letter or digit. That rules out "." and "..", and also the
    // ".create-" scratch folders of EnsureRepository; "a.b" passes, while "a/b" fails at its
    // slash.
    ok = alnum || (i > 0 && (c == '.' || c == '_' || c == '-'));
  }
  if (!ok) return base::Fail(base::Errorf("repository name %q is invalid", name));
  return base::Ok();
}

// The path is made absolute so that later changes of the working folder do not matter. The
// registry file is the sign of an initialised folder, because Init writes it after the key and the
// folders are in place.
base::Result<State> State::Open(const fs::path& dir) {
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return base::Fail(base::Errorf("state folder %s: %s", dir.string(), ec.message()));
  State s(fs::path(base::CleanPath(abs.string())));
  if (!fs::exists(s.registry_file(), ec))
    return base::Fail(base::Errorf("state folder %s is not initialised", s.dir_.string()));
  return s;
}

base::Result<State> State::Init(const fs::path& dir) {
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return base::Fail(base::Errorf("state folder %s: %s", dir.string(), ec.message()));
  State s(fs::path(base::CleanPath(abs.string())));
  // A folder that does not exist yet is as good as an empty one. Anything already inside stops the
  // set-up, so an existing host key or registry is not replaced.
  if (fs::exists(s.dir_, ec) && !fs::is_empty(s.dir_, ec))
    return base::Fail(base::Errorf("state folder %s is not empty", s.dir_.string()));
  TAVREL_TRY(privatefile::EnsureDir(s.dir_));

  // ssh-keygen writes its files in place; it works in a scratch folder and
  // the key appears in the state folder whole or not at all.
  const fs::path scratch = s.dir_ / (".keygen-" + TAVREL_TRY(base::RandomHex()));
  TAVREL_TRY(base::MakeDirs(scratch, 0700));
  const fs::path gen = scratch / "key";
  // Run as a lambda so that every early return inside still passes through the removal of the
  // scratch folder, which holds a copy of the private key.
  auto made = [&]() -> base::Status {
    TAVREL_TRY(
        RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tavrel-server host key", "-f", gen.string()}));
    const std::string priv = TAVREL_TRY(base::ReadFileLimited(gen, 64 << 10));
    const std::string pub = TAVREL_TRY(base::ReadFileLimited(fs::path(gen.string() + ".pub"), 64 << 10));
    TAVREL_TRY(base::CreateFileExclusive(s.host_key_file(), priv, 0600));
    TAVREL_TRY(base::CreateFileExclusive(fs::path(s.host_key_file().string() + ".pub"), pub, 0600));
    return base::Ok();
  }();
  const auto removed = detail::RemoveAll(scratch);
  // The failure to make the key is reported ahead of a failure to clean up, as it is the one that
  // explains the other.
  TAVREL_TRY(made);
  TAVREL_TRY(removed);

  TAVREL_TRY(base::MakeDirs(s.repositories_root(), 0700));
  TAVREL_TRY(base::MakeDirs(s.journal_dir(), 0700));
  // Held until the function returns, as for any other write of the registry.
  auto lock = TAVREL_TRY(s.Lock());
  TAVREL_TRY(s.WriteRegistry(Registry{}));
  return s;
}

// Returns the key without its comment: the text "tavrel-server host key" that Init gave it is cut
// off by the normalising.
base::Result<std::string> State::HostPublicKey() const {
  const std::string pub = TAVREL_TRY(base::ReadFileLimited(fs::path(host_key_file().string() + ".pub"), 64 << 10));
  return NormalizeEd25519Key(pub);
}

// Waits without a time limit until the lock is free; it is given up when the StateLock closes the
// descriptor. Each call opens the file anew, and flock treats those as separate holders, so
// calling this again while the same process holds the lock would wait forever. Methods that run
// under the lock therefore must not take it.
base::Result<StateLock> State::Lock() const {
  // O_CLOEXEC matters beyond tidiness: a tool started under the lock would otherwise inherit the
  // descriptor and could keep the lock after this process has let go. O_NOFOLLOW refuses a
  // symbolic link in place of the lock file.
  base::UniqueFd fd(::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open", lock_file().string(), errno));
  // A signal can interrupt the wait; only other errors end it.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("lock", lock_file().string(), errno));
  }
  return StateLock(std::move(fd));
}

base::Result<Registry> State::ReadRegistry() const {
  const std::string bytes = TAVREL_TRY(base::ReadFileLimited(registry_file(), kRegistryCap));
  Registry reg = TAVREL_TRY(DecodeRegistry(bytes, registry_file()));
  // The realm model is stored apart from the registry file, yet AccessOf consults it, so a
  // Registry is complete for access decisions only after this step.
  reg.Realms = TAVREL_TRY(ReadRealmModel(*this));
  return reg;
}

// Replaces the registry, then derives the rules from the same value. The registry goes first
// because the rules can be made again from it, but not the other way round. Callers that changed a
// registry they read must still hold the lock.
base::Status State::WriteRegistry(const Registry& r) const {
  TAVREL_TRY(base::WriteFileAtomic(registry_file(), EncodeRegistry(r), {.mode = 0600}));
  return WriteAccessRules(r);
}

base::Status State::WriteAccessRules(const Registry& r) const {
  // The rules first: a configuration that names rules not written yet lets
  // nobody in.
  TAVREL_TRY(base::WriteFileAtomic(authz_file(), AccessRulesOf(r), {.mode = 0600}));
  return base::WriteFileAtomic(svnserve_config_file(), kSvnserveConfig, {.mode = 0600});
}

// Makes the rules again from what is on disk, including the realm grants that ReadRegistry loads.
base::Status State::WriteAccessRules() const { return WriteAccessRules(TAVREL_TRY(ReadRegistry())); }

// For a state folder that has no svnserve files yet. The configuration is written after the rules,
// so its presence shows that rules were written too, and the usual case ends without taking the
// lock.
base::Status State::EnsureAccessRules() const {
  std::error_code ec;
  if (fs::exists(svnserve_config_file(), ec)) return base::Ok();
  auto lock = TAVREL_TRY(Lock());
  // Another process may have written the files while this one waited for the lock, so the question
  // is asked again.
  if (fs::exists(svnserve_config_file(), ec)) return base::Ok();
  return WriteAccessRules();
}

base::Status State::AddClient(std::string_view client_id, std::string_view public_key_line,
                              std::string_view realm_id) const {
  // The inputs are checked and normalised before the lock is taken, so bad input fails without
  // waiting and the lookups below compare canonical text.
  const std::string id = TAVREL_TRY(control::v1::CanonicalUUID("client id", client_id));
  const std::string key = TAVREL_TRY(NormalizeEd25519Key(public_key_line));
  // Without a given realm the client starts in a new one of its own, so it shares no realm grants
  // or alert mailbox with existing clients.
  const std::string realm = realm_id.empty() ? base::Uuid::NewRandom().String()
                                             : TAVREL_TRY(control::v1::CanonicalUUID("realm id", realm_id));
  auto lock = TAVREL_TRY(Lock());
  Registry reg = TAVREL_TRY(ReadRegistry());
  if (reg.FindClient(id)) return base::Fail(base::Errorf("client %s is already registered", id));
  // One key stands for one client: FindClientByKey returns the first match, so a second client
  // with the same key could not be told apart. Deactivated clients count too, which keeps their
  // keys and identifiers taken.
  if (const auto* other = reg.FindClientByKey(key))
    return base::Fail(base::Errorf("public key is already registered for client %s", other->ClientID));
  reg.Clients.push_back({.ClientID = id, .PublicKey = key, .State = std::string(kClientActive), .RealmID = realm});
  // Registering a client raises the service revision by one, in the same write that adds the
  // record.
  reg.ServiceRevision++;
  return WriteRegistry(reg);
}

base::Status State::GrantRepository(std::string_view client_id, std::string_view repo, std::string_view access,
                                    base::WallTime now) const {
  const std::string id = TAVREL_TRY(control::v1::CanonicalUUID("client id", client_id));
  if (access != kAccessRead && access != kAccessReadWrite) return base::Fail("access must be r or rw");
  auto lock = TAVREL_TRY(Lock());
  Registry reg = TAVREL_TRY(ReadRegistry());
  ClientRecord* c = reg.FindClient(id);
  if (!c) return base::Fail(base::Errorf("client %s is not registered", id));
  if (c->State != kClientActive) return base::Fail(base::Errorf("client %s is not active", id));
  const RepositoryRecord* target = nullptr;
  // An identifier is tried before a name. Text that parses as a UUID but matches no repository
  // still gets its chance as a name, since a name may look like one.
  if (auto uuid = base::Uuid::Parse(repo)) target = reg.FindRepository(uuid->String());
  if (!target) target = reg.FindRepositoryByName(repo);
  if (!target) return base::Fail(base::Errorf("repository %q is not hosted here", repo));
  // Ownership wins over grants in AccessOf, so an r grant for the owner would record a limit that
  // has no effect.
  if (target->Owner == id && access != kAccessReadWrite)
    return base::Fail(base::Errorf("client %s owns repository %q and keeps read-write access", id, target->Name));
  // The search is by repository, so a second grant changes the existing entry and the list keeps
  // one entry for each repository granted here.
  auto it = std::find_if(c->Grants.begin(), c->Grants.end(),
                         [&](const RepositoryGrant& g) { return g.RepoID == target->RepoID; });
  if (it == c->Grants.end()) {
    c->Grants.push_back({target->RepoID, std::string(access)});
    TAVREL_TRY(WriteRegistry(reg));
  } else if (it->Access != access) {
    // The registry is written only when the access differs; repeating the same grant goes straight
    // to publishing.
    it->Access = std::string(access);
    TAVREL_TRY(WriteRegistry(reg));
  }
  // Also when the grant was there already: a view an earlier run could not
  // publish is published now.
  TAVREL_TRY(PublishClientView(*this, id, now));
  return base::Ok();
}

base::Status State::NoteClientAddress(std::string_view client_id, std::string_view local_address,
                                      base::WallTime now) const {
  // Building a URL for a made-up name serves as the test of the address. One that yields no URL is
  // passed over without an error, because noting it is a side matter for the caller.
  if (RepositoryURL(local_address, "x").empty()) return base::Ok();
  Registry reg = TAVREL_TRY(ReadRegistry());
  ClientRecord* c = reg.FindClient(client_id);
  // An unknown client or an unchanged address ends here, so repeated connections to the same
  // address neither rewrite the registry nor publish a view.
  if (!c || c->Address == local_address) return base::Ok();
  c->Address = std::string(local_address);
  TAVREL_TRY(WriteRegistry(reg));
  TAVREL_TRY(PublishClientView(*this, c->ClientID, now));
  return base::Ok();
}

base::Result<RepositoryRecord> State::CreateRepository(std::string_view name, std::string_view owner) const {
  TAVREL_TRY(ValidateRepositoryName(name));
  std::string owner_id;
  if (!owner.empty()) owner_id = TAVREL_TRY(control::v1::CanonicalUUID("client id", owner));
  auto lock = TAVREL_TRY(Lock());
  // The owner is checked under the lock and before anything is created, so a client deactivated in
  // the meantime is seen here.
  if (!owner_id.empty()) {
    const Registry reg = TAVREL_TRY(ReadRegistry());
    const ClientRecord* c = reg.FindClient(owner_id);
    if (!c) return base::Fail(base::Errorf("client %s is not registered", owner_id));
    if (c->State != kClientActive) return base::Fail(base::Errorf("client %s is not active", owner_id));
  }
  // The identifier below is new, so anything already bearing the name belongs to something else.
  // Checking here refuses it before the effect starts.
  if (TAVREL_TRY(RepositoryNameTaken(name))) return base::Fail(base::Errorf("repository %q already exists", name));
  RepositoryRecord rec{base::Uuid::NewRandom().String(), std::string(name), owner_id};
  // The same road as a client's own creation, so both end the same way.
  TAVREL_TRY(ApplyEffect({.Kind = "create_repository", .ClientID = owner_id, .RepoID = rec.RepoID, .Name = rec.Name}));
  return rec;
}

// Looks at the disk as well as the registry, since a folder may stand there without an entry.
// symlink_status does not follow links, so a link whose target is gone still counts as taken.
base::Result<bool> State::RepositoryNameTaken(std::string_view name) const {
  TAVREL_TRY(ValidateRepositoryName(name));
  const Registry reg = TAVREL_TRY(ReadRegistry());
  if (reg.FindRepositoryByName(name)) return true;
  std::error_code ec;
  return fs::exists(fs::symlink_status(repositories_root() / std::string(name), ec));
}

// Works by identifier and may be repeated: a repository registered with the same name is left as
// it is, and a folder from an interrupted creation is adopted. The same identifier under another
// name is an error, not a rename. The caller holds the lock.
base::Status State::EnsureRepository(const RepositoryRecord& rec) const {
  TAVREL_TRY(ValidateRepositoryName(rec.Name));
  const std::string id = TAVREL_TRY(control::v1::CanonicalUUID("repo_id", rec.RepoID));
  Registry reg = TAVREL_TRY(ReadRegistry());
  if (const RepositoryRecord* known = reg.FindRepository(id)) {
    if (known->Name != rec.Name)
      return base::Fail(base::Errorf("repository %s is registered as %q, not %q", id, known->Name, rec.Name));
    return base::Ok();
  }
  const auto taken = [&] { return base::Fail(base::Errorf("repository %q already exists", rec.Name)); };
  if (reg.FindRepositoryByName(rec.Name)) return taken();
  const fs::path target = repositories_root() / rec.Name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    // Renamed in by a creation that ended before the registry was written?
    // Only a real folder carrying this identifier is that creation's.
    bool ours = false;
    if (fs::is_directory(fs::symlink_status(target, ec))) {
      // The creation below sets the Subversion UUID to the registry identifier, and that is what
      // makes this comparison meaningful. If svnlook fails, the folder is treated as somebody
      // else's.
      auto uuid = RunToolOutput({"svnlook", "uuid", target.string()});
      ours = uuid && base::TrimSpace(*uuid) == id;
    }
    if (!ours) return taken();
    TAVREL_TRY(InstallPassportHook(*this, target));
  } else {
    // Created aside and renamed in, so a failed svnadmin leaves no half
    // repository under the served root.
    const fs::path scratch = repositories_root() / (".create-" + TAVREL_TRY(base::RandomHex()));
    auto made = [&]() -> base::Status {
      TAVREL_TRY(RunTool({"svnadmin", "create", scratch.string()}));
      // The identifier and the hook are in place before the rename. A folder found under its final
      // name can thus be recognised by its UUID, and nobody opens it without the hook.
      TAVREL_TRY(RunTool({"svnadmin", "setuuid", scratch.string(), id}));
      TAVREL_TRY(InstallPassportHook(*this, scratch));
      if (::rename(scratch.c_str(), target.c_str()) != 0)
        return base::Fail(base::ErrnoError("rename", target.string(), errno));
      return base::Ok();
    }();
    if (!made) {
      // The failed attempt is cleared away before its error is returned; if the clearing itself
      // fails, that error is returned instead.
      TAVREL_TRY(detail::RemoveAll(scratch));
      return made;
    }
    // Makes the rename durable before the registry mentions the repository, so that after a crash
    // the registry does not name a folder that never reached the disk.
    TAVREL_TRY(base::SyncDir(repositories_root()));
  }
  // Stores the canonical identifier and not the text passed in, because later lookups compare
  // exactly.
  reg.Repositories.push_back(
      {.RepoID = id, .Name = rec.Name, .Owner = rec.Owner, .Purpose = rec.Purpose, .ParentRepoID = rec.ParentRepoID});
  return WriteRegistry(reg);
}

// Counts the space open to unprivileged processes (f_bavail), which can be less than all free
// blocks.
base::Result<int64_t> State::AvailableBytes() const {
  struct statvfs vfs {};
  if (::statvfs(repositories_root().c_str(), &vfs) != 0)
    return base::Fail(base::ErrnoError("statvfs", repositories_root().string(), errno));
  // The product is formed in 128 bits because it may not fit in 64: 2^52 blocks of 4096 bytes are
  // 2^64. The result is then capped at 2^63 - 1, so a huge file system reports the maximum instead
  // of a negative number.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(bytes, kMax));
}

base::Result<int64_t> State::YoungestRevision(const RepositoryRecord& repo) const {
  TAVREL_TRY(ValidateRepositoryName(repo.Name));
  const std::string out =
      TAVREL_TRY(RunToolOutput({"svnlook", "youngest", (repositories_root() / repo.Name).string()}));
  const std::string_view text = base::TrimSpace(out);
  int64_t rev = -1;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), rev);
  // The whole trimmed text must be one number. "42" followed by a newline gives 42 and a new
  // repository gives 0, while "42x" leaves characters unread and "-1" parses but is refused as
  // negative.
  if (err != std::errc() || end != text.data() + text.size() || text.empty() || rev < 0)
    return base::Fail(base::Errorf("svnlook youngest %s: unexpected output %q", repo.Name, text));
  return rev;
}

// An absent settings file is normal and gives the defaults; any other read error is passed on, so
// an unreadable file is not mistaken for an empty one.
base::Result<Settings> State::ReadSettings() const {
  auto bytes = base::ReadFileLimited(settings_file(), 1 << 20);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return Settings{};
    return base::Fail(bytes.error());
  }
  const std::string file = settings_file().string();
  auto v = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = 1 << 20}), file);
  base::json::ObjectReader r(v, file);
  if (TAVREL_TRY(r.String("schema")) != kSettingsSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file));
  Settings s;
  s.BootstrapPublicKey = TAVREL_TRY(r.OptionalString("bootstrap_public_key")).value_or("");
  // Normalised on reading, so a key pasted into the file with a comment still equals the form used
  // elsewhere. An empty value means that no key is set and is not checked.
  if (!s.BootstrapPublicKey.empty())
    s.BootstrapPublicKey = TAVREL_TRY_WRAP(NormalizeEd25519Key(s.BootstrapPublicKey), file);
  if (const Value* mail = TAVREL_TRY(r.OptionalArray("mail_command"))) {
    for (const Value& word : *mail) {
      // Checked one by one because the array reader vouches only for the list itself, and
      // get<std::string> needs a text.
      if (!word.is_string()) return base::Fail(base::Errorf("%s: mail_command must be a list of texts", file));
      s.MailCommand.push_back(word.get<std::string>());
    }
  }
  if (const Value* faults = TAVREL_TRY(r.OptionalArray("control_faults"))) {
    for (const Value& type : *faults) {
      if (!type.is_string()) return base::Fail(base::Errorf("%s: control_faults must be a list of texts", file));
      s.ControlFaults.push_back(type.get<std::string>());
    }
  }
  s.PassportClockOffsetSeconds = TAVREL_TRY(r.OptionalInt("passport_clock_offset_seconds")).value_or(0);
  if (const Value* faults = TAVREL_TRY(r.OptionalArray("whale_faults"))) {
    for (const Value& name : *faults) {
      if (!name.is_string()) return base::Fail(base::Errorf("%s: whale_faults must be a list of texts", file));
      s.WhaleFaults.push_back(name.get<std::string>());
    }
  }
  if (const Value* limits = TAVREL_TRY(r.OptionalObject("onboard_limits")))
    s.Onboard = TAVREL_TRY(DecodeOnboardLimits(*limits, file));
  s.OnboardClockOffsetSeconds = TAVREL_TRY(r.OptionalInt("onboard_clock_offset_seconds")).value_or(0);
  TAVREL_TRY(r.Finish(true));
  return s;
}

// Values equal to what ReadSettings assumes for an absent field are left out, so reading the file
// back gives the same settings and the file shows just what was set. The whole file is replaced:
// change a Settings that was read first, or the other fields are lost.
base::Status State::WriteSettings(const Settings& settings) const {
  Value v = Value::object();
  v["schema"] = kSettingsSchema;
  if (!settings.BootstrapPublicKey.empty()) v["bootstrap_public_key"] = settings.BootstrapPublicKey;
  if (!settings.MailCommand.empty()) v["mail_command"] = settings.MailCommand;
  if (!settings.ControlFaults.empty()) v["control_faults"] = settings.ControlFaults;
  if (settings.PassportClockOffsetSeconds != 0)
    v["passport_clock_offset_seconds"] = settings.PassportClockOffsetSeconds;
  if (!settings.WhaleFaults.empty()) v["whale_faults"] = settings.WhaleFaults;
  if (Value limits = EncodeOnboardLimits(settings.Onboard); !limits.empty()) v["onboard_limits"] = std::move(limits);
  if (settings.OnboardClockOffsetSeconds != 0) v["onboard_clock_offset_seconds"] = settings.OnboardClockOffsetSeconds;
  return base::WriteFileAtomic(settings_file(), base::json::Encode(v, detail::kFileLayout), {.mode = 0600});
}

// A settlement has a file of its own beside the entry with the same two identifiers:
// "<op>_<req>_settle.json" next to "<op>_<req>.json". All other types share the plain name, so the
// type in the record found may differ from the one asked for. The identifiers become part of the
// path and must be canonical already.
fs::path State::journal_file(std::string_view operation_id, std::string_view request_id, std::string_view type) const {
  const std::string_view slot = type == control::v1::kSettlePassportAcquisition ? "_settle" : "";
  return journal_dir() / (std::string(operation_id) + "_" + std::string(request_id) + std::string(slot) + ".json");
}

// Three outcomes: a record, an empty optional when no entry exists, and an error when one exists
// but cannot be read. A caller must not take the last for "not seen before", or a request could be
// carried out twice.
base::Result<std::optional<JournalRecord>> State::ReadJournal(std::string_view operation_id,
                                                              std::string_view request_id,
                                                              std::string_view type) const {
  // Converting first serves two ends: different spellings of an identifier lead to the same file,
  // and text that is no UUID never becomes part of a path.
  const std::string op = TAVREL_TRY(control::v1::CanonicalUUID("operation_id", operation_id));
  const std::string req = TAVREL_TRY(control::v1::CanonicalUUID("request_id", request_id));
  const fs::path file = journal_file(op, req, type);
  auto bytes = base::ReadFileLimited(file, kJournalCap);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<JournalRecord>();
    return base::Fail(bytes.error());
  }
  auto v = TAVREL_TRY_WRAP(base::json::Decode(*bytes, {.max_bytes = kJournalCap}), file.string());
  base::json::ObjectReader r(v, file.string());
  if (TAVREL_TRY(r.String("schema")) != kJournalSchema)
    return base::Fail(base::Errorf("%s: unsupported schema", file.string()));
  JournalRecord rec;
  rec.OperationID = TAVREL_TRY(r.String("operation_id"));
  rec.RequestID = TAVREL_TRY(r.String("request_id"));
  rec.Type = TAVREL_TRY(r.String("type"));
  rec.ClientID = TAVREL_TRY(r.String("client_id"));
  rec.Payload = TAVREL_TRY(r.String("payload"));
  rec.ResultBytes = TAVREL_TRY(r.String("result"));
  // An entry without an effect leaves Kind empty, which ApplyEffect takes as nothing to do.
  if (const Value* e = TAVREL_TRY(r.OptionalObject("effect"))) {
    base::json::ObjectReader er(*e, file.string() + " effect");
    rec.Effect.Kind = TAVREL_TRY(er.String("kind"));
    rec.Effect.ClientID = TAVREL_TRY(er.OptionalString("client_id")).value_or("");
    rec.Effect.RepoID = TAVREL_TRY(er.OptionalString("repo_id")).value_or("");
    rec.Effect.ServiceRevision = TAVREL_TRY(er.OptionalInt("service_revision")).value_or(0);
    rec.Effect.Name = TAVREL_TRY(er.OptionalString("name")).value_or("");
    rec.Effect.RetainUntil = TAVREL_TRY(er.OptionalString("retain_until")).value_or("");
    rec.Effect.UUID = TAVREL_TRY(er.OptionalString("uuid")).value_or("");
    rec.Effect.OperationID = TAVREL_TRY(er.OptionalString("operation_id")).value_or("");
    rec.Effect.Record = TAVREL_TRY(er.OptionalString("record")).value_or("");
    TAVREL_TRY(er.Finish(true));
  }
  TAVREL_TRY(r.Finish(true));
  return std::optional<JournalRecord>(std::move(rec));
}

// The counterpart of ReadJournal. The file name is built from the canonical identifiers, the
// fields inside from the record as given. The entry is replaced as a whole, so a reader sees the
// old one or the new one.
base::Status State::WriteJournal(const JournalRecord& rec) const {
  const std::string op = TAVREL_TRY(control::v1::CanonicalUUID("operation_id", rec.OperationID));
  const std::string req = TAVREL_TRY(control::v1::CanonicalUUID("request_id", rec.RequestID));
  Value v = Value::object();
  v["schema"] = kJournalSchema;
  v["operation_id"] = rec.OperationID;
  v["request_id"] = rec.RequestID;
  v["type"] = rec.Type;
  v["client_id"] = rec.ClientID;
  v["payload"] = rec.Payload;
  v["result"] = rec.ResultBytes;
  // Kind decides whether there is an effect at all: with an empty Kind the other effect fields are
  // not stored.
  if (!rec.Effect.Kind.empty()) {
    Value e = Value::object();
    e["kind"] = rec.Effect.Kind;
    if (!rec.Effect.ClientID.empty()) e["client_id"] = rec.Effect.ClientID;
    if (!rec.Effect.RepoID.empty()) e["repo_id"] = rec.Effect.RepoID;
    if (rec.Effect.ServiceRevision != 0) e["service_revision"] = rec.Effect.ServiceRevision;
    if (!rec.Effect.Name.empty()) e["name"] = rec.Effect.Name;
    if (!rec.Effect.RetainUntil.empty()) e["retain_until"] = rec.Effect.RetainUntil;
    if (!rec.Effect.UUID.empty()) e["uuid"] = rec.Effect.UUID;
    if (!rec.Effect.OperationID.empty()) e["operation_id"] = rec.Effect.OperationID;
    if (!rec.Effect.Record.empty()) e["record"] = rec.Effect.Record;
    v["effect"] = std::move(e);
  }
  return base::WriteFileAtomic(journal_file(op, req, rec.Type), base::json::Encode(v, detail::kFileLayout),
                               {.mode = 0600});
}

base::Status State::ApplyEffect(const JournalEffect& effect) const {
  // Uses the real wall clock; the overload below takes the time as an argument for callers that
  // have their own.
  return ApplyEffect(effect, base::Clock::Real()->WallNow());
}

// Carries out one effect by its kind. It takes no lock itself: CreateRepository calls it with the
// lock held, and a second Lock call would block. Its branches look at what is already done before
// they act, so the same effect can be given again.
base::Status State::ApplyEffect(const JournalEffect& effect, base::WallTime now) const {
  if (effect.Kind.empty()) return base::Ok();
  if (effect.Kind == "deactivate_client") {
    Registry reg = TAVREL_TRY(ReadRegistry());
    ClientRecord* c = reg.FindClient(effect.ClientID);
    // A repeated deactivation stops here, so the revision does not rise a second time. The
    // client's record stays in the registry, merely marked.
    if (!c || c->State == kClientDeactivated) return base::Ok();
    c->State = std::string(kClientDeactivated);
    // The revision rises by at least one and reaches the one named in the effect: from 7 with an
    // effect of 9 it becomes 9, with an effect of 5 it becomes 8. It never goes back.
    reg.ServiceRevision = std::max(reg.ServiceRevision + 1, effect.ServiceRevision);
    return WriteRegistry(reg);
  }
  if (effect.Kind == "delete_repository") {
    // The repository leaves the views first, so no client is sent to it
    // once it is gone: the grants to realms end before the registry is read.
    std::vector<std::string> viewers = TAVREL_TRY(WithdrawRealmGrants(*this, effect.RepoID));
    Registry reg = TAVREL_TRY(ReadRegistry());
    for (ClientRecord& c : reg.Clients) {
      if (std::erase_if(c.Grants, [&](const RepositoryGrant& g) { return g.RepoID == effect.RepoID; }) > 0)
        viewers.push_back(c.ClientID);
    }
    // This write also renews the svnserve rules, so clients that had only a grant lose access
    // before the files are touched.
    if (!viewers.empty()) {
      TAVREL_TRY(WriteRegistry(reg));
      for (const std::string& id : viewers) TAVREL_TRY(PublishClientView(*this, id, now));
    }
    // Null when an earlier run has already taken the entry out. The record lies inside
    // reg.Repositories, so what is needed of it, such as the owner, must be copied before the
    // erase_if calls below.
    const RepositoryRecord* rec = reg.FindRepository(effect.RepoID);
    // Its owner reaches it by ownership, grant or not, so the owner's view
    // can only drop it once the registry has: the owner is published again
    // below, also when this is done again after an interruption (the kept
    // record names the owner then).
    std::string owner = rec ? rec->Owner : "";
    if (rec && !effect.RetainUntil.empty()) {
      // Kept aside, out of the served root, until its retention ends.
      TAVREL_TRY(RetainDeletedRepository(*this, *rec, effect.ClientID, effect.RetainUntil));
      std::erase_if(reg.Repositories, [&](const RepositoryRecord& r) { return r.RepoID == effect.RepoID; });
      TAVREL_TRY(WriteRegistry(reg));
    } else if (rec) {
      TAVREL_TRY(ValidateRepositoryName(rec->Name));
      const fs::path from = repositories_root() / rec->Name;
      // Out of the served root first, so no new session opens it while the
      // files go; the registry entry goes once nothing is served any more.
      TAVREL_TRY(base::MakeDirs(trash_dir(), 0700));
      // The random ending keeps the target free even if an earlier removal of the same repository
      // left its folder in the trash.
      const fs::path to = trash_dir() / (effect.RepoID + "-" + TAVREL_TRY(base::RandomHex()));
      std::error_code ec;
      // A folder that is no longer there is accepted: an earlier run may have moved it and stopped
      // before the registry was written.
      if (fs::exists(fs::symlink_status(from, ec)) && ::rename(from.c_str(), to.c_str()) != 0)
        return base::Fail(base::ErrnoError("rename", from.string(), errno));
      std::erase_if(reg.Repositories, [&](const RepositoryRecord& r) { return r.RepoID == effect.RepoID; });
      TAVREL_TRY(WriteRegistry(reg));
    } else if (!effect.RetainUntil.empty()) {
      // A lookup that fails or finds nothing leaves the owner empty, and the publishing below is
      // then skipped without failing the effect.
      auto kept = FindDeletedRepository(*this, effect.RepoID, now);
      if (kept && *kept) owner = (*kept)->Owner;
    }
    // The owner may itself have gone from the registry, and then there is no view to publish.
    if (!owner.empty() && reg.FindClient(owner)) TAVREL_TRY(PublishClientView(*this, owner, now));
    // Left-overs of this or an interrupted earlier removal.
    std::error_code ec;
    // Empties the whole trash and not just this repository's folder. It runs last, when the
    // registry no longer names what is being deleted.
    if (fs::exists(trash_dir(), ec)) {
      for (const auto& entry : fs::directory_iterator(trash_dir(), ec)) TAVREL_TRY(detail::RemoveAll(entry.path()));
    }
    return base::Ok();
  }
  if (effect.Kind == "create_repository") {
    TAVREL_TRY(EnsureRepository({effect.RepoID, effect.Name, effect.ClientID}));
    if (effect.ClientID.empty()) return base::Ok();
    // Read again because EnsureRepository has written its own copy; a registry read earlier would
    // lack the new entry and erase it on writing.
    Registry reg = TAVREL_TRY(ReadRegistry());
    ClientRecord* c = reg.FindClient(effect.ClientID);
    if (!c) return base::Ok();
    // The creator gets an explicit rw grant besides its ownership. The test keeps a repeated
    // effect from adding a second one.
    if (!c->FindGrant(effect.RepoID)) {
      c->Grants.push_back({effect.RepoID, std::string(kAccessReadWrite)});
      TAVREL_TRY(WriteRegistry(reg));
    }
    // Published even when the grant existed, since an earlier run may have stopped between writing
    // the registry and publishing.
    TAVREL_TRY(PublishClientView(*this, c->ClientID, now));
    return base::Ok();
  }
  // The remaining kinds are handed to the modules that own them. Those that take a time get the
  // same value as the branches above, so one effect works with one time throughout.
  if (effect.Kind == "load_repository_dump") return SwapLoadedRepository(*this, effect.RepoID, effect.UUID);
  if (effect.Kind == "prepare_recovery") return InstallRecovery(*this, effect.OperationID);
  if (IsPassportEffect(effect.Kind)) return ApplyPassportEffect(*this, effect);
  if (IsRealmEffect(effect.Kind)) return ApplyRealmEffect(*this, effect, now);
  if (IsShareEffect(effect.Kind)) return ApplyShareEffect(*this, effect, now);
  if (IsRemovalEffect(effect.Kind)) return ApplyRemovalEffect(*this, effect, now);
  // An unknown kind is an error and not skipped, so the caller does not take the effect for done.
  return base::Fail(base::Errorf("unknown journal effect %q", effect.Kind));
}

}  // namespace tavrel::server
