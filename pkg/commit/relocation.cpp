// relocation.cpp: the relocation proof of an unfinished publication and its rebinding at the new root.
#include "pkg/commit/relocation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/transaction.hpp"

namespace tavrel::commit {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// Relative to the root and ending in a slash, so a file name can be appended directly.
constexpr const char* kJournalFolder = ".tavrel/commit_cache/";
// This journal has to exist for a relocation; the previous one may be absent.
constexpr const char* kCurrentJournal = "transaction.json";
constexpr const char* kPreviousJournal = "previous-transaction.json";

// True just for a path that is already in its cleaned form, so "/a/../b" is refused. The roots are
// later compared as plain text, which works only if one folder has one spelling.
bool CleanAbsolute(const std::string& p) { return base::IsAbsPath(p) && base::CleanPath(p) == p; }

base::json::EncodeOptions Compact() {
  base::json::EncodeOptions o;
  o.indent = -1;
  o.escape_html = true;
  return o;
}

// A JSON text for s, as the journal writers escape it.
std::string TextJSON(const std::string& s) { return base::json::Encode(Value(s), Compact()); }

// The object of members (raw JSON texts) with "wc" set to wc, compact and in
// name order: the one form that the proof hashes and archives compare.
base::Result<std::string> CompactWith(const std::map<std::string, std::string>& members,
                                      const std::optional<std::string>& wc) {
  // A copy, so the caller's members keep their own wc. The map sorts by name, which makes the
  // result independent of the order in the file: b=2, a=1 and wc "W" give {"a":1,"b":2,"wc":"W"}.
  std::map<std::string, std::string> all = members;
  if (wc) all["wc"] = TextJSON(*wc);
  std::string out = "{";
  for (const auto& [name, raw] : all) {
    // Longer than 1 means that something follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += TextJSON(name);
    out += ':';
    out += TAVREL_TRY(base::json::Reformat(raw, Compact()));
  }
  out += '}';
  return out;
}

// Values stay raw JSON text instead of being decoded, so members this code knows nothing about are
// carried through to the rebound journal.
base::Result<std::map<std::string, std::string>> DecodeMembers(const std::string& bytes) {
  base::json::DecodeOptions opts;
  opts.max_bytes = static_cast<size_t>(kIntentFileMax);
  auto pairs = TAVREL_TRY(base::json::RawMembers(bytes, opts));
  std::map<std::string, std::string> members;
  for (auto& [name, raw] : pairs) members[name] = std::move(raw);
  return members;
}

// The "wc" member as text; none when it is missing or not a text.
std::optional<std::string> WorkingCopyOf(const std::map<std::string, std::string>& members) {
  auto it = members.find("wc");
  if (it == members.end()) return std::nullopt;
  auto v = base::json::Decode(it->second);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// lstat does not follow links, so a symbolic link to a folder is refused, as is a missing folder.
base::Status CheckPlainFolder(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("publication relocation metadata parent is not plain");
  }
  return base::Ok();
}

}  // namespace

namespace detail {

// Gives no value when the file is absent and an error for anything that is not a plain file of at
// most limit bytes below plain folders.
base::Result<std::optional<std::string>> relocationRead(const std::string& root, const std::string& rel, size_t limit) {
  const fs::path file(base::CleanPath((fs::path(root) / rel).string()));
  const fs::path top(base::CleanPath(root));
  // Checks the folders from the file up to the root itself: for root /w and the current journal
  // that is /w/.tavrel/commit_cache, /w/.tavrel and /w.
  for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
    TAVREL_TRY(CheckPlainFolder(dir));
    if (dir == top) break;
    // A folder that is its own parent is the top of the file system. Getting there means that the
    // path never passed through root, and the loop would not end otherwise.
    if (dir == dir.parent_path()) return base::Fail("metadata escaped relocation root");
  }
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    // ENOENT alone means absence; any other failure is reported, so an unreadable journal is not
    // mistaken for a missing one.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::ErrnoError("lstat", file.string(), errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    return base::Fail("invalid publication relocation metadata");
  }
  // Reads one byte past the limit, so that a file that is too long is noticed and not silently
  // cut.
  std::string bytes = TAVREL_TRY(base::ReadFilePrefix(file, limit + 1, base::FileLinks::kRefuse));
  // The file may have grown since the lookup.
  if (bytes.size() > limit) return base::Fail("invalid publication relocation metadata");
  return std::optional<std::string>(std::move(bytes));
}

