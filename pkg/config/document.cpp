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
  TAVREL_TRY(ReadText(r, "identity_file", t.identity_file));
  TAVREL_TRY(ReadText(r, "known_hosts", t.known_hosts));
  TAVREL_TRY(r.Finish(true));
  return t;
}

base::Result<DocProjection> DecodeProjection(const Value& v) {
  ObjectReader r(v, "config.projection");
  DocProjection p;
  TAVREL_TRY(ReadText(r, "working_copy", p.working_copy));
  TAVREL_TRY(ReadText(r, "relative_view_path", p.relative_view_path));
  TAVREL_TRY(ReadText(r, "cache_path", p.cache_path));
  TAVREL_TRY(ReadText(r, "interval", p.interval));
  TAVREL_TRY(r.Finish(true));
  return p;
}

base::Result<DocUpdateSSH> DecodeUpdateSSH(const Value& v) {
  ObjectReader r(v, "config.update.ssh");
  DocUpdateSSH s;
  TAVREL_TRY(ReadText(r, "identity_file", s.identity_file));
  TAVREL_TRY(ReadText(r, "known_hosts", s.known_hosts));
  TAVREL_TRY(ReadInt(r, "port", s.port));
  TAVREL_TRY(ReadText(r, "host_name", s.host_name));
  TAVREL_TRY(r.Finish(true));
  return s;
}

base::Result<DocUpdate> DecodeUpdate(const Value& v) {
  ObjectReader r(v, "config.update");
  DocUpdate u;
  TAVREL_TRY(ReadBool(r, "enabled", u.enabled));
  TAVREL_TRY(ReadText(r, "repo_url", u.repo_url));
  TAVREL_TRY(ReadText(r, "channel", u.channel));
  TAVREL_TRY(ReadText(r, "component", u.component));
  TAVREL_TRY(ReadText(r, "platform", u.platform));
  TAVREL_TRY(ReadText(r, "state_path", u.state_path));
  TAVREL_TRY(ReadText(r, "stage_root", u.stage_root));
  TAVREL_TRY(ReadText(r, "svn_program", u.svn_program));
  if (const Value* ssh = TAVREL_TRY(r.OptionalObject("ssh"))) u.ssh = TAVREL_TRY(DecodeUpdateSSH(*ssh));
  TAVREL_TRY(r.Finish(true));
  return u;
}

base::Result<DocTier> DecodeTier(const Value& v, const std::string& what) {
  ObjectReader r(ObjectOrEmpty(v), what);
  DocTier t;
  TAVREL_TRY(ReadNumber(r, "max_mb", t.max_mb));
  TAVREL_TRY(ReadText(r, "interval", t.interval));
  TAVREL_TRY(r.Finish(true));
  return t;
}

base::Result<DocRepo> DecodeRepo(const Value& v, const std::string& what) {
  ObjectReader r(ObjectOrEmpty(v), what);
  DocRepo e;
  TAVREL_TRY(ReadText(r, "id", e.id));
  TAVREL_TRY(ReadText(r, "repo_url", e.repo_url));
  TAVREL_TRY(ReadText(r, "local_path", e.local_path));
  TAVREL_TRY(ReadText(r, "watch_interval", e.watch_interval));
  TAVREL_TRY(ReadText(r, "commit_interval", e.commit_interval));
  TAVREL_TRY(ReadText(r, "access", e.access));
  TAVREL_TRY(ReadInt(r, "global_slots", e.global_slots));
  TAVREL_TRY(ReadInt(r, "max_batch_files", e.max_batch_files));
  TAVREL_TRY(ReadNumber(r, "max_batch_mib", e.max_batch_mib));
  TAVREL_TRY(ReadNumber(r, "backlog_flush_mib", e.backlog_flush_mib));
  TAVREL_TRY(ReadText(r, "shutdown_commit_timeout", e.shutdown_commit_timeout));
  TAVREL_TRY(ReadBool(r, "lock_first", e.lock_first));
  TAVREL_TRY(ReadBool(r, "edit_passports", e.edit_passports));
  TAVREL_TRY(ReadText(r, "edit_passport_ttl", e.edit_passport_ttl));
  TAVREL_TRY(ReadText(r, "edit_passport_heartbeat", e.edit_passport_heartbeat));
  TAVREL_TRY(ReadText(r, "edit_passport_max_session", e.edit_passport_max_session));
  TAVREL_TRY(ReadText(r, "edit_passport_close_grace", e.edit_passport_close_grace));
  if (const Value* pats = TAVREL_TRY(r.OptionalArray("shout_patterns"))) {
    for (size_t i = 0; i < pats->size(); ++i) {
      const Value& p = (*pats)[i];
      if (p.is_null()) {
        e.shout_patterns.emplace_back();
      } else if (p.is_string()) {
        e.shout_patterns.push_back(p.get<std::string>());
      } else {
        return base::Fail(base::Sprintf("%s.shout_patterns[%d]: value must be a string", what, i));
      }
    }
  }
  TAVREL_TRY(ReadText(r, "rate_limit_shout", e.rate_limit_shout));
  TAVREL_TRY(ReadText(r, "poll_interval", e.poll_interval));
  if (const Value* tiers = TAVREL_TRY(r.OptionalArray("commit_tiers"))) {
    for (size_t i = 0; i < tiers->size(); ++i) {
      e.commit_tiers.push_back(TAVREL_TRY(DecodeTier((*tiers)[i], base::Sprintf("%s.commit_tiers[%d]", what, i))));
    }
  }
  TAVREL_TRY(r.Finish(true));
  return e;
}

}  // namespace

base::Result<Document> DecodeDocument(const Value& value) {
  ObjectReader r(ObjectOrEmpty(value), "config");
  Document d;
  TAVREL_TRY(ReadText(r, "server_id", d.server_id));
  TAVREL_TRY(ReadText(r, "server_display_name", d.server_display_name));
  TAVREL_TRY(ReadText(r, "client_role", d.client_role));
  if (const Value* t = TAVREL_TRY(r.OptionalObject("transport"))) d.transport = TAVREL_TRY(DecodeTransport(*t));
  if (const Value* p = TAVREL_TRY(r.OptionalObject("projection"))) d.projection = TAVREL_TRY(DecodeProjection(*p));
  if (const Value* u = TAVREL_TRY(r.OptionalObject("update"))) d.update = TAVREL_TRY(DecodeUpdate(*u));
  if (const Value* repos = TAVREL_TRY(r.OptionalArray("repositories"))) {
    for (size_t i = 0; i < repos->size(); ++i) {
      d.repositories.push_back(TAVREL_TRY(DecodeRepo((*repos)[i], base::Sprintf("config.repositories[%d]", i))));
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
