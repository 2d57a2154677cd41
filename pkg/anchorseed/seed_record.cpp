// seed_record.cpp: the anchor seed record: its byte form, its atomic write
// and its reader.
#include <string>
#include <string_view>

#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::anchorseed {

namespace json = base::json;

// Built on the first call and shared from then on, so that a caller can recognise this refusal
// with base::Is instead of matching its text.
const base::Error& ErrNoConfirmedSeedRevision() {
  static const base::Error err = base::Error::New("legacy remote entry has no confirmed seed revision");
  return err;
}

std::string encodeAnchorSeed(const anchorSeed& seed) {
  json::Value v = json::Value::object();
  v["schema"] = kSeedSchema;
  v["revision"] = seed.revision;
  v["dirs"] = seed.dirs;
  v["files"] = seed.files;
  return json::Encode(v);
}

std::filesystem::path anchorSeedPath(const std::filesystem::path& root) { return root / kMetadataFolder / kSeedFile; }

base::Status writeAnchorSeed(const std::filesystem::path& root, const anchorSeed& seed) {
  // No create_dir: the record belongs in the working copy's own metadata
  // folder, and a missing one means this is not the folder we think it is.
  return base::WriteFileAtomic(anchorSeedPath(root), encodeAnchorSeed(seed), base::StateFileStyle(".anchor-seed-"));
}

// Parses the JSON, reads the typed members, then checks the values against each other. The first
// failure returns at once, so no half-filled seed gets out.
base::Result<anchorSeed> decodeAnchorSeed(std::string_view bytes) {
  json::DecodeOptions opts;
  opts.max_bytes = kSeedMaxBytes;
  // Otherwise a record naming revision twice, say 0 and then 7, would be settled by whichever one
  // the parser kept.
  opts.reject_duplicate_keys = true;
  const json::Value doc = TAVREL_TRY(json::Decode(bytes, opts));
  json::ObjectReader r(doc, "anchor seed");
  const std::string schema = TAVREL_TRY(r.String("schema"));
  if (schema != kSeedSchema) return base::Fail(base::Errorf("schema %q is not %q", schema, kSeedSchema));
  anchorSeed seed;
  seed.revision = TAVREL_TRY(r.Int("revision"));
  // A missing count reads as 0, while one of the wrong type still fails.
  seed.dirs = TAVREL_TRY(r.OptionalInt("dirs")).value_or(0);
  seed.files = TAVREL_TRY(r.OptionalInt("files")).value_or(0);
  if (seed.revision < 0 || seed.dirs < 0 || seed.files < 0) return base::Fail("negative revision or count");
  if (seed.revision == 0 && (seed.dirs != 0 || seed.files != 0)) {
    return base::Fail("revision 0 counts folders or files");
  }
  // With false, members not read above are tolerated, such as an "extra" beside the known ones.
  TAVREL_TRY(r.Finish(false));
  return seed;
}

base::Result<anchorSeed> readAnchorSeed(const std::filesystem::path& root) {
  const std::filesystem::path path = anchorSeedPath(root);
  auto seed = base::ReadFileLimited(path, kSeedMaxBytes).and_then(decodeAnchorSeed);
  // The %w keeps the cause inside the new error, so a caller can still ask whether the file was
  // missing.
  if (!seed) return base::Fail(base::Errorf("anchor seed record %s: %w", path.string(), seed.error()));
  return seed;
}

// Folds every read failure into the one shared error and drops the detail that readAnchorSeed
// gives. Revision 0 decodes as an empty tree but is refused here too.
base::Result<int64_t> readAnchorSeedRevision(const std::filesystem::path& root) {
  auto seed = readAnchorSeed(root);
  if (!seed || seed->revision <= 0) return base::Fail(ErrNoConfirmedSeedRevision());
  return seed->revision;
}

}  // namespace tavrel::anchorseed
