// delete_state.cpp: the strict one-file state read, the clean-remote test
// and the byte check against a SHA-1.
#include "pkg/anchoredit/delete_state.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "pkg/anchortree/identity.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchoredit {

namespace {

namespace json = base::json;

// The members a row of the helper's answer record may carry.
constexpr std::string_view kRowMembers[] = {
    "features", "ok",          "detail",    "error",   "hresult",  "provider", "ours",
    "status",   "placeholder", "directory", "on_disk", "modified", "partial",  "in_sync",
    "local",    "usn",         "identity",  "file_id", "size",     "states",
};

// Looks in the raw row rather than the decoded answer, so that a missing count can be told from a
// count of 0. A missing, fractional or negative value gives false; 0 gives true.
bool NonNegativeCount(const json::Value& row, std::string_view key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number_integer() && it->get<int64_t>() >= 0;
}

// Hashes from the descriptor's current offset until end of file or limit bytes, whichever comes
// first. Reaching the limit is not an error, so the caller has to look at count to tell how much
// was hashed.
base::Result<std::string> Sha1Hex(const base::Context& ctx, int fd, int64_t limit, int64_t* count) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) return base::Fail("sha1: cannot initialise");
  std::vector<char> buf(1 << 16);
  *count = 0;
  while (*count < limit) {
    TAVREL_TRY(ctx.Err());
    // The cap keeps the last read within limit: with a limit of 70001, a full first read of 65536
    // bytes leaves 4465 to ask for.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - *count));
    const ssize_t n = ::read(fd, buf.data(), want);
    // An interrupted read delivered nothing, so it is tried again, after another look at ctx.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", "file-delete-content-proof", errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n)) != 1) return base::Fail("sha1: update failed");
    *count += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return base::Fail("sha1: final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; i++) {
    // High half first, so byte 0x3f becomes "3f"; a SHA-1 gives 40 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace

base::Result<AnchorDeleteFileState> DecodeAnchorDeleteFileState(std::string_view answer) {
  if (answer.size() > kDeleteStateMaxBytes) return base::Fail(std::string(kErrDeleteStateTooLarge));
  auto doc = json::Decode(answer, {.max_bytes = kDeleteStateMaxBytes, .reject_duplicate_keys = true});
  if (!doc) {
    // The parser's error is recognised by its exact text. If that text changes, trailing data is
    // still refused, but with the parser's own message.
    if (doc.error().Message() == "json: trailing data after value")
      return base::Fail(std::string(kErrDeleteStateTrailing));
    return base::Fail(doc.error());
  }
  json::ObjectReader top(*doc, "file deletion metadata");
  const std::optional<std::string> schema = TAVREL_TRY(top.OptionalString("schema"));
  const std::optional<bool> ok = TAVREL_TRY(top.OptionalBool("ok"));
  const json::Value* states = TAVREL_TRY(top.OptionalArray("states"));
  TAVREL_TRY(top.Finish(true));
  // An absent schema or ok counts as a wrong one, and states is tested for null before its size is
  // read.
  if (schema.value_or("") != "tavrel.cfapi/v1" || !ok.value_or(false) || states == nullptr || states->size() != 1)
    return base::Fail(std::string(kErrDeleteStateIncomplete));

  const json::Value& row = (*states)[0];
  json::ObjectReader members(row, "file deletion state");
  // The row's known names are accepted here without looking at their values, which the decoding
  // further down reads.
  for (std::string_view key : kRowMembers) members.Accept(key);
  TAVREL_TRY(members.Finish(true));
  // The values are read as every other answer of the helper is read.
  anchorbridge::cfapiAnswer state = TAVREL_TRY(anchorbridge::decodeCfapiAnswer(json::Encode(row)));
  if (!state.ok || !NonNegativeCount(row, "on_disk") || !NonNegativeCount(row, "modified"))
    return base::Fail(std::string(kErrDeleteStateCounts));
  return AnchorDeleteFileState{.state = std::move(state), .sizesKnown = true};
}

base::Result<AnchorDeleteFileState> InspectAnchorDeleteFileState(const base::Context& ctx,
                                                                 const std::filesystem::path& helper,
                                                                 const std::string& root, const std::string& path) {
  const std::optional<std::string> clean = anchortree::CleanAnchorIdentity(path);
  // A path that cleaning would change is refused, not corrected. The explicit length 4 is needed
  // because the set starts with NUL, which would otherwise end it at once. The path goes to the
  // helper as one line, so an embedded LF would split it.
  if (!clean || *clean != path || path.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string::npos)
    return base::Fail(std::string(kErrDeleteStatePath));
  base::ProcessSpec spec;
  spec.program = helper;
  spec.args = {"file-states", "--root", root};
  base::RunOptions run;
  run.stdin_data = path + "\n";
  // One byte of room beyond the limit lets an answer of 16385 bytes show itself as too large
  // instead of being cut to a size that passes.
  run.max_stdout = kDeleteStateMaxBytes + 1;
  run.max_stderr = 0;
  run.wait_delay = std::chrono::seconds(1);
  base::RunResult r = base::Run(ctx, spec, run);
  // Size is judged before the helper's exit, and a failed exit is joined to the size error so that
  // neither is lost.
  if (r.stdout_truncated || r.stdout_data.size() > kDeleteStateMaxBytes) {
    std::vector<base::Error> errs{base::Error::New(std::string(kErrDeleteStateTooLarge))};
    if (auto st = r.Check(); !st) errs.push_back(st.error());
    return base::Fail(base::Join(std::move(errs)));
  }
  // Output of a failed helper is never decoded, even if it would parse.
  if (auto st = r.Check(); !st) return base::Fail(st.error());
  return DecodeAnchorDeleteFileState(r.stdout_data);
}

bool AnchorCanonicalUSN(std::string_view usn) {
  // Refusing a leading zero rules out "0" as well as "007". It also makes length a measure of
  // size: 20 digits are always too large, and two 19-digit strings compare as text just as their
  // numbers do, so "9223372036854775808" is refused below.
  if (usn.empty() || usn.size() > 19 || usn[0] == '0') return false;
  for (char c : usn) {
    if (c < '0' || c > '9') return false;
  }
  // 19 digits may still pass the largest signed 64-bit value.
  return usn.size() < 19 || usn <= "9223372036854775807";
}

bool AnchorDeleteRemoteState(const AnchorDeleteFileState& s, std::string_view identity) {
  const anchortree::ParsedAnchorIdentity id = anchortree::ParseAnchorRemoteIdentity(identity);
  const anchorbridge::cfapiAnswer& a = s.state;
  // sizesKnown has to hold before the zero counts mean anything, and size is tested for presence
  // before it is read, so an unreported size gives false.
  return id.ok && AnchorCanonicalUSN(a.usn) && s.sizesKnown && a.ok && a.placeholder && a.in_sync && !a.directory &&
         !a.local && a.modified == 0 && a.on_disk == 0 && a.size.has_value() && *a.size == id.size &&
         a.identity == identity;
}

const base::Error& ErrAnchorDeleteBytesDiffer() {
  static const base::Error err = base::Error::New("file bytes differ from the published SVN BASE; deletion refused");
  return err;
}

base::Status VerifyAnchorDeleteContents(const base::Context& ctx, int fd, int64_t size, std::string_view sha1) {
  // The duplicate shares its file offset with fd, so the caller's position moves with the reads;
  // closing the duplicate leaves fd open.
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return base::Fail(base::ErrnoError("duplicate", "file-delete-content-proof", errno));
  int64_t count = 0;
  // The extra byte exposes a longer file: for size 5, a file of 9 bytes stops at count 6, and one
  // of 3 bytes ends at 3; both differ from 5.
  const std::string digest = TAVREL_TRY(Sha1Hex(ctx, copy.get(), size + 1, &count));
  if (count != size || digest != sha1) return base::Fail(ErrAnchorDeleteBytesDiffer());
  // A cancellation after the last read still turns matching bytes into an error.
  return ctx.Err();
}

}  // namespace tavrel::anchoredit
