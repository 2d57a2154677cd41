// state.hpp: the update state, the installation's memory against rollbacks.
//
// One small owner-only JSON file holds the highest release sequence and
// security epoch ever installed, the release that carried that sequence and
// the version installed last. A release envelope that would lower either
// number is refused; an installation moves them forward.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"

namespace tavrel::clientupdate {

// The numbers of a verified channel envelope that the state compares
// ("release_id", "sequence", "security_epoch").
struct Envelope {
  std::string ReleaseID;
  uint64_t Sequence = 0;
  uint64_t SecurityEpoch = 0;
};

// The file's record: {"schema":1,"highest_sequence":N,"security_epoch":N,
// "release_id":"…","installed_version":"…"}, the last two left out when
// empty, indented by two spaces with a final line feed.
struct State {
  int64_t Schema = 1;
  uint64_t HighestSequence = 0;
  uint64_t SecurityEpoch = 0;
  std::string ReleaseID;
  std::string InstalledVersion;

  // Nothing when the envelope may be used; else "release envelope is nil",
  // "security epoch rollback: %d < %d", "release sequence rollback: %d < %d"
  // or "release sequence fork: %s and %s use sequence %d".
  [[nodiscard]] base::Status Check(const Envelope* envelope) const;
  // The state after installing version from envelope, or Check's refusal.
  [[nodiscard]] base::Result<State> Advance(const Envelope* envelope, std::string_view version) const;

  bool operator==(const State&) const = default;
};

// The largest state file read.
inline constexpr size_t kMaxStateBytes = 64 << 10;

// The state file at Path (0600 in a 0700 folder).
struct StateStore {
  std::filesystem::path Path;

  // A missing file is a fresh state. Errors: the read error, "decode client
  // update state: %w", "client update state contains trailing data",
  // "unsupported client update state schema %d".
  [[nodiscard]] base::Result<State> Load() const;
  // Replaces the file atomically (temporary ".update-state-*.tmp" beside
  // it, removed on every way out); the schema is written as 1.
  [[nodiscard]] base::Status Save(State state) const;
};

// The state's bytes as Save writes them.
std::string EncodeState(const State& state);

}  // namespace tavrel::clientupdate
