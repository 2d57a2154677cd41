// document.cpp: strict mapping of config.json onto the document model.
#include "pkg/config/document.hpp"

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/lexical_path.hpp"

namespace tavrel::config {
namespace {

using base::json::ObjectReader;
using base::json::Value;

// Null stands for an absent value: an empty object keeps every default.
const Value& ObjectOrEmpty(const Value& v) {
  static const Value kEmpty = Value::object();
  return v.is_null() ? kEmpty : v;
}

base::Status ReadText(ObjectReader& r, std::string_view key, std::string& out) {
  auto v = TAVREL_TRY(r.OptionalString(key));
  if (v) out = std::move(*v);
  return base::Ok();
}

base::Status ReadInt(ObjectReader& r, std::string_view key, int64_t& out) {
  auto v = TAVREL_TRY(r.OptionalInt(key));
  if (v) out = *v;
  return base::Ok();
}

base::Status ReadNumber(ObjectReader& r, std::string_view key, double& out) {
  auto v = TAVREL_TRY(r.OptionalNumber(key));
  if (v) out = *v;
  return base::Ok();
}

base::Status ReadBool(ObjectReader& r, std::string_view key, bool& out) {
  auto v = TAVREL_TRY(r.OptionalBool(key));
  if (v) out = *v;
  return base::Ok();
}

base::Result<DocTransport> DecodeTransport(const Value& v) {
  ObjectReader r(v, "config.transport");
  DocTransport t;
  TAVREL_TRY(ReadText(r, "identity_file", t.IdentityFile));
  TAVREL_TRY(ReadText(r, "known_hosts", t.KnownHosts));
  TAVREL_TRY(r.Finish(true));
  return t;
}

base::Result<DocProjection> DecodeProjection(const Value& v) {
  ObjectReader r(v, "config.projection");
  DocProjection p;
  TAVREL_TRY(ReadText(r, "working_copy", p.WorkingCopy));
  TAVREL_TRY(ReadText(r, "relative_view_path", p.RelativeViewPath));
  TAVREL_TRY(ReadText(r, "cache_path", p.CachePath));
  TAVREL_TRY(ReadText(r, "interval", p.Interval));
  TAVREL_TRY(r.Finish(true));
  return p;
}

base::Result<DocUpdateSSH> DecodeUpdateSSH(const Value& v) {
  ObjectReader r(v, "config.update.ssh");
  DocUpdateSSH s;
  TAVREL_TRY(ReadText(r, "identity_file", s.IdentityFile));
  TAVREL_TRY(ReadText(r, "known_hosts", s.KnownHosts));
  TAVREL_TRY(ReadInt(r, "port", s.Port));
  TAVREL_TRY(ReadText(r, "host_name", s.HostName));
  TAVREL_TRY(r.Finish(true));
  return s;
}

base::Result<DocUpdate> DecodeUpdate(const Value& v) {
  ObjectReader r(v, "config.update");
  DocUpdate u;
  TAVREL_TRY(ReadBool(r, "enabled", u.Enabled));
  TAVREL_TRY(ReadText(r, "repo_url", u.RepoURL));
  TAVREL_TRY(ReadText(r, "channel", u.Channel));
  TAVREL_TRY(ReadText(r, "component", u.Component));
  TAVREL_TRY(ReadText(r, "platform", u.Platform));
  TAVREL_TRY(ReadText(r, "state_path", u.StatePath));
  TAVREL_TRY(ReadText(r, "stage_root", u.StageRoot));
  TAVREL_TRY(ReadText(r, "svn_program", u.SVNProgram));
  if (const Value* ssh = TAVREL_TRY(r.OptionalObject("ssh"))) u.SSH = TAVREL_TRY(DecodeUpdateSSH(*ssh));
  TAVREL_TRY(r.Finish(true));
  return u;
}

base::Result<DocTier> DecodeTier(const Value& v, const std::string& what) {
  ObjectReader r(ObjectOrEmpty(v), what);
  DocTier t;
  TAVREL_TRY(ReadNumber(r, "max_mb", t.MaxMB));
  TAVREL_TRY(ReadText(r, "interval", t.Interval));
  TAVREL_TRY(r.Finish(true));
  return t;
}

base::Result<DocRepo> DecodeRepo(const Value& v, const std::string& what) {
  ObjectReader r(ObjectOrEmpty(v), what);
  DocRepo e;
  TAVREL_TRY(ReadText(r, "id", e.ID));
  TAVREL_TRY(ReadText(r, "repo_url", e.RepoURL));
  TAVREL_TRY(ReadText(r, "local_path", e.LocalPath));
  TAVREL_TRY(ReadText(r, "watch_interval", e.WatchInterval));
  TAVREL_TRY(ReadText(r, "commit_interval", e.CommitInterval));
  TAVREL_TRY(ReadText(r, "access", e.Access));
  TAVREL_TRY(ReadInt(r, "global_slots", e.GlobalSlots));
  TAVREL_TRY(ReadInt(r, "max_batch_files", e.MaxBatchFiles));
  TAVREL_TRY(ReadNumber(r, "max_batch_mib", e.MaxBatchMiB));
  TAVREL_TRY(ReadNumber(r, "backlog_flush_mib", e.BacklogFlushMiB));
  TAVREL_TRY(ReadText(r, "shutdown_commit_timeout", e.ShutdownCommitTimeout));
  TAVREL_TRY(ReadBool(r, "lock_first", e.LockFirst));
  TAVREL_TRY(ReadBool(r, "edit_passports", e.EditPassports));
  TAVREL_TRY(ReadText(r, "edit_passport_ttl", e.EditPassportTTL));
  TAVREL_TRY(ReadText(r, "edit_passport_heartbeat", e.EditPassportHeartbeat));
  TAVREL_TRY(ReadText(r, "edit_passport_max_session", e.EditPassportMaxSession));
  TAVREL_TRY(ReadText(r, "edit_passport_close_grace", e.EditPassportCloseGrace));
  if (const Value* pats = TAVREL_TRY(r.OptionalArray("shout_patterns"))) {
    for (size_t i = 0; i < pats->size(); ++i) {
      const Value& p = (*pats)[i];
      if (p.is_null()) {
        e.ShoutPatterns.emplace_back();
      } else if (p.is_string()) {
        e.ShoutPatterns.push_back(p.get<std::string>());
      } else {
        return base::Fail(base::Sprintf("%s.shout_patterns[%d]: value must be a string", what, i));
      }
    }
  }
  TAVREL_TRY(ReadText(r, "rate_limit_shout", e.RateLimitShout));
  TAVREL_TRY(ReadText(r, "poll_interval", e.PollInterval));
  if (const Value* tiers = TAVREL_TRY(r.OptionalArray("commit_tiers"))) {
    for (size_t i = 0; i < tiers->size(); ++i) {
      e.CommitTiers.push_back(TAVREL_TRY(DecodeTier((*tiers)[i], base::Sprintf("%s.commit_tiers[%d]", what, i))));
    }
  }
  TAVREL_TRY(r.Finish(true));
  return e;
}

}  // namespace

base::Result<Document> DecodeDocument(const Value& value) {
  ObjectReader r(ObjectOrEmpty(value), "config");
  Document d;
  TAVREL_TRY(ReadText(r, "server_id", d.ServerID));
  TAVREL_TRY(ReadText(r, "server_display_name", d.ServerDisplayName));
  TAVREL_TRY(ReadText(r, "client_role", d.ClientRole));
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
  return t.empty() ? std::string() : base::CleanPath(t);
}

}  // namespace tavrel::config
