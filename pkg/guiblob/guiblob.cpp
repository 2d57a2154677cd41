// guiblob.cpp: interface-state records and their checks.
#include "pkg/guiblob/guiblob.hpp"

#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::guiblob {

namespace {

// Turns interface-state writes and states into JSON and checks them against the limits in the
// header. Checks run in sequence and the first that fails gives the error: data, then the encoded
// size, then the version. The state overload of Validate applies its own realm and version rules
// first, then builds a Write from its version and data and hands it to the write overload.
base::Status CheckData(const std::string& data) {
  if (data.size() > kMaxDataBytes || !base::ValidUTF8(data)) return base::Fail("invalid GUI blob size or encoding");
  return base::Ok();
}

base::Status CheckVersion(const std::string& version) {
  if (!version.empty() && !base::Uuid::Parse(version)) return base::Fail("invalid GUI blob version");
  return base::Ok();
}

// Escaping can grow data that passed CheckData, so the encoded record is measured on its own.
base::Status CheckEnvelope(const base::json::Value& v) {
  if (base::json::Encode(v).size() > kMaxEnvelopeBytes) return base::Fail("GUI blob exceeds transport envelope");
  return base::Ok();
}

}  // namespace

base::json::Value ToJSON(const Write& w) {
  base::json::Value v = base::json::Value::object();
  v["expected"] = w.Expected;
  v["data"] = w.Data;
  return v;
}

base::json::Value ToJSON(const State& s) {
  base::json::Value v = base::json::Value::object();
  v["realm_id"] = s.RealmID;
  v["version"] = s.Version;
  v["data"] = s.Data;
  if (s.Conflict) v["conflict"] = true;
  return v;
}

base::Status Validate(const Write& w) {
  TAVREL_TRY(CheckData(w.Data));
  TAVREL_TRY(CheckEnvelope(ToJSON(w)));
  return CheckVersion(w.Expected);
}

base::Status Validate(const State& s) {
  if (!base::Uuid::Parse(s.RealmID)) return base::Fail("invalid GUI blob realm");
  if (s.Version.empty() && !s.Data.empty()) return base::Fail("unversioned GUI blob");
  // The envelope is measured on the write form, so realm_id and conflict do not count towards it.
  return Validate(Write{.Expected = s.Version, .Data = s.Data});
}

}  // namespace tavrel::guiblob
