// release.cpp: the envelope, the manifest, their signatures and the faults.
#include "internal/testing/releasegen/release.hpp"

#include "pkg/base/clock.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::releasegen {
namespace {

namespace json = base::json;

// Size limits in bytes that the oversize faults exceed by exactly one.
constexpr size_t kDocumentCap = 1 << 20;
constexpr size_t kSignatureCap = 2048;

std::string KeyID(const ReleaseSpec& spec) { return spec.key_id.empty() ? SigningKey::BuildTestKeyID() : spec.key_id; }

// The default depends on the clock, so two calls may give different texts. Callers that sign must
// encode once and keep that string.
std::string Expiry(const ReleaseSpec& spec) {
  if (!spec.expires_at.empty()) return spec.expires_at;
  return base::FormatRFC3339(base::Clock::Real()->WallNow() + std::chrono::hours(24 * 30));
}

// Serves both as the path the envelope names and as the key the manifest is stored under, which
// keeps the two in agreement.
std::string ManifestPath(const ReleaseSpec& spec) {
  return "releases/" + spec.release_id + "/" + spec.platform + "/manifest.json";
}

// MakeHostileRelease searches this layout for literal text, so a change of indent or of the blank
// after a colon breaks its edits.
std::string Text(const json::Value& v) { return json::Encode(v, {.indent = 2, .trailing_newline = true}); }

json::Value EnvelopeValue(const ReleaseSpec& spec) {
  return {
      {"schema_version", 2},
      {"release_id", spec.release_id},
      {"sequence", spec.sequence},
      {"security_epoch", spec.security_epoch},
      {"key_id", KeyID(spec)},
      {"expires_at", Expiry(spec)},
      {"components", json::Value::array(
                         {{{"name", spec.component}, {"platform", spec.platform}, {"manifest", ManifestPath(spec)}}})}};
}

// Repeats the envelope's release, sequence, epoch and key identifier, but has no expiry. An
// artifact's "source" is a bare file name, resolved beside the manifest.
json::Value ManifestValue(const ReleaseSpec& spec) {
  return {{"schema_version", 2},
          {"release_id", spec.release_id},
          {"sequence", spec.sequence},
          {"security_epoch", spec.security_epoch},
          {"key_id", KeyID(spec)},
          {"component", spec.component},
          {"platform", spec.platform},
          {"version", spec.version},
          {"artifacts", json::Value::array({{{"source", spec.bundle_name},
                                             {"sha256", base::Sha256Hex(spec.bundle)},
                                             {"size", static_cast<int64_t>(spec.bundle.size())},
                                             {"kind", spec.bundle_kind}}})}};
}

// text padded with blanks before its final line feed to exactly size bytes
// (blanks keep it valid JSON and change what it says in no way).
std::string PadTo(std::string text, size_t size) {
  // text must not be empty or longer than size, or the unsigned subtraction wraps. A 600 byte text
  // padded to 1048577 gets 1047977 blanks.
  text.insert(text.size() - 1, std::string(size - text.size(), ' '));
  return text;
}

// Only lays the files out; texts and signatures are stored as given, so a caller can pair them
// wrongly on purpose.
Release Assemble(const ReleaseSpec& spec, const std::string& envelope, const std::string& envelope_sig,
                 const std::string& manifest, const std::string& manifest_sig) {
  Release r;
  r.envelope_path = "channels/" + spec.channel + ".v2.json";
  r.manifest_path = ManifestPath(spec);
  r.bundle_path = "releases/" + spec.release_id + "/" + spec.platform + "/" + spec.bundle_name;
  r.files[r.envelope_path] = envelope;
  r.files[r.envelope_path + ".sig"] = envelope_sig;
  r.files[r.manifest_path] = manifest;
  r.files[r.manifest_path + ".sig"] = manifest_sig;
  r.files[r.bundle_path] = spec.bundle;
  return r;
}

}  // namespace

std::string EnvelopeText(const ReleaseSpec& spec) { return Text(EnvelopeValue(spec)); }
std::string ManifestText(const ReleaseSpec& spec) { return Text(ManifestValue(spec)); }

base::Result<Release> MakeRelease(const ReleaseSpec& spec, const SigningKey& key) {
  // Each text is made once, so the bytes signed are the bytes stored.
  const std::string envelope = EnvelopeText(spec), manifest = ManifestText(spec);
  return Assemble(spec, envelope, key.Sign(envelope), manifest, key.Sign(manifest));
}

