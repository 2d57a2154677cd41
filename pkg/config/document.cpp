// document.cpp: strict mapping of config.json onto the document model.
#include "pkg/config/document.hpp"

#include <optional>
#include <type_traits>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::config {
namespace {

using base::json::ObjectReader;
using base::json::Value;

// Null stands for an absent value: an empty object keeps every default.
const Value& ObjectOrEmpty(const Value& v) {
  // The return value is a reference, so the empty object has to be static; a local one would be
  // gone before the caller's reader looked at it.
  static const Value kEmpty = Value::object();
  return v.is_null() ? kEmpty : v;
}

// Reads the member at key into out by out's type (text, integer, number or
// boolean). An absent or null member keeps out's default; a member of
// another type fails as the reader words it.
template <class T>
base::Status Read(ObjectReader& r, std::string_view key, T& out) {
  std::optional<T> v;
  if constexpr (std::is_same_v<T, std::string>) {
    v = TAVREL_TRY(r.OptionalString(key));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    v = TAVREL_TRY(r.OptionalInt(key));
  } else if constexpr (std::is_same_v<T, double>) {
    v = TAVREL_TRY(r.OptionalNumber(key));
  } else {
    // A member of another type, such as a plain int, stops the build here instead of being read as
    // a boolean. That is why integer members of the document structs are int64_t.
    static_assert(std::is_same_v<T, bool>, "a config member is text, an integer, a number or a boolean");
    v = TAVREL_TRY(r.OptionalBool(key));
  }
  // Without the test an absent member would dereference an empty optional. A later rule cannot
  // tell absent from zero: "port": null and "port": 0 both leave Port at 0.
  if (v) out = std::move(*v);
  return base::Ok();
}

// Each Read comes before Finish, so that by then the reader has been asked for every known name. A
// member added to the struct needs its own Read here, or its name in a file counts as unknown.
base::Result<DocTransport> DecodeTransport(const Value& v) {
  ObjectReader r(v, "config.transport");
  DocTransport t;
  TAVREL_TRY(Read(r, "identity_file", t.IdentityFile));
  TAVREL_TRY(Read(r, "known_hosts", t.KnownHosts));
  TAVREL_TRY(r.Finish(true));
  return t;
}

// The interval stays text at this level. A malformed duration is therefore no decoding error; it
// is left to the rules applied to the finished document.
base::Result<DocProjection> DecodeProjection(const Value& v) {
  ObjectReader r(v, "config.projection");
  DocProjection p;
  TAVREL_TRY(Read(r, "working_copy", p.WorkingCopy));
  TAVREL_TRY(Read(r, "relative_view_path", p.RelativeViewPath));
  TAVREL_TRY(Read(r, "cache_path", p.CachePath));
  TAVREL_TRY(Read(r, "interval", p.Interval));
  TAVREL_TRY(r.Finish(true));
  return p;
}

// Any integer passes as a port, 70000 included, because decoding checks types and not ranges.
base::Result<DocUpdateSSH> DecodeUpdateSSH(const Value& v) {
  ObjectReader r(v, "config.update.ssh");
  DocUpdateSSH s;
  TAVREL_TRY(Read(r, "identity_file", s.IdentityFile));
  TAVREL_TRY(Read(r, "known_hosts", s.KnownHosts));
  TAVREL_TRY(Read(r, "port", s.Port));
  TAVREL_TRY(Read(r, "host_name", s.HostName));
  TAVREL_TRY(r.Finish(true));
  return s;
}

// Enabled starts as false, so a block that leaves out "enabled" counts as switched off. Its other
// members are still decoded, and a wrong type in one of them fails the document even then.
base::Result<DocUpdate> DecodeUpdate(const Value& v) {
  ObjectReader r(v, "config.update");
  DocUpdate u;
  TAVREL_TRY(Read(r, "enabled", u.Enabled));
  TAVREL_TRY(Read(r, "repo_url", u.RepoURL));
  TAVREL_TRY(Read(r, "channel", u.Channel));
  TAVREL_TRY(Read(r, "component", u.Component));
  TAVREL_TRY(Read(r, "platform", u.Platform));
  TAVREL_TRY(Read(r, "state_path", u.StatePath));
  TAVREL_TRY(Read(r, "stage_root", u.StageRoot));
  TAVREL_TRY(Read(r, "svn_program", u.SVNProgram));
  // A null pointer means there is no block and leaves SSH unset, while "ssh": {} sets it with
  // empty members. Code that asks whether a block exists sees these two cases differently.
  if (const Value* ssh = TAVREL_TRY(r.OptionalObject("ssh"))) u.SSH = TAVREL_TRY(DecodeUpdateSSH(*ssh));
  TAVREL_TRY(r.Finish(true));
  return u;
}

// Array elements arrive here directly, without OptionalObject to sort out null, hence
// ObjectOrEmpty. A null tier decodes to MaxMB 0 with an empty interval.
base::Result<DocTier> DecodeTier(const Value& v, const std::string& what) {
  ObjectReader r(ObjectOrEmpty(v), what);
  DocTier t;
  TAVREL_TRY(Read(r, "max_mb", t.MaxMB));
  TAVREL_TRY(Read(r, "interval", t.Interval));
  TAVREL_TRY(r.Finish(true));
  return t;
}

// A null entry is not skipped, so later entries keep their positions. It decodes to an empty ID,
// which Load then refuses as "config[2]: missing 'id'" if it stood at index 2.
base::Result<DocRepo> DecodeRepo(const Value& v, const std::string& what) {
  ObjectReader r(ObjectOrEmpty(v), what);
  DocRepo e;
  TAVREL_TRY(Read(r, "id", e.ID));
  TAVREL_TRY(Read(r, "repo_url", e.RepoURL));
  TAVREL_TRY(Read(r, "local_path", e.LocalPath));
  TAVREL_TRY(Read(r, "watch_interval", e.WatchInterval));
  TAVREL_TRY(Read(r, "commit_interval", e.CommitInterval));
  TAVREL_TRY(Read(r, "access", e.Access));
  TAVREL_TRY(Read(r, "global_slots", e.GlobalSlots));
  TAVREL_TRY(Read(r, "max_batch_files", e.MaxBatchFiles));
  TAVREL_TRY(Read(r, "max_batch_mib", e.MaxBatchMiB));
  TAVREL_TRY(Read(r, "backlog_flush_mib", e.BacklogFlushMiB));
  TAVREL_TRY(Read(r, "shutdown_commit_timeout", e.ShutdownCommitTimeout));
  TAVREL_TRY(Read(r, "lock_first", e.LockFirst));
  TAVREL_TRY(Read(r, "edit_passports", e.EditPassports));
  TAVREL_TRY(Read(r, "edit_passport_ttl", e.EditPassportTTL));
  TAVREL_TRY(Read(r, "edit_passport_heartbeat", e.EditPassportHeartbeat));
  TAVREL_TRY(Read(r, "edit_passport_max_session", e.EditPassportMaxSession));
  TAVREL_TRY(Read(r, "edit_passport_close_grace", e.EditPassportCloseGrace));
  if (const Value* pats = TAVREL_TRY(r.OptionalArray("shout_patterns"))) {
    for (size_t i = 0; i < pats->size(); ++i) {
      const Value& p = (*pats)[i];
      if (p.is_null()) {
        // Null takes a slot as empty text, so index k in RepoOf's pattern errors still matches the
        // file. RepoOf drops empty patterns when it copies the list.
        e.ShoutPatterns.emplace_back();
      } else if (p.is_string()) {
        e.ShoutPatterns.push_back(p.get<std::string>());
      } else {
        // Read works on named members, so the type of an element is checked by hand. A number at
        // index 1 of the first repository gives "config.repositories[0].shout_patterns[1]: value
        // must be a string".
        return base::Fail(base::Sprintf("%s.shout_patterns[%d]: value must be a string", what, i));
      }
    }
  }
  TAVREL_TRY(Read(r, "rate_limit_shout", e.RateLimitShout));
  TAVREL_TRY(Read(r, "poll_interval", e.PollInterval));
  if (const Value* tiers = TAVREL_TRY(r.OptionalArray("commit_tiers"))) {
    for (size_t i = 0; i < tiers->size(); ++i) {
      // File order has to survive here, because RepoOf compares each tier with the one before it.
      e.CommitTiers.push_back(TAVREL_TRY(DecodeTier((*tiers)[i], base::Sprintf("%s.commit_tiers[%d]", what, i))));
    }
  }
  TAVREL_TRY(r.Finish(true));
  return e;
}

}  // namespace

