// state.cpp: see state.hpp.
#include "pkg/clientupdate/state.hpp"

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/releaseenvelope/rollback.hpp"

namespace tavrel::clientupdate {

namespace json = base::json;
using base::Errorf;
using base::Fail;

namespace {

// A number held as unsigned is taken first, so that 18446744073709551615 never goes through
// int64_t, where it would not fit. One held as signed passes only from 0 up, so -1 gets the error.
base::Result<uint64_t> Unsigned(const json::Value& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return Fail(Errorf("member %q must be an unsigned 64-bit integer", key));
}

base::Result<State> DecodeRecord(const json::Value& v) {
  if (!v.is_object()) return Fail("value is not an object");
  State s;
  // State starts with Schema 1, so it is cleared here: a record without "schema" stays at 0, and
  // Load refuses it instead of taking it for a current one.
  s.Schema = 0;
  for (const auto& [key, member] : v.items()) {
    // A null counts as a member left out, even under an unknown name, because this test comes
    // before the names are compared.
    if (member.is_null()) continue;
    if (key == "schema") {
      if (!member.is_number_integer()) return Fail(Errorf("member %q must be an integer", key));
      s.Schema = member.get<int64_t>();
    } else if (key == "highest_sequence") {
      s.HighestSequence = TAVREL_TRY(Unsigned(member, key));
    } else if (key == "security_epoch") {
      s.SecurityEpoch = TAVREL_TRY(Unsigned(member, key));
    } else if (key == "release_id" || key == "installed_version") {
      if (!member.is_string()) return Fail(Errorf("member %q must be a string", key));
      (key == "release_id" ? s.ReleaseID : s.InstalledVersion) = member.get<std::string>();
    } else {
      // State has no place for a further member and the next Save would drop it, so the whole
      // record is refused.
      return Fail(Errorf("unknown member %q", key));
    }
  }
  return s;
}

}  // namespace

base::Status State::Check(const Envelope* e) const {
  if (e == nullptr) return Fail("release envelope is nil");
  releaseenvelope::Envelope envelope;
  envelope.ReleaseID = e->ReleaseID;
  envelope.Sequence = e->Sequence;
  envelope.SecurityEpoch = e->SecurityEpoch;
  return releaseenvelope::CheckHighWater(
      {.HighestSequence = HighestSequence, .SecurityEpoch = SecurityEpoch, .ReleaseID = ReleaseID}, envelope);
}

base::Result<State> State::Advance(const Envelope* e, std::string_view version) const {
  // Must come before e is first used: Check refuses a null envelope as well as a rollback, and
  // TAVREL_TRY returns that refusal.
  TAVREL_TRY(Check(e));
  State next = *this;
  // An equal sequence keeps the stored release: from sequence 10 and epoch 3, an envelope with 10
  // and 5 raises only the epoch.
  if (e->Sequence > HighestSequence) {
    next.HighestSequence = e->Sequence;
    next.ReleaseID = e->ReleaseID;
  }
  next.SecurityEpoch = std::max(SecurityEpoch, e->SecurityEpoch);
  next.InstalledVersion = std::string(base::TrimSpace(version));
  next.Schema = 1;
  return next;
}

std::string EncodeState(const State& s) {
  json::Value v = json::Value::object();
  v["schema"] = s.Schema;
  v["highest_sequence"] = s.HighestSequence;
  v["security_epoch"] = s.SecurityEpoch;
  // Zero numbers are written but empty strings are not; DecodeRecord leaves an absent string
  // empty, so the state survives the round trip.
  if (!s.ReleaseID.empty()) v["release_id"] = s.ReleaseID;
  if (!s.InstalledVersion.empty()) v["installed_version"] = s.InstalledVersion;
  return json::Encode(v, {.indent = 2, .trailing_newline = true});
}

base::Result<State> StateStore::Load() const {
  auto bytes = base::ReadFileLimited(Path, kMaxStateBytes);
  if (!bytes) {
    // Only a missing file means a fresh state. Any other read error is passed on, since starting
    // again from zeros would forget the highest numbers and let older releases pass.
    if (base::IsNotExist(bytes.error())) return State{};
    return Fail(bytes.error());
  }
  auto value = json::Decode(*bytes, {.max_bytes = kMaxStateBytes, .reject_duplicate_keys = true});
  if (!value) {
    // The decoder names data after the value in these words.
    if (value.error().Message() == "json: trailing data after value") {
      return Fail("client update state contains trailing data");
    }
    return Fail(base::Wrap(value.error(), "decode client update state"));
  }
  auto state = DecodeRecord(*value);
  if (!state) return Fail(base::Wrap(state.error(), "decode client update state"));
  if (state->Schema != 1) return Fail(Errorf("unsupported client update state schema %d", state->Schema));
  return state;
}

base::Status StateStore::Save(State state) const {
  state.Schema = 1;
  auto opts = base::StateFileStyle(".update-state-", ".tmp");
  opts.create_dir = true;
  opts.dir_mode = 0700;
  return base::WriteFileAtomic(Path, EncodeState(state), opts);
}

}  // namespace tavrel::clientupdate