base::Result<Release> MakeHostileRelease(const ReleaseSpec& spec, const SigningKey& key, Hostile fault) {
  std::string envelope = EnvelopeText(spec), manifest = ManifestText(spec);
  // Captures both texts by reference: a case edits envelope or manifest first and then calls this,
  // so the signatures fit the edited bytes and the edit is the one fault.
  const auto signed_release = [&](const SigningKey& envelope_key, const SigningKey& manifest_key) {
    return Assemble(spec, envelope, envelope_key.Sign(envelope), manifest, manifest_key.Sign(manifest));
  };
  switch (fault) {
    case Hostile::kOtherKey: {
      const SigningKey other = TAVREL_TRY(SigningKey::Generate());
      return signed_release(other, other);
    }
    case Hostile::kEnvelopeNamesOtherKey: {
      // A changed copy of spec alters only the document rebuilt from it; the manifest keeps the
      // original key identifier.
      ReleaseSpec s = spec;
      s.key_id = "tavrel-other-key";
      envelope = EnvelopeText(s);
      return signed_release(key, key);
    }
    case Hostile::kManifestOtherKey: {
      const SigningKey other = TAVREL_TRY(SigningKey::Generate());
      return signed_release(key, other);
    }
    case Hostile::kManifestSequenceOff: {
      ReleaseSpec s = spec;
      // For sequence 1 the envelope says 1 and the manifest 2, both under valid signatures.
      s.sequence = spec.sequence + 1;
      manifest = ManifestText(s);
      return signed_release(key, key);
    }
    case Hostile::kExpired: {
      ReleaseSpec s = spec;
      s.expires_at = base::FormatRFC3339(base::Clock::Real()->WallNow() - std::chrono::seconds(1));
      envelope = EnvelopeText(s);
      return signed_release(key, key);
    }
    case Hostile::kCRLFSignature:
      return Assemble(spec, envelope, key.Sign(envelope, /*crlf=*/true), manifest, key.Sign(manifest));
    case Hostile::kKeyNumberOff: {
      std::string number = key.key_number();
      // Flips the lowest bit of the first byte, so the number surely differs while its length
      // stays the same.
      number[0] = static_cast<char>(number[0] ^ 1);
      return signed_release(key.WithKeyNumber(number), key);
    }
    case Hostile::kEnvelopeTampered: {
      Release r = signed_release(key, key);
      std::string& bytes = r.files[r.envelope_path];
      // 12 is the length of the searched text, so this is the first digit of the number. 1 becomes
      // 9 and 9 becomes 8: still valid JSON of the same length, beside the signature made before
      // the change.
      char& digit = bytes[bytes.find("\"sequence\": ") + 12];
      digit = digit == '9' ? '8' : '9';
      return r;
    }
    case Hostile::kOversizeEnvelope: envelope = PadTo(envelope, kDocumentCap + 1); return signed_release(key, key);
    case Hostile::kOversizeEnvelopeSignature: {
      Release r = signed_release(key, key);
      std::string& sig = r.files[r.envelope_path + ".sig"];
      // Lengthens the first line, signify's comment, and leaves the signature line as it was. A
      // 150 byte file gets 1899 letters and ends at 2049.
      sig.insert(sig.find('\n'), std::string(kSignatureCap + 1 - sig.size(), 'x'));
      return r;
    }
    case Hostile::kOversizeManifest: manifest = PadTo(manifest, kDocumentCap + 1); return signed_release(key, key);
    case Hostile::kTrailingValue: envelope += "{}\n"; return signed_release(key, key);
    case Hostile::kDuplicateMember:
      // Replacing zero characters inserts the line before "security_epoch". The repeated member
      // has the same value, so only the repetition is wrong.
      envelope.replace(envelope.find("  \"security_epoch\""), 0, base::Sprintf("  \"sequence\": %d,\n", spec.sequence));
      return signed_release(key, key);
    case Hostile::kWrongBundleDigest: {
      json::Value m = ManifestValue(spec);
      // A well-formed digest of other bytes; the size stays right, so only the digest can give the
      // fault away.
      m["artifacts"][0]["sha256"] = base::Sha256Hex(spec.bundle + "x");
      manifest = Text(m);
      return signed_release(key, key);
    }
    case Hostile::kWrongBundleSize: {
      json::Value m = ManifestValue(spec);
      m["artifacts"][0]["size"] = static_cast<int64_t>(spec.bundle.size()) + 1;
      manifest = Text(m);
      return signed_release(key, key);
    }
    case Hostile::kTwoBundles: {
      json::Value m = ManifestValue(spec);
      // The copy keeps digest and size but names a file the release does not contain. Swapping the
      // kind gives one artifact of each kind when spec uses either of the two.
      json::Value second = m["artifacts"][0];
      second["source"] = "native-" + spec.bundle_name;
      second["kind"] = spec.bundle_kind == "bundle" ? "bundle-native-files" : "bundle";
      m["artifacts"].push_back(second);
      manifest = Text(m);
      return signed_release(key, key);
    }
    case Hostile::kNoBundle: {
      json::Value m = ManifestValue(spec);
      m["artifacts"][0]["kind"] = "notes";
      manifest = Text(m);
      return signed_release(key, key);
    }
  }
  // Reached only by a value outside the enumeration, as every case returns.
  return base::Fail("unknown release fault");
}

}  // namespace tavrel::releasegen
