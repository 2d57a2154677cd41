// seed_record.cpp: the anchor seed record: its byte form, its atomic write
// and its reader.
#include <string>

#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::anchorseed {

namespace json = base::json;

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

base::Result<int64_t> readAnchorSeedRevision(const std::filesystem::path& root) {
  auto bytes = base::ReadFileLimited(anchorSeedPath(root), kSeedMaxBytes);
  if (!bytes) return base::Fail(ErrNoConfirmedSeedRevision());
  json::DecodeOptions opts;
  opts.max_bytes = kSeedMaxBytes;
  auto doc = json::Decode(*bytes, opts);
  if (!doc) return base::Fail(ErrNoConfirmedSeedRevision());
  json::ObjectReader r(*doc, "anchor seed");
  auto schema = r.String("schema");
  auto revision = r.Int("revision");
  if (!schema || *schema != kSeedSchema || !revision || *revision <= 0) {
    return base::Fail(ErrNoConfirmedSeedRevision());
  }
  return *revision;
}

}  // namespace tavrel::anchorseed