// Members are read in the order below, not in file order, and the first failure returns at once;
// of two bad members the one read earlier is reported. A wrong type inside a repository fails the
// whole document, whichever part the caller wants.
base::Result<Document> DecodeDocument(const Value& value) {
  ObjectReader r(ObjectOrEmpty(value), "config");
  Document d;
  TAVREL_TRY(Read(r, "server_id", d.ServerID));
  TAVREL_TRY(Read(r, "server_display_name", d.ServerDisplayName));
  TAVREL_TRY(Read(r, "client_role", d.ClientRole));
  if (const Value* t = TAVREL_TRY(r.OptionalObject("transport"))) d.Transport = TAVREL_TRY(DecodeTransport(*t));
  if (const Value* p = TAVREL_TRY(r.OptionalObject("projection"))) d.Projection = TAVREL_TRY(DecodeProjection(*p));
  if (const Value* u = TAVREL_TRY(r.OptionalObject("update"))) d.Update = TAVREL_TRY(DecodeUpdate(*u));
  if (const Value* repos = TAVREL_TRY(r.OptionalArray("repositories"))) {
    for (size_t i = 0; i < repos->size(); ++i) {
      d.Repositories.push_back(TAVREL_TRY(DecodeRepo((*repos)[i], base::Sprintf("config.repositories[%d]", i))));
    }
  }
  TAVREL_TRY(r.Finish(true));
  return d;
}

std::string CleanTrimmed(std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  // The empty case is settled before CleanPath is called, so "not given" stays an empty text
  // whatever cleaning would make of an empty path.
  return t.empty() ? std::string() : base::CleanPath(t);
}

}  // namespace tavrel::config
