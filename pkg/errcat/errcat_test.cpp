// errcat_test.cpp: catalogue invariants, lookups and fault texts.
#include "pkg/errcat/errcat.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "pkg/base/format.hpp"

namespace tavrel::errcat {
namespace {

// Checks the error catalogue as data, then the functions that look rows up and build faults from
// them. The Catalog tests walk All() and hold the table to fixed counts, forms and sample rows.
// The Lookup tests hold ByKey and ByPair to the cases where a key or a code is shared. The Faults
// tests build on both: New and Of choose a row, and the resulting fault must keep its details,
// text and cause through wrapping. A change to the catalogue usually means changing the expected
// figures here as well.
TEST(Catalog, CountsOfRowsPairsKeysAndCodes) {
  std::vector<Spec> all = All();
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> keys, codes;
  for (const Spec& s : all) {
    pairs.emplace(s.Code.str(), s.Key.str());
    keys.insert(s.Key.str());
    codes.insert(s.Code.str());
  }
  // Equal counts of rows and pairs mean that no code and key combination occurs twice. The other
  // two are smaller by the amount of sharing: 206 - 204 = 2 repeated keys, and 206 - 177 = 29 rows
  // that reuse a code.
  EXPECT_EQ(all.size(), 206u);
  EXPECT_EQ(pairs.size(), 206u);
  EXPECT_EQ(keys.size(), 204u);
  EXPECT_EQ(codes.size(), 177u);
}

TEST(Catalog, SharedCodesAndTheirMultiplicities) {
  std::map<std::string, int> per_code;
  for (const Spec& s : All()) ++per_code[s.Code.str()];
  std::map<std::string, int> shared;
  for (const auto& [code, n] : per_code) {
    if (n > 1) shared[code] = n;
  }
  // These 18 codes cover 47 rows, and 47 - 18 = 29 matches the surplus of rows over distinct codes
  // in the counting test. A new row under an existing code changes this table and those counts
  // together.
  const std::map<std::string, int> want = {
      {"COMMIT-3100", 5}, {"HEAD-2024", 2}, {"HEAD-2025", 2}, {"LOCK-2001", 2}, {"LOCK-2101", 2},   {"LOCK-2102", 2},
      {"LOCK-2103", 2},   {"LOCK-2104", 2}, {"LOCK-2105", 2}, {"LOCK-2106", 2}, {"PROTO-0001", 5},  {"REALM-0001", 2},
      {"REALM-1001", 2},  {"REPO-2010", 6}, {"REPO-2013", 3}, {"REPO-2014", 2}, {"SERVER-0001", 2}, {"SHOUT-1001", 2},
  };
  EXPECT_EQ(shared, want);
  EXPECT_EQ(shared.size(), 18u);
}

// The code lists are filled in catalogue order, so the expected vectors fix the order of the rows
// too. PROTO-0004 must come before PROTO-0001, because the lookup tests expect a search by key
// alone to return the first of them.
TEST(Catalog, OnlyTheTwoProtoKeysRepeat) {
  std::map<std::string, std::vector<std::string>> codes_of_key;
  for (const Spec& s : All()) codes_of_key[s.Key.str()].push_back(s.Code.str());
  std::map<std::string, std::vector<std::string>> repeated;
  for (const auto& [key, codes] : codes_of_key) {
    if (codes.size() > 1) repeated[key] = codes;
  }
  const std::map<std::string, std::vector<std::string>> want = {
      {"proto.missing_repo_id", {"PROTO-0004", "PROTO-0001"}},
      {"proto.repo_not_found", {"PROTO-0005", "PROTO-0001"}},
  };
  EXPECT_EQ(repeated, want);
}

TEST(Catalog, EveryRowIsWellFormed) {
  const std::set<std::string> areas = {"ACTIVATION", "AUTH",    "BRANDING", "COMMIT",   "FILE",   "GRANT",  "HEAD",
                                       "HISTORY",    "INTENT",  "LOCK",     "MOBILE",   "MSG",    "NET",    "POLICY",
                                       "PROTO",      "REALM",   "RECON",    "RECOVERY", "REPO",   "SERVER", "SHARE",
                                       "SHOUT",      "STORAGE", "SYNC",     "SYSTEM",   "UPDATE", "UPLOAD", "VOZUV"};
  const std::set<std::string> key_areas = {
      "activation", "auth",   "commit",         "head",  "history",     "intent", "lock",  "lock_release",
      "messages",   "mobile", "mobile_pairing", "net",   "passport",    "policy", "proto", "public_share",
      "realm",      "recon",  "recovery",       "repo",  "reservation", "server", "shout", "sync",
      "system",     "update", "upload_channel", "vozuv", "whale"};
  const std::set<std::string> severities = {"ERROR", "WARN", "INFO"};
  const std::set<std::string> hints = {"NONE", "RETRY", "RETRY_LOCAL", "RETRY_BACKOFF", "REQUIRE_ACTION", "ADMIN_ONLY"};
  const std::set<std::string> kinds = {"diagnostic", "identifier", "path", "bytes", "text", "number", "timestamp"};
  // regex_match requires the whole string to fit, and the group captures the area: "LOCK-2001"
  // gives "LOCK".
  const std::regex code_form("([A-Z]+)-[0-9]{4}");
  // At least one dot is needed and further parts are allowed, so "net.unreachable" and
  // "mobile.tree.not_ingested" both fit, while "net" or "Net.x" does not.
  const std::regex key_form("[a-z][a-z0-9_]*(\\.[a-z][a-z0-9_]*)+");
  std::set<std::string> areas_used;
  for (const Spec& s : All()) {
    SCOPED_TRACE(s.Code.str() + " " + s.Key.str());
    std::smatch m;
    // An assertion rather than an expectation, since the lines below read the capture group, which
    // holds nothing useful after a failed match.
    ASSERT_TRUE(std::regex_match(s.Code.str(), m, code_form));
    EXPECT_TRUE(areas.contains(m[1].str()));
    areas_used.insert(m[1].str());
    EXPECT_TRUE(std::regex_match(s.Key.str(), key_form));
    // Only the part before the first dot is compared: "mobile.tree.not_ingested" is checked as
    // "mobile".
    EXPECT_TRUE(key_areas.contains(s.Key.str().substr(0, s.Key.str().find('.'))));
    EXPECT_TRUE(severities.contains(s.Severity.str()));
    EXPECT_TRUE(hints.contains(s.Hint.str()));
    EXPECT_FALSE(s.Diagnostic.empty());
    std::set<std::string> names;
    for (const Field& f : s.Fields) {
      EXPECT_TRUE(kinds.contains(f.Kind.str())) << f.Kind;
      // insert reports false in its second member for a name already present, so a row that lists
      // one field name twice fails here. The set is new for each row, so different rows may share
      // field names.
      EXPECT_TRUE(names.insert(f.Name).second) << f.Name;
    }
  }
  // The loop rejects areas missing from the list; this equality adds the reverse, failing when a
  // listed area no longer has a row.
  EXPECT_EQ(areas_used, areas);
}

TEST(Catalog, SampleRowsCarryTheirColumns) {
  struct Case {
    Key key;
    Spec want;
  };
  const std::vector<Case> cases = {
      {"lock.held_by_other",
       {"LOCK-2001",
        "lock.held_by_other",
        kSeverityError,
        kHintRequireAction,
        {{"path", kKindPath}, {"holder", kKindText}, {"until", kKindTimestamp}},
        "File locked by another user"}},
      {"net.unreachable",
       {"NET-4007",
        "net.unreachable",
        kSeverityWarn,
        kHintRetryBackoff,
        {},
        "Network unreachable \u2014 retrying with backoff"}},
      {"commit.recovery_resolved",
       {"COMMIT-3100",
        "commit.recovery_resolved",
        kSeverityInfo,
        kHintNone,
        {{"detail", kKindDiagnostic}},
        "Completed \u2014 correct publication state confirmed by a successful inspection"}},
      {"reservation.projection_stale",
       {"LOCK-2104",
        "reservation.projection_stale",
        kSeverityWarn,
        kHintRetryBackoff,
        {{"server_id", kKindIdentifier}, {"repo_id", kKindIdentifier}, {"detail", kKindDiagnostic}},
        All()[66].Diagnostic}},
      {"update.downloading",
       {"UPDATE-1004",
        "update.downloading",
        kSeverityInfo,
        kHintRetryBackoff,
        {{"downloaded_bytes", kKindBytes}, {"total_bytes", kKindBytes}},
        All()[205].Diagnostic}},
      {"sync.download_integrity_pending",
       {"SYNC-2026",
        "sync.download_integrity_pending",
        kSeverityInfo,
        kHintRetryBackoff,
        {{"path", kKindPath}},
        "Waiting for download verification; close the file if open. Tavrel will retry automatically; local "
        "changes are preserved"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.str());
    const Spec* got = ByKey(c.key);
    ASSERT_NE(got, nullptr);
    // Compares the whole row, including the order of its fields, so a swapped pair of fields fails
    // as surely as a wrong severity.
    EXPECT_EQ(*got, c.want);
  }
  // Catalogue order: the first and last rows.
  EXPECT_EQ(All().front().Key, Key("commit.foreign_placeholder_wait"));
  EXPECT_EQ(All().back().Key, Key("update.downloading"));
  // The case table above reads rows 66 and 205 by position. These checks tie both positions to
  // their keys; with 206 rows, the last index is 205. Inserting a row before either one shifts it
  // and calls for a new index.
  EXPECT_EQ(All()[66].Key, Key("reservation.projection_stale"));
}

TEST(Catalog, FallbackEqualsSyncUnknownButForItsKey) {
  const Spec* unknown = ByKey("sync.unknown");
  ASSERT_NE(unknown, nullptr);
  // The row is copied out of the fault, so replacing its key below leaves the catalogue alone.
  Spec fallback = New("x.y").Spec;
  EXPECT_EQ(fallback.Key, Key("x.y"));
  // Removes the one permitted difference, so the single comparison that follows covers code,
  // severity, hint, fields and diagnostic.
  fallback.Key = unknown->Key;
  EXPECT_EQ(fallback, *unknown);
  // Building a fault for an unknown key does not add that key to the catalogue.
  EXPECT_EQ(ByKey("x.y"), nullptr);
}

TEST(Lookup, ByKeyAndByPair) {
  struct Case {
    Code code;  // empty: look up by key only
    Key key;
    bool found;
    Code want_code;
  };
  const std::vector<Case> cases = {
      {"", "proto.missing_repo_id", true, "PROTO-0004"},
      {"", "proto.repo_not_found", true, "PROTO-0005"},
      {"PROTO-0001", "proto.missing_repo_id", true, "PROTO-0001"},
      {"PROTO-0004", "proto.missing_repo_id", true, "PROTO-0004"},
      {"PROTO-0001", "proto.repo_not_found", true, "PROTO-0001"},
      {"REPO-2010", "repo.locate_overlaps", true, "REPO-2010"},
      {"LOCK-2001", "commit.failed", false, ""},
      {"", "no.such_key", false, ""},
      {"PROTO-0001", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.str() + " " + c.key.str());
    // An empty code selects the search by key. The row with a code and an empty key therefore goes
    // through ByPair, and must find nothing.
    const Spec* got = c.code.empty() ? ByKey(c.key) : ByPair(c.code, c.key);
    ASSERT_EQ(got != nullptr, c.found);
    if (got) {
      EXPECT_EQ(got->Code, c.want_code);
      EXPECT_EQ(got->Key, c.key);
    }
  }
}

TEST(Lookup, ThePairJoinsWithNulSoNoOtherSplitMatches) {
  // "LOCK-2001" + "lock.held_by_other" must not be found under a split that
  // moves characters between code and key.
  EXPECT_NE(ByPair("LOCK-2001", "lock.held_by_other"), nullptr);
  // Both misses spell the same characters as the hit when code and key are run together:
  // LOCK-2001lock.held_by_other. Only the position of the separator tells them apart.
  EXPECT_EQ(ByPair("LOCK-2001l", "ock.held_by_other"), nullptr);
  EXPECT_EQ(ByPair("LOCK-200", "1lock.held_by_other"), nullptr);
}

// Of tries the exact pair, then the key alone, then the fallback. The code passed in is not kept
// when the pair is unknown: LOCK-2001 with commit.failed ends as COMMIT-3100, and LOCK-2001 with
// x.y as SYNC-0000.
TEST(Faults, NewAndOfChooseTheirEntry) {
  struct Case {
    std::string name;
    Fault fault;
    Code want_code;
    Key want_key;
  };
  const std::vector<Case> cases = {
      {"new by key", New("lock.held_by_other"), "LOCK-2001", "lock.held_by_other"},
      {"new first of duplicated key", New("proto.missing_repo_id"), "PROTO-0004", "proto.missing_repo_id"},
      {"of exact pair", Of("PROTO-0001", "proto.missing_repo_id"), "PROTO-0001", "proto.missing_repo_id"},
      {"of unknown pair falls back to key", Of("LOCK-2001", "commit.failed"), "COMMIT-3100", "commit.failed"},
      {"of unknown pair and key", Of("LOCK-2001", "x.y"), "SYNC-0000", "x.y"},
      {"new unknown key", New("x.y"), "SYNC-0000", "x.y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fault.Spec.Code, c.want_code);
    EXPECT_EQ(c.fault.Spec.Key, c.want_key);
  }
  Fault unknown = New("x.y");
  EXPECT_EQ(unknown.Spec.Severity, kSeverityError);
  EXPECT_EQ(unknown.Spec.Hint, kHintRetryLocal);
  EXPECT_TRUE(unknown.Spec.Fields.empty());
  EXPECT_EQ(unknown.Spec.Diagnostic, "Unexpected error");
  EXPECT_EQ(unknown.Text(), "[SYNC-0000] x.y");

  // Of for an unknown pair is exactly New for the key.
  base::Error cause = base::Error::New("boom");
  Fault of = Of("LOCK-2001", "commit.failed", {{"detail", "d"}}, cause);
  Fault neu = New("commit.failed", {{"detail", "d"}}, cause);
  EXPECT_EQ(of.Spec, neu.Spec);
  EXPECT_EQ(of.Details, neu.Details);
  ASSERT_TRUE(of.Cause.has_value());
  EXPECT_TRUE(of.Cause->SameAs(cause));
}

TEST(Faults, DetailsArePrivateCopiesAndEmptyMeansNone) {
  EXPECT_FALSE(New("commit.failed").Details.has_value());
  // An empty map is stored as no details at all, so a caller can test has_value() without also
  // testing for emptiness.
  EXPECT_FALSE(New("commit.failed", Details{}).Details.has_value());
  EXPECT_FALSE(Of("COMMIT-3100", "commit.failed", Details{}).Details.has_value());

  Details mine = {{"detail", "first"}};
  Fault f = New("commit.failed", mine);
  // Both the edit and the added member happen after New has returned, so the fault must still show
  // only "first".
  mine["detail"] = "changed";
  mine["other"] = "added";
  ASSERT_TRUE(f.Details.has_value());
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces, which the preprocessor does not treat as grouping.
  EXPECT_EQ(*f.Details, (Details{{"detail", "first"}}));
}

TEST(Faults, PresentationGivesTheEntryAndACopyOfNonEmptyDetails) {
  Fault f = Of("SHARE-1003", "public_share.request_too_large", Details{{"bytes", "2097153"}});
  EXPECT_EQ(f.PresentationError(), (Presentation{.Code = Code("SHARE-1003"),
                                                 .Severity = kSeverityError,
                                                 .Hint = kHintRequireAction,
                                                 .Key = Key("public_share.request_too_large")}));
  auto details = f.PresentationDetails();
  ASSERT_TRUE(details.has_value());
  (*details)["bytes"] = "changed";
  // Asks the fault again after the returned map was changed: the original value shows that the
  // first call handed out a copy.
  EXPECT_EQ(f.PresentationDetails(), (Details{{"bytes", "2097153"}}));

  // A map set by hand may be present but empty: that is still no details.
  Fault bare{.Spec = f.Spec, .Details = Details{}, .Cause = std::nullopt};
  EXPECT_FALSE(bare.PresentationDetails().has_value());
  EXPECT_FALSE(New("commit.failed").PresentationDetails().has_value());
}

TEST(Faults, ZeroEntryHasNeitherCodeNorKey) {
  EXPECT_TRUE(Spec{}.Zero());
  // Severity and hint do not count: a row holding only those is still zero, whereas either a code
  // or a key alone makes it non-zero.
  EXPECT_TRUE((Spec{.Severity = kSeverityError, .Hint = kHintRetry}.Zero()));
  EXPECT_FALSE(Spec{.Code = "SYNC-0000"}.Zero());
  EXPECT_FALSE(Spec{.Key = "commit.failed"}.Zero());
  EXPECT_FALSE(New("commit.failed").Spec.Zero());
}

// A code or a key is enough for the bracketed form, and a missing one leaves its place empty, as
// in "[] a.b" or "[X-0001] : ...". With neither, the cause speaks alone, and without a cause the
// fixed text stands in.
TEST(Faults, TextForms) {
  base::Error cause = base::Error::New("svn: E200035: path is locked");
  struct Case {
    std::string name;
    Fault fault;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"code, key and cause", New("lock.held_by_other", {}, cause),
       "[LOCK-2001] lock.held_by_other: svn: E200035: path is locked"},
      {"code and key", New("lock.held_by_other"), "[LOCK-2001] lock.held_by_other"},
      {"key only", Fault{Spec{"", "a.b", {}, {}, {}, ""}, {}, {}}, "[] a.b"},
      {"code only with cause", Fault{Spec{"X-0001", "", {}, {}, {}, ""}, {}, cause},
       "[X-0001] : svn: E200035: path is locked"},
      {"empty with cause", Fault{Spec{}, {}, cause}, "svn: E200035: path is locked"},
      {"empty without cause", Fault{}, "tavrel fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fault.Text(), c.want);
    // Converting a fault to an error must not alter its text, since Classify copies that message
    // into the log entry.
    EXPECT_EQ(c.fault.Err().Message(), c.want);
  }
}

TEST(Faults, FoundThroughWrapsAndSeeThroughToCause) {
  const base::Error root = base::Error::New("connection reset");
  base::Error fault_err = New("net.connection_dropped", {{"detail", "x"}}, root).Err();
  // Puts two layers over the fault, one formatted with %w and one from Wrap, so Find has to walk
  // the chain rather than look at the top error only.
  base::Error wrapped = base::Wrap(base::Errorf("sync %q: %w", "repo-1", fault_err), "pass");

  EXPECT_EQ(wrapped.Message(), "pass: sync \"repo-1\": [NET-4008] net.connection_dropped: connection reset");
  const Fault* found = Find(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Spec.Key, Key("net.connection_dropped"));
  EXPECT_EQ(found->Details, (Details{{"detail", "x"}}));
  // The root lies below the fault, so the search has to pass through the fault's own cause to
  // reach it.
  EXPECT_TRUE(base::Is(wrapped, root));
  ASSERT_TRUE(found->Unwrap().has_value());
  EXPECT_TRUE(found->Unwrap()->SameAs(root));

  // The outermost fault is the one taken.
  base::Error outer = New("commit.failed", {}, wrapped).Err();
  // The chain now holds two faults, commit.failed over net.connection_dropped, and the search
  // stops at the first one met from the outside.
  EXPECT_EQ(Find(base::Wrap(outer, "op"))->Spec.Key, Key("commit.failed"));

  EXPECT_EQ(Find(base::Error::New("plain")), nullptr);
}

}  // namespace
}  // namespace tavrel::errcat
