/*
 * Checks the JSON form of the contract's records from two sides. A sweep expands records.def into
 * key lists, fillers and a table of function pointers, and CheckRecord runs each row through
 * ToJSON, Marshal and UnmarshalInto, comparing the results with what the table says. Hand-written
 * cases then pin what the sweep cannot: exact bytes for chosen records, the treatment of null,
 * absent and extreme values, and the wording of refusals. The macro passes depend on their order,
 * because the fillers and key functions call one another and must be declared before they are
 * used.
 */
#include "pkg/contract/v1/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::contract::v1 {
namespace {

using base::json::Value;
using detail::Rule;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Every record of the table, driven by the table itself: the test reads
// records.def with its own macros to learn each record's keys and rules, fills
// every member, and checks the written keys, the omission rules, the round
// trip, unknown keys and wrong types against that.

struct KeyRule {
  std::string key;
  Rule rule;
};

// This pass over the table only declares. The bodies made by the next pass call KeysOf for
// embedded records, which must be visible whatever order the table lists them in. The pointer
// parameter serves to pick the overload and is never read through.
#define TAVREL_RECORD(Name, family) void KeysOf(const Name*, std::vector<KeyRule>& out);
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
#undef TAVREL_XFIELD
#undef TAVREL_XEND
#undef TAVREL_EXTERNAL

// The record macro now opens a function body and TAVREL_END closes it, so the member lines between
// them become the statements of that body.
#define TAVREL_RECORD(Name, family) void KeysOf(const Name*, std::vector<KeyRule>& out) {
// The rule is pasted into an enumerator name: OmitEmpty in the table becomes Rule::kOmitEmpty. A
// kNever member has no key on the wire, so it gets no entry and the checks do not expect it.
#define TAVREL_FIELD(Member, key, Type, R) \
  if (Rule::k##R != Rule::kNever) out.push_back({key, Rule::k##R});
// An embedded record has no key of its own; its keys are added at this point of the parent's list.
// The expected order is therefore the flat one, as in RepoAnchorQueuePayload, where server_id and
// fingerprint come before intent_id.
#define TAVREL_EMBED(Member, Type) KeysOf(static_cast<const Type*>(nullptr), out);
#define TAVREL_END(Name) }
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#define TAVREL_XFIELD(Member, key, Type, R) TAVREL_FIELD(Member, key, Type, R)
#define TAVREL_XEND(Name) TAVREL_END(Name)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END
#undef TAVREL_XFIELD
#undef TAVREL_XEND
#undef TAVREL_EXTERNAL

// A value that is not empty for every type: signed numbers negative, the
// unsigned one above the signed range, text with characters the writer
// escapes, bytes that are not text.
void Fill(std::string& v) { v = "a\"<b>\n\xc3\xa9"; }
// This is -1099511627779, which does not fit in 32 bits, so a narrowing on either the writing or
// the reading side would break the round trip.
void Fill(int64_t& v) { v = -(int64_t{1} << 40) - 3; }
void Fill(uint64_t& v) { v = std::numeric_limits<uint64_t>::max(); }
// Must differ from the default, because CheckRecord expects the key of every filled member,
// including those left out when empty.
void Fill(bool& v) { v = true; }
// The length is given because the text starts with a zero byte; built from the literal alone, the
// string would be empty.
[[maybe_unused]] void Fill(Bytes& v) { v.bytes = std::string("\0\xff\x10z", 4); }
// The number lies above the signed 64-bit maximum but inside the unsigned range. The null sits
// inside the list, so the member itself is still not null, as CheckRecord requires.
[[maybe_unused]] void Fill(JSONValue& v) { v.value = Value::parse(R"({"n":12345678901234567890,"l":[1,"x",null]})"); }
[[maybe_unused]] void Fill(Secret& v) { v = Secret("482913"); }
// This is 2024-05-01T10:20:30.123456789Z. All nine fraction digits are in use, so a loss of
// precision below a second shows up in the round trip.
[[maybe_unused]] void Fill(Time& v) { v.at = base::WallTime(1714558830123456789ns); }
// The container fillers are declared before any is defined, since an element may itself be a
// container. Argument-dependent lookup does not search this unnamed namespace, so a call inside a
// template finds only the overloads declared above that template.
template <class T>
void Fill(std::vector<T>& v);
template <class T>
void Fill(std::map<std::string, T>& v);
template <class T>
void Fill(std::optional<T>& v);

// For the same reason the record overloads are declared here, ahead of the template bodies:
// Fill(v[0]) on a list of records would not find an overload that first appears further down.
#define TAVREL_RECORD(Name, family) void Fill(Name& r);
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
#undef TAVREL_XFIELD
#undef TAVREL_XEND
#undef TAVREL_EXTERNAL

template <class T>
void Fill(std::vector<T>& v) {
  // Two elements rather than one, so that the round trip also covers the step from one element to
  // the next.
  v.resize(2);
  Fill(v[0]);
  Fill(v[1]);
}
template <class T>
void Fill(std::map<std::string, T>& v) {
  // Inserted as "z" then "a"; std::map iterates them as "a" then "z", so the order of insertion
  // has no effect on the text.
  Fill(v["z"]);
  Fill(v["a"]);
}
template <class T>
void Fill(std::optional<T>& v) {
  // An engaged optional may still hold an empty value, such as a list without elements, so the
  // content is filled as well.
  v.emplace();
  Fill(*v);
}

// Members held in memory only are left empty: they never come back.
#define TAVREL_RECORD(Name, family) void Fill(Name& r) {
// This function is not a template, so the branch dropped by if constexpr is still compiled: even a
// kNever member needs a type that some Fill overload accepts.
#define TAVREL_FIELD(Member, key, Type, R) \
  if constexpr (Rule::k##R != Rule::kNever) Fill(r.Member);
// Fills the embedded record through its own overload, in place inside r.
#define TAVREL_EMBED(Member, Type) Fill(r.Member);
#define TAVREL_END(Name) }
#define TAVREL_EXTERNAL(Name, Type, family) TAVREL_RECORD(Name, family)
#define TAVREL_XFIELD(Member, key, Type, R) TAVREL_FIELD(Member, key, Type, R)
#define TAVREL_XEND(Name) TAVREL_END(Name)
#include "pkg/contract/v1/records.def"
#undef TAVREL_RECORD
#undef TAVREL_FIELD
#undef TAVREL_EMBED
#undef TAVREL_END
#undef TAVREL_XFIELD
#undef TAVREL_XEND
#undef TAVREL_EXTERNAL

std::vector<std::string> KeysIn(const Value& v) {
  // The keys are collected in iteration order and compared as a vector, so a key in the wrong
  // position fails the check just as a missing one does.
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.items()) keys.push_back(k);
  return keys;
}

// A value of another JSON type than the one written.
Value WrongFor(const Value& v) {
  // Whatever is text on the wire, times and base64 bytes included, becomes a number; numbers,
  // booleans, lists and objects become the text "x".
  if (v.is_string()) return 5;
  return "x";
}

// The few steps that need the record's type; everything else works on JSON,
// so the checks below are compiled once rather than once per record.
template <class R>
Value EmptyOf() {
  return v1::ToJSON(R{});
}
template <class R>
Value FullOf() {
  R r{};
  Fill(r);
  return v1::ToJSON(r);
}
// Marshal's text, which the answers carry, written without the tree.
template <class R>
std::string EmptyText() {
  return Marshal(R{});
}
template <class R>
std::string FullText() {
  R r{};
  Fill(r);
  return Marshal(r);
}
// Reads text into a fresh record; true when it equals the filled (or the
// empty) record.
template <class R>
base::Result<bool> ReadsBackAs(const std::string& text, bool full) {
  // Records are compared, not texts, so a value lost in either writing or reading makes the result
  // false. A read that fails is returned as the error itself, which the wrong-type loop in
  // CheckRecord needs in order to look at the message.
  R want{};
  if (full) Fill(want);
  R got{};
  if (auto st = UnmarshalInto(text, got); !st) return base::Fail(st.error());
  return got == want;
}
template <class R>
void KeysOfRecord(std::vector<KeyRule>& out) {
  // Wraps the overload set in a template with one signature, so that its address can be stored in
  // RecordCase::keys.
  KeysOf(static_cast<const R*>(nullptr), out);
}

// One row per record. The pointer types do not mention the record, which is what lets rows for
// different types share one vector and one checking function.
struct RecordCase {
  const char* name;
  const char* family;
  void (*keys)(std::vector<KeyRule>&);
  Value (*empty)();
  Value (*full)();
  std::string (*empty_text)();
  std::string (*full_text)();
  // The flag selects what the text is compared with: true for the filled record, false for the
  // empty one.
  base::Result<bool> (*reads_back_as)(const std::string&, bool);
};

// An ASSERT failing here returns from this function only. The remaining checks of that record are
// skipped, while the loop in the test goes on to the next record.
void CheckRecord(const RecordCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<KeyRule> keys;
  c.keys(keys);

  // Empty: only the keys that are always written, in table order; a member
  // that is null when absent is null, an unset time is the zero time.
  const Value e = c.empty();
  std::vector<std::string> always;
  for (const auto& k : keys) {
    // Of the rules that reach this list, kOmitEmpty is the one that removes the key from an empty
    // record; kNever members were already dropped by KeysOf.
    if (k.rule == Rule::kOmitEmpty) continue;
    always.push_back(k.key);
    if (k.rule == Rule::kNullWhenAbsent) {
      EXPECT_TRUE(e[k.key].is_null()) << k.key;
    }
    if (k.rule == Rule::kAlwaysTime) {
      EXPECT_EQ(e[k.key], "0001-01-01T00:00:00Z") << k.key;
    }
  }
  EXPECT_EQ(KeysIn(e), always);
  // Marshal writes its text directly while ToJSON builds a tree, so the two paths are held to the
  // same bytes here and again for the filled record.
  EXPECT_EQ(c.empty_text(), base::json::Encode(e));
  auto same = c.reads_back_as(base::json::Encode(e), false);
  ASSERT_THAT(same, IsOk());
  EXPECT_TRUE(*same) << e;

  // Filled: every key, in table order, none null, and read back whole.
  const Value f = c.full();
  std::vector<std::string> all;
  for (const auto& k : keys) all.push_back(k.key);
  EXPECT_EQ(KeysIn(f), all);
  EXPECT_EQ(c.full_text(), base::json::Encode(f));
  // A null here would mean that Fill left the member absent, and the round trip below would then
  // prove nothing about it.
  for (const auto& [k, v] : f.items()) EXPECT_FALSE(v.is_null()) << k;
  same = c.reads_back_as(base::json::Encode(f), true);
  ASSERT_THAT(same, IsOk());
  EXPECT_TRUE(*same) << f;

  // Unknown keys before, between and after the known ones are ignored.
  Value noisy = Value::object();
  // The value is nested, so ignoring it means passing over a whole object with a list and a null
  // inside, not just one scalar.
  noisy["zz_first"] = Value::parse(R"({"deep":[1,{"x":null}]})");
  for (const auto& [k, v] : f.items()) {
    noisy[k] = v;
    // Each known key is followed by an unknown one: server_id, then zz_after_server_id, then the
    // next known key.
    noisy["zz_after_" + k] = "ignored";
  }
  same = c.reads_back_as(base::json::Encode(noisy), true);
  ASSERT_THAT(same, IsOk());
  EXPECT_TRUE(*same);

  // A value of the wrong type under any key is refused, naming the record and
  // the key.
  for (const auto& k : all) {
    // Starts from a fresh copy for each key, so exactly one member is wrong and the error can only
    // be about that one.
    Value bad = f;
    bad[k] = WrongFor(f[k]);
    auto r = c.reads_back_as(base::json::Encode(bad), true);
    // The record name and the key are matched separately because an embedded record puts its own
    // name between them, as in: GUIBlobSetPayload: Write: member "data" must be a string.
    EXPECT_THAT(r, FailsContaining(std::string(c.name) + ": ")) << k;
    EXPECT_THAT(r, FailsContaining("member \"" + k + "\"")) << k;
  }
}

// Built once, on the first call. Each record line of the table becomes one braced row and the
// member lines expand to nothing. The stringized name doubles as the prefix that CheckRecord
// expects in error messages.
const std::vector<RecordCase>& AllRecords() {
  static const std::vector<RecordCase> all = {
#define TAVREL_RECORD(Name, family)                                      \
  {#Name,         #family,          &KeysOfRecord<Name>, &EmptyOf<Name>, \
   &FullOf<Name>, &EmptyText<Name>, &FullText<Name>,     &ReadsBackAs<Name>},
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
#undef TAVREL_XFIELD
#undef TAVREL_XEND
#undef TAVREL_EXTERNAL
  };
  return all;
}

TEST(Records, EveryRecordFollowsItsTable) {
  // With an empty table the loop would check nothing and still pass.
  ASSERT_GT(AllRecords().size(), 1u);
  for (const auto& c : AllRecords()) CheckRecord(c);
}

// ---------------------------------------------------------------------------
// Golden texts, one table per family: exact bytes as the envelope carries
// them.

struct Golden {
  const char* what;
  std::string got;
  std::string want;
};

// EXPECT is used so that one differing text does not hide the rows after it; c.what tells which
// row failed.
void ExpectGolden(const std::vector<Golden>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Records, SystemGolden) {
  HelloResult hello;
  hello.DaemonVersion = "dev";
  hello.ProtocolVersions = List<Text>{"tavrel.contract/v1"};

  ErrorListResult noErrors;
  ErrorListResult emptyErrors;
  // An engaged list without elements is written as [], while the untouched noErrors gives null.
  // The two rows below keep these states apart.
  emptyErrors.Errors.emplace();

  CycleStatus cycle;
  // Handled as a signed number this value would come out as -1.
  cycle.CycleID = std::numeric_limits<uint64_t>::max();

  Notice notice;
  notice.ID = "n1";
  notice.CreatedAt = "2024-05-01T10:20:30Z";
  notice.Title = "Disk <full>";

  // Hint is not set, yet the expected text has "hint":"" between severity and msg: the order comes
  // from the table, not from the assignments here.
  ErrorRecord rec;
  rec.ID = "2024-05-01T10:20:30Z:COMMIT-3113";
  rec.Ts = "2024-05-01T10:20:30Z";
  rec.Code = "COMMIT-3113";
  rec.Severity = "ERROR";
  rec.Msg = "m";

  MessagesCatalogResult catalog;
  // The entries go in as b.key before a.key, and other before one; the expected text has both maps
  // sorted.
  catalog.Messages.emplace();
  (*catalog.Messages)["b.key"].Text = "B";
  (*catalog.Messages)["a.key"].Plural = Map<Text>{{"other", "{n} files"}, {"one", "{n} file"}};

  ExpectGolden({
      {"hello: one protocol, capabilities not known", Marshal(hello),
       R"({"daemon_version":"dev","protocol_versions":["tavrel.contract/v1"],"capabilities":null})"},
      {"error list without a list", Marshal(noErrors), R"({"errors":null})"},
      {"error list with an empty list", Marshal(emptyErrors), R"({"errors":[]})"},
      {"cycle: unsigned beyond the signed range, empty texts left out", Marshal(cycle),
       R"({"cycle_id":18446744073709551615})"},
      {"notice without a server, acked written when false", Marshal(notice),
       R"({"id":"n1","created_at":"2024-05-01T10:20:30Z","title":"Disk \u003cfull\u003e","acked":false})"},
      {"error record: the always-written keys in order", Marshal(rec),
       R"({"id":"2024-05-01T10:20:30Z:COMMIT-3113","ts":"2024-05-01T10:20:30Z","code":"COMMIT-3113",)"
       R"("severity":"ERROR","hint":"","msg":"m"})"},
      {"catalogue: map keys in byte order, missing lists null, empty params left out", Marshal(catalog),
       R"({"schema":"","catalog_id":"","locale":"","fallback_locale":"","languages":null,"dictionary_version":"",)"
       R"("messages":{"a.key":{"plural":{"one":"{n} file","other":"{n} files"}},"b.key":{"text":"B"}},)"
       R"("fallback_messages":null})"},
  });
}

TEST(Records, RepoGolden) {
  RepoStatus idle;
  idle.RepoID = "r1";

  // Copied from idle so that the two texts differ only by what is set below.
  RepoStatus busy = idle;
  busy.CurrentOperation = "publish";
  // Engaging the sub-record is enough to have it written with its zero members, such as
  // "changes":0, next to the phase set here.
  busy.ChangeStorm.emplace();
  busy.ChangeStorm->Phase = "hold";

  Reservation res;
  res.RepoID = "r1";
  res.Token = "t";
  // Given a value on purpose: left empty, its absence from the text would prove less.
  res.OwnerID = "owner-secret";

  ReservationSource unset;
  unset.RepoID = "r1";
  ReservationSource set = unset;
  // This is 1714558830.5 seconds, or 10:20:30.5; the expected text has no trailing zeros in the
  // fraction.
  set.AsOf.at = base::WallTime(1714558830500000000ns);

  ExpectGolden({
      {"idle status: table order, nested records at zero, current operation null", Marshal(idle),
       R"({"sync_pause":{"paused":false,"draining":false},"repo_id":"r1","server_id":"","display_name":"",)"
       R"("attached":false,"access":"","attachment_policy":"","state":"","connectivity":"","local_revision":0,)"
       R"("head_revision":0,"pending":{"added":0,"modified":0,"deleted":0,"renamed":0,"rename_uncertain":0,)"
       R"("total_bytes":0},"conflicts":0,"current_operation":null,"cycle":{"cycle_id":0},"recovery":)"
       R"({"cache_resumed":0,"already_accepted":0,"commit_batches":0}})"},
      {"reservation: the owner never on the wire", Marshal(res),
       R"({"repo_id":"r1","working_copy":"","path":"","token":"t","can_release":false,"local_changes":false,)"
       R"("active_passport":false})"},
      {"reservation source without a time of data", Marshal(unset),
       R"({"repo_id":"r1","state":"","as_of":"0001-01-01T00:00:00Z"})"},
      {"reservation source with a fraction of a second", Marshal(set),
       R"({"repo_id":"r1","state":"","as_of":"2024-05-01T10:20:30.5Z"})"},
  });
  // An optional sub-record appears in its place while it applies.
  const std::string text = Marshal(busy);
  // A search backwards from position 0 can match only at the very start, so the result is 0 or
  // npos. This makes it a prefix test, and it fixes change_storm between sync_pause and repo_id.
  EXPECT_EQ(text.rfind(R"({"sync_pause":{"paused":false,"draining":false},"change_storm":{"phase":"hold","since":"",)"
                       R"("changes":0,"quiet_scans":0,"pending_events":0},"repo_id":"r1",)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("conflicts":0,"current_operation":"publish","cycle")"), std::string::npos) << text;
}

TEST(Records, LifecycleGolden) {
  UploadChannelCreatePayload create;
  create.ServerID = "s1";
  // The declaration is an embedded record: it is set through its own member here, yet its keys
  // appear directly in the outer object.
  create.UploadChannelDeclaration.AuthorityRepoID = "r1";
  create.UploadChannelDeclaration.Slug = "inbox";

  QuarantineFetchResult fetched;
  fetched.UploadID = "u1";
  // The four bytes 00 ff 68 69 become AP9oaQ==: the first three give AP9o, and the last one gives
  // aQ plus padding. The explicit length keeps the leading zero byte.
  fetched.Payload = Bytes{std::string("\0\xffhi", 4)};
  QuarantineFetchResult inspected;
  inspected.UploadID = "u1";

  RepoLoadDumpPayload keepZero;
  // Assigning 0 makes the number present. Presence and not the value decides whether the key is
  // written, so keepUnset has no such key at all.
  keepZero.KeepLastRevisions = 0;
  RepoLoadDumpPayload keepUnset;

  ExpectGolden({
      {"upload channel: one flat object, the declaration's keys after server_id", Marshal(create),
       R"({"server_id":"s1","authority_repo_id":"r1","slug":"inbox","recipients":null})"},
      {"quarantine fetch: bytes as base64", Marshal(fetched),
       R"({"upload_id":"u1","original_name":"","payload":"AP9oaQ==","remaining_hours":0})"},
      {"quarantine fetch without bytes", Marshal(inspected),
       R"({"upload_id":"u1","original_name":"","payload":null,"remaining_hours":0})"},
      {"load dump: a number set to 0 is written", Marshal(keepZero),
       R"({"server_id":"","repo_id":"","keep_last_revisions":0})"},
      {"load dump: no number given", Marshal(keepUnset), R"({"server_id":"","repo_id":""})"},
      {"conversion status: the flags and counters always", Marshal(WCConversionStatus{}),
       R"({"server_id":"","repo_id":"","source_path":"","running":false,"can_begin":false,"can_retry":false,)"
       R"("can_rollback":false,"counters_known":false,"done":0,"total":0})"},
  });
}

TEST(Records, AnchorGolden) {
  RepoAnchorQueuePayload queue;
  // Embedding goes two levels deep here: the plan sits in the batch and the batch in the queue
  // payload, and all their keys end up in one object.
  queue.RepoAnchorBatchPayload.RepoAnchorPlanPayload.ServerID = "s1";
  queue.RepoAnchorBatchPayload.RepoAnchorPlanPayload.Action = "pin";
  queue.RepoAnchorBatchPayload.Fingerprint = "f";
  queue.IntentID = "i1";
  queue.Files = 3;

  RepoHistoryCommitsResult lastPage;
  // A page without commits is a present but empty list, so [] is expected and not null.
  lastPage.Commits.emplace();

  ExpectGolden({
      {"queue payload: embedded records flat, in their places", Marshal(queue),
       R"({"server_id":"s1","repo_id":"","path":"","action":"pin","fingerprint":"f","intent_id":"i1","files":3})"},
      {"history operation: renamed and skipped null when absent", Marshal(RepoHistoryOperation{}),
       R"({"operation_id":"","state":"","server_id":"","repo_id":"","revision":0,"destination_parent":"",)"
       R"("files_total":0,"files_done":0,"bytes_total":0,"bytes_done":0,"space_available":0,"renamed":null,)"
       R"("skipped":null})"},
      {"history commits on the last page", Marshal(lastPage), R"({"commits":[]})"},
  });
}

TEST(Records, ServerGolden) {
  GUIBlobSetPayload blob;
  blob.ServerID = "s1";
  blob.Write.Data = "{}";

  ActivationFinishPayload finish;
  finish.OTP = Secret("482913");

  PublicShareCreatePayload share;
  share.ServerID = "s1";
  share.PublicShareDeclaration.Slug = "photos";
  PublicShareCreatePayload shareFollow = share;
  // Engages the number with 0, so the key appears between slug and object_map, while the row for
  // share has no such key.
  shareFollow.PublicShareDeclaration.DoNotFollow = 0;

  ExpectGolden({
      {"gui blob set: one flat object", Marshal(blob), R"({"server_id":"s1","expected":"","data":"{}"})"},
      {"activation finish: the code as a JSON string", Marshal(finish),
       R"({"server_id":"","server_address":"","known_hosts_path":"","state_root":"","remote_port":0,)"
       R"("otp":"482913"})"},
      {"public share: do-not-follow only when set", Marshal(share),
       R"({"server_id":"s1","repo_id":"","source_root":"","slug":"photos","object_map":null})"},
      {"public share: do-not-follow set to 0", Marshal(shareFollow),
       R"({"server_id":"s1","repo_id":"","source_root":"","slug":"photos","do-not-follow":0,"object_map":null})"},
      {"vozuv operation: identity always a nested object", Marshal(VozuvOperation{}),
       R"({"operation_id":"","server_id":"","direction":"","identity":{"logical_repo_id":"","logical_path":"",)"
       R"("generation_id":"","expected_size":0,"sha256":""},"state":"","bytes_have":0,"created_at":"",)"
       R"("updated_at":""})"},
      {"branding: empty texts left out", Marshal(RealmPublicBrandingResult{}), R"({"branding":{}})"},
  });
}

// ---------------------------------------------------------------------------
// Reading.

TEST(Records, ReadingIsLenient) {
  // Unknown keys stand on both sides of the known one. protocol_versions is missing altogether,
  // which leaves the list absent rather than empty.
  auto hello = Unmarshal<HelloResult>(R"({"zz":{"a":[1]},"daemon_version":"1.2","future_key":true})");
  ASSERT_THAT(hello, IsOk());
  EXPECT_EQ(hello->DaemonVersion, "1.2");
  EXPECT_FALSE(hello->ProtocolVersions.has_value());

  // Null empties what can be absent and leaves other members as they are.
  HelloResult into;
  // Both members are set first, so that "left alone" and "emptied" can be told apart after the
  // read.
  into.DaemonVersion = "kept";
  into.ProtocolVersions = List<Text>{"x"};
  ASSERT_THAT(UnmarshalInto(R"({"daemon_version":null,"protocol_versions":null})", into), IsOk());
  EXPECT_EQ(into.DaemonVersion, "kept");
  EXPECT_FALSE(into.ProtocolVersions.has_value());
  // An empty list stays a list.
  ASSERT_THAT(UnmarshalInto(R"({"protocol_versions":[]})", into), IsOk());
  ASSERT_TRUE(into.ProtocolVersions.has_value());
  EXPECT_TRUE(into.ProtocolVersions->empty());

  // A null payload leaves the record at its zero values.
  auto none = Unmarshal<CycleStatus>("null");
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(*none == CycleStatus{});

  // Times are read with any offset and written back in UTC.
  auto src = Unmarshal<ReservationSource>(R"({"as_of":"2024-05-01T12:20:30.5+02:00"})");
  ASSERT_THAT(src, IsOk());
  // 12:20:30.5 at +02:00 is two hours less in UTC, hence 10:20:30.5Z.
  EXPECT_EQ(Marshal(*src), R"({"repo_id":"","state":"","as_of":"2024-05-01T10:20:30.5Z"})");
  auto zero = Unmarshal<ReservationSource>(R"({"as_of":"0001-01-01T00:00:00Z"})");
  ASSERT_THAT(zero, IsOk());
  // The zero time is read as no time at all, the reverse of how an unset time is written.
  EXPECT_FALSE(zero->AsOf.at.has_value());

  // The largest unsigned value and the most negative signed one.
  auto cycle = Unmarshal<CycleStatus>(R"({"cycle_id":18446744073709551615})");
  ASSERT_THAT(cycle, IsOk());
  EXPECT_EQ(cycle->CycleID, std::numeric_limits<uint64_t>::max());
  // The magnitude of this number is one above the signed maximum, so code that reads the digits as
  // signed and negates them afterwards would overflow.
  auto commit = Unmarshal<CommitCompletedPayload>(R"({"revision":-9223372036854775808})");
  ASSERT_THAT(commit, IsOk());
  EXPECT_EQ(commit->Revision, std::numeric_limits<int64_t>::min());

  // A field held in memory only is not read from the wire either.
  auto res = Unmarshal<Reservation>(R"({"":"x","owner_id":"y","OwnerID":"z"})");
  // Three likely spellings are tried: the empty key, the snake-case form and the member's own
  // name. None of them may reach the field.
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->OwnerID, "");
}

// The zero time is "never set" however a writer spells it; every other
// instant of year 1 is out of range, not taken for it.
TEST(Records, ZeroTimeInAnySpellingIsUnset) {
  struct Case {
    const char* as_of;
    bool unset;
  };
  // Accepted are fractions of zeros up to nine digits, lower-case letters and a zero offset of
  // either sign. Refused are a dot without digits, a tenth digit, a missing offset and a trailing
  // space. Also refused are instants merely near the zero time, such as one millisecond later or
  // the same clock reading at +01:00, which is an hour earlier.
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", true},           {"0001-01-01T00:00:00.000Z", true},
      {"0001-01-01T00:00:00.000000000Z", true}, {"0001-01-01t00:00:00z", true},
      {"0001-01-01T00:00:00+00:00", true},      {"0001-01-01T00:00:00-00:00", true},
      {"0001-01-01T00:00:00.Z", false},         {"0001-01-01T00:00:00.0000000000Z", false},
      {"0001-01-01T00:00:00.001Z", false},      {"0001-01-01T00:00:01Z", false},
      {"0001-01-01T00:00:00+01:00", false},     {"0001-01-01T00:00:00", false},
      {"0001-01-01T00:00:00Z ", false},
  };
  for (const auto& c : cases) {
    ReservationSource src;
    // Starts from a real time, so an empty result shows that reading cleared the member and did
    // not merely skip it.
    src.AsOf.at = base::WallTime(1714558830500000000ns);
    const auto st = UnmarshalInto(std::string(R"({"as_of":")") + c.as_of + R"("})", src);
    if (c.unset) {
      EXPECT_THAT(st, IsOk()) << c.as_of;
      EXPECT_FALSE(src.AsOf.at.has_value()) << c.as_of;
      EXPECT_EQ(Marshal(src), R"({"repo_id":"","state":"","as_of":"0001-01-01T00:00:00Z"})") << c.as_of;
    } else {
      // Well-formed times that are out of range get the same message as malformed ones.
      EXPECT_THAT(st, FailsWith(R"(ReservationSource: member "as_of" must be an RFC 3339 time)")) << c.as_of;
    }
  }
}

TEST(Records, WrongTypesAreRefused) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A read that succeeds yields "(ok)", so a missing refusal shows up as a differing text and
  // error() is not called on a result that holds a value.
  auto err = [](const auto& r) { return r.has_value() ? std::string("(ok)") : r.error().Message(); };
  // Element positions count from 0, so the 1 in ["a",1] is element 1. 9223372036854775808 is one
  // above the signed maximum. Nested failures are prefixed from the outside in: record, member or
  // map entry, then the inner record with its own member. "AP9" is refused because its base64
  // padding is missing.
  const std::vector<Case> cases = {
      {err(Unmarshal<HelloResult>(R"({"daemon_version":5})")),
       R"(HelloResult: member "daemon_version" must be a string)"},
      {err(Unmarshal<HelloResult>(R"({"protocol_versions":["a",1]})")),
       R"(HelloResult: member "protocol_versions" element 1 must be a string)"},
      {err(Unmarshal<HelloResult>(R"({"protocol_versions":"a"})")),
       R"(HelloResult: member "protocol_versions" must be an array)"},
      {err(Unmarshal<CycleStatus>(R"({"cycle_id":-1})")),
       R"(CycleStatus: member "cycle_id" must be an unsigned integer)"},
      {err(Unmarshal<CommitCompletedPayload>(R"({"revision":1.5})")),
       R"(CommitCompletedPayload: member "revision" must be an integer)"},
      {err(Unmarshal<CommitCompletedPayload>(R"({"revision":9223372036854775808})")),
       R"(CommitCompletedPayload: member "revision" must be a 64-bit integer)"},
      {err(Unmarshal<Notice>(R"({"acked":"yes"})")), R"(Notice: member "acked" must be a boolean)"},
      {err(Unmarshal<RepoStatus>(R"({"cycle":{"cycle_id":"7"}})")),
       R"(RepoStatus: member "cycle": CycleStatus: member "cycle_id" must be an unsigned integer)"},
      {err(Unmarshal<RepoStatus>(R"({"cycle":[]})")), R"(RepoStatus: member "cycle" must be an object)"},
      {err(Unmarshal<GUIBlobSetPayload>(R"({"data":1})")),
       R"(GUIBlobSetPayload: Write: member "data" must be a string)"},
      {err(Unmarshal<QuarantineFetchResult>(R"({"payload":"AP9"})")),
       R"(QuarantineFetchResult: member "payload" must be base64 text)"},
      {err(Unmarshal<ReservationSource>(R"({"as_of":"yesterday"})")),
       R"(ReservationSource: member "as_of" must be an RFC 3339 time)"},
      {err(Unmarshal<MessagesCatalogResult>(R"({"messages":{"a":{"text":1}}})")),
       R"(MessagesCatalogResult: member "messages" entry "a": CatalogMessage: member "text" must be a string)"},
      {err(Unmarshal<HelloResult>("[1]")), "HelloResult: value is not an object"},
      {err(Unmarshal<HelloResult>(R"({"daemon_version":)")), "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, ReadingAnotherCodeZeroesTheOldOne) {
  ActivationFinishPayload p;
  // At 46 characters the code is too long for the buffer inside std::string, so it lives in an
  // allocation whose address can be compared later.
  p.OTP = Secret("first-code-long-enough-for-the-heap-0123456789");
  const size_t oldSize = p.OTP.size();
  const char* storage = p.OTP.Reveal().data();

  // A value that is not a string leaves the code in place.
  EXPECT_THAT(UnmarshalInto(R"({"otp":123})", p), FailsContaining(R"(member "otp" must be a string)"));
  EXPECT_EQ(p.OTP.Reveal(), "first-code-long-enough-for-the-heap-0123456789");

  ASSERT_THAT(UnmarshalInto(R"({"otp":"xyz"})", p), IsOk());
  EXPECT_EQ(p.OTP.Reveal(), "xyz");
  // This has to hold before the loop below: storage was taken before the read and would dangle if
  // the string had moved to another allocation.
  ASSERT_EQ(p.OTP.Reveal().data(), storage);  // the same storage
  // Past the new code (and its terminator) the old bytes are zero.
  for (size_t i = 4; i < oldSize; i++) EXPECT_EQ(storage[i], '\0') << i;
}

}  // namespace
}  // namespace tavrel::contract::v1
