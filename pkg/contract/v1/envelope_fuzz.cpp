// envelope_fuzz.cpp: a line of the local contract as another program of the
// installation or the daemon wrote it, read as a request, an answer and an
// event, and its payload or result read as one of the command records (the
// record is chosen by the command, event type or request identifier, so
// that the fuzzer reaches every record by changing that text). What decodes
// must encode to a line that decodes to the same envelope, and a record
// read must read back equal from its own encoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/json.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"

namespace {

namespace v1 = tavrel::contract::v1;
namespace json = tavrel::base::json;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The payload as it arrived (the first decode keeps its spelling) against
// the same payload after an encoding (compacted).
bool SameRaw(const std::string& arrived, const std::string& encoded) {
  if (arrived.empty()) return encoded.empty();
  auto compact = json::Reformat(arrived);
  return compact && *compact == encoded;
}

template <class R>
void RecordRoundTrip(const json::Value& value) {
  using v1::operator==;  // the comparisons of the records other packages own
  R first{};
  if (!v1::FromJSON(value, first)) return;
  const std::string text = v1::Marshal(first);
  auto again = v1::Unmarshal<R>(text);
  Check(again.has_value());
  Check(*again == first);
  Check(v1::Marshal(*again) == text);
}

using RecordCheck = void (*)(const json::Value&);

constexpr RecordCheck kRecords[] = {
#define TAVREL_RECORD(Name, family) &RecordRoundTrip<v1::Name>,
#define TAVREL_FIELD(Member, key, Type, R)
#define TAVREL_EMBED(Member, Type)
#define TAVREL_END(Name)
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#define TAVREL_XFIELD(Member, key, Type, R)
#define TAVREL_XEND(Name)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END
#undef TAVREL_EXTERNAL
#undef TAVREL_XFIELD
#undef TAVREL_XEND
};

void Payload(std::string_view selector, const std::string& raw) {
  if (raw.empty()) return;
  auto value = json::Decode(raw);
  Check(value.has_value());  // the envelope accepted it as a JSON value
  uint32_t h = 2166136261u;
  for (unsigned char c : selector) h = (h ^ c) * 16777619u;
  kRecords[h % std::size(kRecords)](*value);
}

void Request(std::string_view line) {
  auto r = v1::DecodeRequest(line);
  if (!r) return;
  (void)r->Validate();
  for (const std::string& encoded : {v1::EncodeRequest(*r), v1::RequestLine(*r)}) {
    auto back = v1::DecodeRequest(encoded);
    Check(back.has_value());
    Check(back->protocol == r->protocol && back->request_id == r->request_id && back->client_id == r->client_id &&
          back->command == r->command && back->repo_id == r->repo_id && SameRaw(r->payload, back->payload));
    Check(v1::EncodeRequest(*back) == v1::EncodeRequest(*r));
  }
  Payload(r->command, r->payload);
}

void Response(std::string_view line) {
  auto r = v1::DecodeResponse(line);
  if (!r) return;
  const std::string encoded = v1::EncodeResponse(*r);
  auto back = v1::DecodeResponse(encoded);
  Check(back.has_value());
  Check(back->protocol == r->protocol && back->request_id == r->request_id && back->status == r->status &&
        back->error == r->error && SameRaw(r->result, back->result));
  Check(v1::EncodeResponse(*back) == encoded);
  Payload(r->request_id, r->result);
}

void Event(std::string_view line) {
  auto e = v1::DecodeEvent(line);
  if (!e) return;
  const std::string encoded = v1::EncodeEvent(*e);
  auto back = v1::DecodeEvent(encoded);
  Check(back.has_value());
  Check(back->protocol == e->protocol && back->event_id == e->event_id && back->sequence == e->sequence &&
        back->timestamp == e->timestamp && back->type == e->type && back->repo_id == e->repo_id &&
        SameRaw(e->payload, back->payload));
  Check(v1::EncodeEvent(*back) == encoded);
  Payload(e->type, e->payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Request(line);
  Response(line);
  Event(line);
  return 0;
}
