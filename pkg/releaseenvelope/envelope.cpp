// envelope.cpp: strict decoding and the rules of the envelope and the artifact manifest.
#include "pkg/releaseenvelope/envelope.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/releaseenvelope/signify.hpp"

namespace tavrel::releaseenvelope {
namespace {

namespace json = base::json;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// One JSON object, nothing but white space after it, no member named twice.
base::Result<json::Value> DecodeStrict(std::string_view bytes) {
  // One leading byte order mark is dropped before anything is measured, so the offset found below
  // counts from the first byte after it.
  if (bytes.starts_with(kBOM)) bytes.remove_prefix(kBOM.size());
  const json::DecodeOptions opts{.max_bytes = kMaxDocumentBytes, .reject_duplicate_keys = true};
  // Finding the end of the first value separately lets the remainder be judged on its own, before
  // anything is decoded.
  const size_t end = TAVREL_TRY(json::FirstValueEnd(bytes, opts));
  const std::string_view rest = bytes.substr(end);
  if (!base::TrimSpace(rest).empty()) {
    // Both outcomes are refusals; the second scan only picks the message. "{} {}" reports a
    // trailing JSON value, "{} x" reports trailing data with the parser's reason.
    auto second = json::FirstValueEnd(rest, opts);
    if (second) return base::Fail("document contains trailing JSON value");
    return base::Fail(base::Errorf("document contains trailing data: %w", second.error()));
  }
  json::Value v = TAVREL_TRY(json::Decode(bytes.substr(0, end), opts));
  // A lone array, string or number is valid JSON but has no members to read, so it stops here.
  if (!v.is_object()) return base::Fail("document is not a JSON object");
  return v;
}

// Reads members the way a typed decoder fills a record: an absent or null
// member leaves the zero value, a member of another type is refused, and so
// is a member the record does not have (Finish).
class Members {
 public:
  // v is kept by reference and must outlive this object. r_ is declared before what_, so it copies
  // the text before the move empties it; swapping the two fields would leave r_ with a moved-from
  // name.
  Members(const json::Value& v, std::string what) : v_(v), r_(v, what), what_(std::move(what)) {}

  base::Result<std::string> Text(std::string_view key) {
    // An absent text comes back empty here, and the later checks decide whether that is allowed.
    auto s = TAVREL_TRY(r_.OptionalString(key));
    return s.value_or("");
  }
  base::Result<int64_t> Int(std::string_view key) {
    auto n = TAVREL_TRY(r_.OptionalInt(key));
    return n.value_or(0);
  }
  // An unsigned 64-bit integer: a negative or fractional number is refused.
  base::Result<uint64_t> Unsigned(std::string_view key) {
    // This method looks the member up in v_ itself, so it has to report the key to the reader;
    // otherwise Finish would refuse it as unknown.
    r_.Accept(key);
    const auto it = v_.find(std::string(key));
    if (it == v_.end() || it->is_null()) return uint64_t{0};
    // Covers the full unsigned range, up to 18446744073709551615, which a signed read could not
    // hold. A number written as 5.0 is a floating-point value and falls through to the refusal.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return base::Fail(base::Sprintf("%s: member %q must be an unsigned integer", what_, key));
  }
  base::Result<const json::Value*> Array(std::string_view key) { return r_.OptionalArray(key); }
  // Call it after every member has been asked for: a key not yet read at this point counts as
  // unknown.
  base::Status Finish() { return r_.Finish(/*strict=*/true); }

