// alertchannel_fuzz.cpp: an alert snapshot as a user's server committed it
// into a realm's mailbox, read for that realm. A snapshot that decodes must
// write, in its document form, a text that decodes to the same snapshot
// with the same verdict.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/alertchannel/alertchannel.hpp"
#include "pkg/base/json.hpp"

namespace {

namespace ac = tavrel::alertchannel;

constexpr std::string_view kRealm = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void RoundTrip(std::string_view bytes, std::string_view realm) {
  const ac::Decoded first = ac::Decode(bytes, realm);
  if (!first.snapshot) return;
  const std::string text = tavrel::base::json::Encode(ac::ToJSON(*first.snapshot));
  const ac::Decoded again = ac::Decode(text, realm);
  Check(again.snapshot.has_value() && static_cast<bool>(again.status) == static_cast<bool>(first.status));
  Check(tavrel::base::json::Encode(ac::ToJSON(*again.snapshot)) == text);
  for (const ac::Incident& incident : first.snapshot->Incidents) {
    (void)ac::NoticeID("srv-1", *first.snapshot, incident);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RoundTrip(bytes, kRealm);
  // The realm the snapshot names, so that its other rules are reached too.
  const ac::Decoded decoded = ac::Decode(bytes, kRealm);
  if (decoded.snapshot && decoded.snapshot->RealmID != kRealm) RoundTrip(bytes, decoded.snapshot->RealmID);
  return 0;
}