// Reads the journals and the native writer record below root, checks that they belong to this
// publication, and hashes them into a proof that comes out the same before and after rebinding.
base::Result<relocationState> publicationRelocationState(const std::string& root, const std::string& source,
                                                         const std::string& target, const std::string& repo_id,
                                                         const std::string& repo_url) {
  // root tells which side of the move is read, so it must be one of the two.
  if (!CleanAbsolute(root) || !CleanAbsolute(source) || !CleanAbsolute(target) || source == target ||
      (root != source && root != target)) {
    return base::Fail("invalid publication relocation roots");
  }
  if (HasPendingLocalTransaction(root)) return base::Fail("receipted local mutation prevents publication relocation");

  relocationState state;
  std::map<std::string, std::string> proof;
  std::vector<std::string> ids;
  for (const char* name : {kCurrentJournal, kPreviousJournal}) {
    const std::string rel = std::string(kJournalFolder) + name;
    std::optional<std::string> raw = TAVREL_TRY(relocationRead(root, rel, static_cast<size_t>(kIntentFileMax)));
    if (!raw) {
      if (std::string_view(name) == kCurrentJournal) return base::Fail("missing unfinished publication");
      continue;
    }
    std::map<std::string, std::string> members = TAVREL_TRY(DecodeMembers(*raw));
    const std::optional<std::string> wc = WorkingCopyOf(members);
    // At the source a journal must name the source. At the target it may name either root, because
    // an interrupted rebinding can leave one journal rewritten and the other not.
    if (!wc || (*wc != source && *wc != target) || (root == source && *wc != source)) {
      return base::Fail("publication belongs to another working copy");
    }
    auto intent = ReadIntentRecord(fs::path(root) / rel, repo_url, repo_id, *wc);
    if (!intent) return base::Fail(base::Errorf("invalid relocation publication: %w", intent.error()));
    if (!*intent) {
      return base::Fail(
          base::Errorf("invalid relocation publication: %w", base::Error::New("publication journal vanished")));
    }
    const CommitIntent& in = **intent;
    if (in.repo_id != repo_id || in.repo_url != repo_url) return base::Fail("publication repository differs");
    // Just the current journal must be unfinished; the previous one may well be done.
    if (std::string_view(name) == kCurrentJournal && in.phase == kPhaseDone) {
      return base::Fail("publication no longer requires relocation");
    }
    ids.push_back(in.id);
    // wc is set to source whatever the journal says, so rewriting it to target later does not
    // change the proof. This has to come before the next line, which moves members away.
    proof[name] = TAVREL_TRY(CompactWith(members, source));
    state.intents.push_back(relocationIntent{.name = name, .raw = std::move(*raw), .value = std::move(members)});
  }

  std::optional<std::string> writer = TAVREL_TRY(relocationRead(root, kNativeWriterRecord, kNativeWriterRecordMax));
  // An absent or empty record names no owner and passes; any other must name the id of one of the
  // journals just read.
  if (writer && !writer->empty()) {
    const std::string head = std::string(kNativeWriterSchema) + "\n";
    bool owned = writer->size() > head.size() && writer->starts_with(head) && writer->back() == '\n';
    if (owned) {
      // The record is the schema line, the owner and a final newline. With head "S\n" and record
      // "S\nid1\n" the owner has 6 - 2 - 1 = 3 characters. The size test above keeps this
      // subtraction from going below zero.
      const std::string owner = writer->substr(head.size(), writer->size() - head.size() - 1);
      owned = std::find(ids.begin(), ids.end(), owner) != ids.end();
    }
    if (!owned) return base::Fail("unproven native publication owner");
  }
  // An absent record is hashed as null and an empty one as an empty text, so the proof tells them
  // apart. Base64 lets arbitrary bytes stand in JSON.
  proof["native_writer"] = writer ? TextJSON(base::json::Base64Encode(*writer)) : std::string("null");
  state.proof = base::Sha256Hex(TAVREL_TRY(CompactWith(proof, std::nullopt)));
  return state;
}

}  // namespace detail

using detail::publicationRelocationState;
using detail::relocationRead;
using detail::relocationIntent;
using detail::relocationState;

base::Result<std::string> PublicationRelocationProof(const std::string& root, const std::string& source,
                                                     const std::string& target, const std::string& repo_id,
                                                     const std::string& repo_url) {
  relocationState state = TAVREL_TRY(publicationRelocationState(root, source, target, repo_id, repo_url));
  return state.proof;
}

// Points the moved journals at target, keeping the original bytes in an archive. It can be
// repeated after an interruption: finished steps are recognised and skipped.
base::Status RebindRelocatedPublication(const std::string& source, const std::string& target,
                                        const std::string& repo_id, const std::string& repo_url,
                                        const std::string& expected_proof) {
  // A SHA-256 in hex has 64 digits, so an empty or cut proof is refused before anything is read.
  if (expected_proof.size() != 64) return base::Fail("missing private relocation proof");
  relocationState state = TAVREL_TRY(publicationRelocationState(target, source, target, repo_id, repo_url));
  if (state.proof != expected_proof) return base::Fail("publication changed after relocation snapshot");

  const fs::path folder = fs::path(target) / kJournalFolder;
  for (const relocationIntent& in : state.intents) {
    const std::string wc = WorkingCopyOf(in.value).value_or("");
    // The proof is part of the name, so an archive from a different snapshot is not picked up by
    // mistake.
    const std::string archiveName = "relocated-" + expected_proof + "-" + in.name;
    std::optional<std::string> archive = TAVREL_TRY(
        relocationRead(target, std::string(kJournalFolder) + archiveName, static_cast<size_t>(kIntentFileMax)));
    if (archive) {
      std::map<std::string, std::string> original = TAVREL_TRY(DecodeMembers(*archive));
      if (WorkingCopyOf(original) != source) return base::Fail("relocation archive source differs");
      // Both sides get the same wc, so the comparison is about the other members; layout and
      // member order do not matter either.
      if (TAVREL_TRY(CompactWith(original, target)) != TAVREL_TRY(CompactWith(in.value, target))) {
        return base::Fail("relocation archive differs from publication");
      }
    } else {
      // The archive is written before the journal is changed, so a journal that already names
      // target without one did not come from this procedure.
      if (wc != source) return base::Fail("rebound publication lacks original archive");
      // Must precede the rewrite below. If the run stops between the two, the next one finds the
      // archive, sees that the journal still names source, and carries on.
      TAVREL_TRY(atomicWriteStringInExistingDir(folder / archiveName, in.raw));
    }
    // A journal that an earlier run has already rebound is left as it is.
    if (wc != target) {
      base::json::EncodeOptions indented;
      indented.indent = 2;
      indented.escape_html = true;
      indented.trailing_newline = true;
      const std::string text = TAVREL_TRY(base::json::Reformat(TAVREL_TRY(CompactWith(in.value, target)), indented));
      TAVREL_TRY(atomicWriteBytesInExistingDir(folder / in.name, text));
    }
  }
  return base::Ok();
}

}  // namespace tavrel::commit