 private:
  const json::Value& v_;
  json::ObjectReader r_;
  std::string what_;
};

base::Status RequireIdentifier(std::string_view value, std::string_view name) {
  if (!ValidIdentifier(value)) return base::Fail(base::Errorf("%s is invalid", name));
  return base::Ok();
}

base::Status RequirePositive(uint64_t sequence, uint64_t epoch) {
  // An absent member reads as zero, so this also refuses documents that leave either number out.
  if (sequence == 0 || epoch == 0) return base::Fail("sequence and security_epoch must be positive");
  return base::Ok();
}

base::Result<Component> ReadComponent(const json::Value& v, size_t index) {
  Members m(v, base::Sprintf("component %d", index));
  Component c;
  c.Name = TAVREL_TRY(m.Text("name"));
  c.Platform = TAVREL_TRY(m.Text("platform"));
  c.Manifest = TAVREL_TRY(m.Text("manifest"));
  TAVREL_TRY(m.Finish());
  return c;
}

// Checks one component and also rewrites its manifest path in canonical form. seen is carried from
// call to call by the caller, which is how duplicates across the list are found.
base::Status CheckComponent(Component& c, size_t index, std::set<std::pair<std::string, std::string>>& seen) {
  if (base::Status st = RequireIdentifier(c.Name, "component name"); !st) {
    return base::Fail(base::Errorf("component %d: %w", index, st.error()));
  }
  if (base::Status st = RequireIdentifier(c.Platform, "component platform"); !st) {
    return base::Fail(base::Errorf("component %d: %w", index, st.error()));
  }
  auto path = SafeRelativePath(c.Manifest);
  // The leading slash demands a folder: "cli/manifest.json" passes, a bare "manifest.json" does
  // not.
  if (!path || !path->ends_with("/manifest.json")) {
    return base::Fail(base::Sprintf("component %d manifest must be a safe path ending in /manifest.json", index));
  }
  c.Manifest = std::move(*path);
  // The key is the pair, so one name may appear for several platforms, but not twice for the same
  // one.
  if (!seen.emplace(c.Name, c.Platform).second) {
    return base::Fail(base::Sprintf("duplicate component %s/%s", c.Name, c.Platform));
  }
  return base::Ok();
}

// The members of the envelope, read but not yet checked.
base::Result<Envelope> ReadEnvelope(const json::Value& v) {
  Members m(v, "release envelope");
  Envelope e;
  e.SchemaVersion = TAVREL_TRY(m.Int("schema_version"));
  e.ReleaseID = TAVREL_TRY(m.Text("release_id"));
  e.Sequence = TAVREL_TRY(m.Unsigned("sequence"));
  e.SecurityEpoch = TAVREL_TRY(m.Unsigned("security_epoch"));
  e.KeyID = TAVREL_TRY(m.Text("key_id"));
  e.ExpiresAt = TAVREL_TRY(m.Text("expires_at"));
  const json::Value* components = TAVREL_TRY(m.Array("components"));
  // Unknown members of the envelope are refused before any component is read, so that error comes
  // first.
  TAVREL_TRY(m.Finish());
  // An absent or null list leaves Components empty here; ParseEnvelope refuses it afterwards.
  if (components != nullptr) {
    for (size_t i = 0; i < components->size(); ++i) {
      e.Components.push_back(TAVREL_TRY(ReadComponent((*components)[i], i)));
    }
  }
  return e;
}

base::Result<Artifact> ReadArtifact(const json::Value& v, size_t index) {
  Members m(v, base::Sprintf("artifact %d", index));
  Artifact a;
  a.Source = TAVREL_TRY(m.Text("source"));
  a.SHA256 = TAVREL_TRY(m.Text("sha256"));
  // Read as a signed number, so a negative size gets this far and is refused by CheckArtifact with
  // the artifact's index.
  a.Size = TAVREL_TRY(m.Int("size"));
  a.Kind = TAVREL_TRY(m.Text("kind"));
  TAVREL_TRY(m.Finish());
  return a;
}

base::Result<ArtifactManifest> ReadManifest(const json::Value& v) {
  Members m(v, "artifact manifest");
  ArtifactManifest a;
  a.SchemaVersion = TAVREL_TRY(m.Int("schema_version"));
  a.ReleaseID = TAVREL_TRY(m.Text("release_id"));
  a.Sequence = TAVREL_TRY(m.Unsigned("sequence"));
  a.SecurityEpoch = TAVREL_TRY(m.Unsigned("security_epoch"));
  a.KeyID = TAVREL_TRY(m.Text("key_id"));
  a.Component = TAVREL_TRY(m.Text("component"));
  a.Platform = TAVREL_TRY(m.Text("platform"));
  a.Version = TAVREL_TRY(m.Text("version"));
  const json::Value* artifacts = TAVREL_TRY(m.Array("artifacts"));
  TAVREL_TRY(m.Finish());
  if (artifacts != nullptr) {
    for (size_t i = 0; i < artifacts->size(); ++i) a.Artifacts.push_back(TAVREL_TRY(ReadArtifact((*artifacts)[i], i)));
  }
  return a;
}

// Upper-case digits are refused, so a digest has one spelling and can be compared as plain text.
bool LowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Status CheckArtifact(Artifact& a, size_t index, std::set<std::string>& seen) {
  auto source = SafeRelativePath(a.Source);
  if (!source) return base::Fail(base::Errorf("artifact %d source: %w", index, source.error()));
  if (!LowerHex64(a.SHA256)) {
    return base::Fail(base::Sprintf("artifact %d sha256 must be 64 lowercase hexadecimal characters", index));
  }
  if (a.Size <= 0) return base::Fail(base::Sprintf("artifact %d size must be positive", index));
  if (base::Status st = RequireIdentifier(a.Kind, "artifact kind"); !st) {
    return base::Fail(base::Errorf("artifact %d: %w", index, st.error()));
  }
  // Compared in canonical form: "bin\tool" and "bin/tool" name the same source and count as a
  // duplicate.
  if (!seen.insert(*source).second) return base::Fail(base::Errorf("duplicate artifact source %q", *source));
  a.Source = std::move(*source);
  return base::Ok();
}

}  // namespace

base::Result<std::string> SafeRelativePath(std::string_view path) {
  std::string text(base::TrimSpace(path));
  // Backslashes are turned before the path is cleaned, so "..\x" is recognised as "../x" and
  // refused with the other paths that leave the folder.
  std::replace(text.begin(), text.end(), '\\', '/');
  text = std::string(base::TrimSpace(text));
  if (text.empty()) return base::Fail("must be a canonical relative path");
  const std::string clean = base::CleanPath(text);
  // The comparison with the cleaned text refuses what is not canonical, such as "a//b", "a/./b" or
  // "a/". The other tests catch paths that cleaning leaves unchanged: ".", "..", "../x" and "/x".
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/") || clean != text) {
    return base::Fail("must be a canonical relative path");
  }
  return clean;
}

// A source is relative to its manifest's folder: "cli/linux/manifest.json" with "bin/tool" gives
// "cli/linux/bin/tool". The source should already have passed SafeRelativePath, because CleanPath
// would resolve a "../" into the parent folder instead of refusing it.
std::string ArtifactPath(std::string_view manifest_path, std::string_view source) {
  const size_t slash = manifest_path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : manifest_path.substr(0, slash);
  return base::CleanPath(folder.empty() ? std::string(source) : std::string(folder) + "/" + std::string(source));
}

base::Result<Component> Envelope::Select(std::string_view name, std::string_view platform) const {
  // The match is exact, including letter case. After ParseEnvelope at most one component can fit,
  // so the order of the list does not matter.
  for (const Component& c : Components) {
    if (c.Name == name && c.Platform == platform) return c;
  }
  return base::Fail(base::Sprintf("release has no component %s/%s", name, platform));
}

base::Result<Envelope> ParseEnvelope(std::string_view bytes, base::WallTime now) {
  const json::Value v = TAVREL_TRY(DecodeStrict(bytes));
  Envelope e = TAVREL_TRY(ReadEnvelope(v));
  if (e.SchemaVersion != 2) return base::Fail(base::Sprintf("unsupported envelope schema_version %d", e.SchemaVersion));
  TAVREL_TRY(RequireIdentifier(e.ReleaseID, "release_id"));
  TAVREL_TRY(RequirePositive(e.Sequence, e.SecurityEpoch));
  TAVREL_TRY(RequireIdentifier(e.KeyID, "key_id"));
  auto expires = base::ParseRFC3339(e.ExpiresAt);
  if (!expires) return base::Fail(base::Errorf("expires_at must be RFC3339: %w", expires.error()));
  e.Expires = expires->time;
  // A zero now switches the expiry check off. Otherwise the moment of expiry itself already counts
  // as expired.
  if (now != base::WallTime{} && e.Expires <= now) {
    return base::Fail(base::Sprintf("release envelope expired at %s", base::FormatRFC3339(e.Expires)));
  }
  if (e.Components.empty()) return base::Fail("release envelope has no components");
  std::set<std::pair<std::string, std::string>> seen;
  // Goes by index into the envelope itself, so the canonical manifest paths written by
  // CheckComponent are the ones returned.
  for (size_t i = 0; i < e.Components.size(); ++i) TAVREL_TRY(CheckComponent(e.Components[i], i, seen));
  return e;
}

base::Result<ArtifactManifest> ParseArtifactManifest(std::string_view bytes) {
  const json::Value v = TAVREL_TRY(DecodeStrict(bytes));
  ArtifactManifest a = TAVREL_TRY(ReadManifest(v));
  if (a.SchemaVersion != 2) {
    return base::Fail(base::Sprintf("unsupported artifact manifest schema_version %d", a.SchemaVersion));
  }
  // The pairs refer to the strings without copying them. The first bad member in this order
  // decides the error, and an absent one is checked as an empty text.
  for (const auto& [value, name] : {std::pair<const std::string&, std::string_view>{a.ReleaseID, "release_id"},
                                    {a.KeyID, "key_id"},
                                    {a.Component, "component"},
                                    {a.Platform, "platform"},
                                    {a.Version, "version"}}) {
    TAVREL_TRY(RequireIdentifier(value, name));
  }
  TAVREL_TRY(RequirePositive(a.Sequence, a.SecurityEpoch));
  if (a.Artifacts.empty()) return base::Fail("artifact manifest has no artifacts");
  // Lives for one manifest only: sources must be unique within it, while two manifests may use the
  // same one.
  std::set<std::string> seen;
  for (size_t i = 0; i < a.Artifacts.size(); ++i) TAVREL_TRY(CheckArtifact(a.Artifacts[i], i, seen));
  return a;
}

}  // namespace tavrel::releaseenvelope
