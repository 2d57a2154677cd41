// view_test.cpp: the client view's reading, rules, encoding and cache file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/clientview/clientview.hpp"

namespace tavrel::clientview {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

constexpr const char* kRepoA = "3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d";
constexpr const char* kRepoB = "8a7b6c5d-4e3f-4a1b-8c9d-0e1f2a3b4c5d";

// Every member in use, non-ASCII text, times with offsets and fractions,
// and carried operations whose numbers and escapes must survive as written.
constexpr std::string_view kGolden = R"({
  "schema": "tavrel.client-view/v2",
  "server_display_name": "Biuro Łódź",
  "client_id": "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f",
  "realm_id": "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b",
  "realm_alias": "biuro.lodz",
  "generation": 7,
  "generated_at": "2026-03-01T12:30:45.123456789+01:00",
  "minimum_client_version": "0.9.0",
  "client_role": "normal",
  "capabilities": {
    "can_create_repositories": true
  },
  "repositories": [
    {
      "repo_id": "3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d",
      "display_name": "Projekty",
      "url": "svn+ssh://_tavrel-client@srv.example/repos/projekty",
      "access": "rw",
      "state": "active",
      "owner_realm_id": "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b",
      "attachment_policy": "required",
      "metadata_digest": "sha256:abcd",
      "editing_policy": "lock_required"
    },
    {
      "repo_id": "8a7b6c5d-4e3f-4a1b-8c9d-0e1f2a3b4c5d",
      "display_name": "Półka",
      "url": "svn+ssh://_tavrel-data@srv.example/repos/shelf",
      "access": "r",
      "state": "initializing",
      "purpose": "upload_shelf",
      "parent_repo_id": "3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d"
    }
  ],
  "lock_release_requests": [
    {
      "request_id": "c4b3a291-8f7e-4d6c-9b5a-4f3e2d1c0b9a",
      "repo_id": "3d0c9a52-6f1e-4b7a-9c2d-5e8f1a0b4c6d",
      "path": "docs/plan.odt",
      "observed_lock_id": "opaquelocktoken:1234",
      "role": "holder",
      "counterparty_realm_alias": "other-realm",
      "state": "pending",
      "created_at": "2026-03-01T10:00:00Z",
      "updated_at": "2026-03-01T10:00:00Z",
      "expires_at": "2026-03-02T10:00:00.5-05:30"
    }
  ],
  "active_operations": [
    {
      "kind": "move",
      "ratio": 1.50,
      "note": "a \u003c b",
      "steps": []
    },
    42
  ]
}
)";

Value Golden() {
  auto v = base::json::Decode(kGolden);
  EXPECT_THAT(v, IsOk());
  return *v;
}

std::string Text(const Value& v) { return base::json::Encode(v, {.indent = 2}); }

View GoldenView() {
  auto v = Decode(kGolden);
  EXPECT_THAT(v, IsOk());
  return *v;
}

TEST(ClientViewDocument, GoldenDocumentReadsAndEncodesByteForByte) {
  auto view = Decode(kGolden);
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->Generation, 7);
  ASSERT_TRUE(view->GeneratedAt.has_value());
  EXPECT_EQ(view->GeneratedAt->offset_seconds, 3600);
  ASSERT_EQ(view->Repositories.size(), 2u);
  EXPECT_EQ(view->Repositories[1].ParentRepoID, kRepoA);
  ASSERT_EQ(view->LockReleaseRequests.size(), 1u);
  EXPECT_EQ(view->LockReleaseRequests[0].Path, "docs/plan.odt");
  ASSERT_TRUE(view->ActiveOperations.has_value());
  EXPECT_EQ(*view->ActiveOperations,
            (std::vector<std::string>{R"({"kind":"move","ratio":1.50,"note":"a \u003c b","steps":[]})", "42"}));

  auto indented = Encode(*view, Layout::kIndented);
  ASSERT_THAT(indented, IsOk());
  EXPECT_EQ(*indented, kGolden);
}

TEST(ClientViewDocument, EncodingLeavesOutEmptyMembersAndWritesAbsentOperationsAsNull) {
  Value v = Golden();
  v.erase("realm_alias");
  v.erase("minimum_client_version");
  v.erase("capabilities");
  v.erase("lock_release_requests");
  v.erase("active_operations");
  v["repositories"] = Value::array({v["repositories"][1]});
  v["repositories"][0].erase("purpose");
  v["repositories"][0].erase("parent_repo_id");
  // A zero offset is written back as "Z"; raw operations are laid out
  // compactly and their HTML characters escaped, as the cache holds them.
  v["generated_at"] = "2026-03-01T11:30:45+00:00";
  auto view = Decode(Text(v));
  ASSERT_THAT(view, IsOk());
  EXPECT_FALSE(view->ActiveOperations.has_value());
  EXPECT_EQ(*Encode(*view, Layout::kCompact),
            R"({"schema":"tavrel.client-view/v2","server_display_name":"Biuro Łódź",)"
            R"("client_id":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f","realm_id":"0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b",)"
            R"("generation":7,"generated_at":"2026-03-01T11:30:45Z","client_role":"normal",)"
            R"("repositories":[{"repo_id":"8a7b6c5d-4e3f-4a1b-8c9d-0e1f2a3b4c5d","display_name":"Półka",)"
            R"("url":"svn+ssh://_tavrel-data@srv.example/repos/shelf","access":"r","state":"initializing"}],)"
            R"("active_operations":null})");

  std::string doc = Text(v);
  doc.replace(doc.rfind('}'), 1, R"(, "active_operations" : [ {"b" : "<", "a" : 1.0E2 } , [ ] ] })");
  view = Decode(doc);
  ASSERT_THAT(view, IsOk());
  const std::string compact = *Encode(*view, Layout::kCompact);
  EXPECT_TRUE(compact.ends_with(R"("active_operations":[{"b":"\u003c","a":1.0E2},[]]})")) << compact;

  // No repositories at all is still a list.
  v.erase("repositories");
  view = Decode(Text(v));
  ASSERT_THAT(view, IsOk());
  EXPECT_NE(Encode(*view, Layout::kCompact)->find(R"("repositories":[],)"), std::string::npos);
}

TEST(ClientViewDocument, EveryRuleNamesItsError) {
  using Mutate = std::function<void(Value&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::string want;  // the whole error text; empty: accepted
  };
  const auto repo = [](size_t i, const char* key, Value value) {
    return [=](Value& v) { v["repositories"][i][key] = value; };
  };
  const auto url = [&](const char* u) { return repo(0, "url", u); };
  const auto request = [](const char* key, Value value) {
    return [=](Value& v) { v["lock_release_requests"][0][key] = value; };
  };
  const auto path = [&](const char* p) { return request("path", p); };
  const auto read_only = [](Value& v) {
    v["client_role"] = "ro";
    v.erase("capabilities");
    v["repositories"][0]["access"] = "r";
  };
  const std::string kTransport = "repositories[0].url must use restricted svn+ssh transport";
  const std::string kPath = "lock_release_requests[0].path is invalid";
  const std::string kTimes = "lock_release_requests[0] timestamps are invalid";
  const std::string kLockID = "lock_release_requests[0].observed_lock_id is invalid";
  std::string name80;
  for (int i = 0; i < 40; ++i) name80 += "łb";

  const Case cases[] = {
      {"schema", [](Value& v) { v["schema"] = "tavrel.client-view/v1"; },
       "unsupported client view schema \"tavrel.client-view/v1\""},
      {"display name blank edge", [](Value& v) { v["server_display_name"] = " Biuro"; },
       "client view server_display_name: must be non-empty and have no surrounding whitespace"},
      {"display name empty", [](Value& v) { v.erase("server_display_name"); },
       "client view server_display_name: must be non-empty and have no surrounding whitespace"},
      {"display name 80", [&](Value& v) { v["server_display_name"] = name80; }, ""},
      {"display name 81", [&](Value& v) { v["server_display_name"] = name80 + "x"; },
       "client view server_display_name: must be valid UTF-8 and at most 80 characters"},
      {"display name control", [](Value& v) { v["server_display_name"] = "Bi\xc2\x9furo"; },
       "client view server_display_name: must not contain control characters"},
      {"client id", [](Value& v) { v["client_id"] = "6f1c2a4e-8d3b-4c5a-9e7f"; }, "client view client_id must be UUID"},
      {"client id braced", [](Value& v) { v["client_id"] = "{6F1C2A4E-8D3B-4C5A-9E7F-0A1B2C3D4E5F}"; }, ""},
      {"client id bare digits", [](Value& v) { v["client_id"] = "6f1c2a4e8d3b4c5a9e7f0a1b2c3d4e5f"; }, ""},
      {"realm id", [](Value& v) { v.erase("realm_id"); }, "client view realm_id must be UUID"},
      {"realm id urn", [](Value& v) { v["realm_id"] = "urn:uuid:0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b"; }, ""},
      {"realm alias not lower case", [](Value& v) { v["realm_alias"] = "Biuro.Lodz"; },
       "client view realm_alias is invalid"},
      {"realm alias too short", [](Value& v) { v["realm_alias"] = "ab"; }, "client view realm_alias is invalid"},
      {"generation zero", [](Value& v) { v["generation"] = 0; },
       "client view generation and generated_at are required"},
      {"generated_at absent", [](Value& v) { v.erase("generated_at"); },
       "client view generation and generated_at are required"},
      {"generated_at zero", [](Value& v) { v["generated_at"] = "0001-01-01T00:00:00Z"; },
       "client view generation and generated_at are required"},
      {"client role", [](Value& v) { v["client_role"] = "admin"; }, "client view client_role must be normal or ro"},
      {"read-only creating",
       [](Value& v) {
         v["client_role"] = "ro";
         v["repositories"][0]["access"] = "r";
       },
       "client view read-only role cannot create repositories"},
      {"read-only", read_only, ""},
      {"repo id", repo(1, "repo_id", "shelf"), "repositories[1].repo_id must be UUID"},
      {"repo id duplicated", repo(1, "repo_id", kRepoA), "repositories[1].repo_id is duplicated"},
      {"display name blank", repo(0, "display_name", " \t"), "repositories[0].display_name is invalid"},
      {"display name line feed", repo(0, "display_name", "a\nb"), "repositories[0].display_name is invalid"},
      {"url with port", url("svn+ssh://_tavrel-client@srv.example:2222/repos/p"), kTransport},
      {"url other user", url("svn+ssh://admin@srv.example/repos/p"), kTransport},
      {"url no user", url("svn+ssh://srv.example/repos/p"), kTransport},
      {"url query", url("svn+ssh://_tavrel-client@srv.example/repos/p?x=1"), kTransport},
      {"url fragment", url("svn+ssh://_tavrel-client@srv.example/repos/p#top"), kTransport},
      {"url scheme svn", url("svn://_tavrel-client@srv.example/repos/p"), kTransport},
      {"url no host", url("svn+ssh://_tavrel-client@/repos/p"), kTransport},
      {"url does not parse", url("svn+ssh://_tavrel-client@srv example/p"), kTransport},
      {"url password", url("svn+ssh://_tavrel-client:secret@srv.example/repos/p"),
       "repositories[0].url contains a password"},
      {"access", repo(0, "access", "w"), "repositories[0].access must be r or rw"},
      {"access under read-only",
       [&](Value& v) {
         read_only(v);
         v["repositories"][1]["access"] = "rw";
       },
       "repositories[1].access exceeds global read-only role"},
      {"state", repo(0, "state", "deleted"), "repositories[0].state is invalid"},
      {"owner realm", repo(0, "owner_realm_id", "realm"), "repositories[0].owner_realm_id must be UUID"},
      {"attachment policy", repo(0, "attachment_policy", "always"), "repositories[0].attachment_policy is invalid"},
      {"editing policy", repo(0, "editing_policy", "locked"), "repositories[0].editing_policy is invalid"},
      {"purpose", repo(0, "purpose", "trash"), "repositories[0].purpose is invalid"},
      {"parent on trash", repo(1, "purpose", "upload_trash"), "repositories[1].parent_repo_id is invalid"},
      {"parent without purpose", [](Value& v) { v["repositories"][1].erase("purpose"); },
       "repositories[1].parent_repo_id is invalid"},
      {"parent is itself", repo(1, "parent_repo_id", kRepoB), "repositories[1].parent_repo_id is invalid"},
      {"parent not a UUID", repo(1, "parent_repo_id", "parent"), "repositories[1].parent_repo_id is invalid"},
      {"request id", request("request_id", "r1"), "lock_release_requests[0].request_id must be UUID"},
      {"request id duplicated",
       [](Value& v) {
         Value copy = v["lock_release_requests"][0];
         v["lock_release_requests"].push_back(copy);
       },
       "lock_release_requests[1].request_id is duplicated"},
      {"request repo not projected", request("repo_id", "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a"),
       "lock_release_requests[0].repo_id is not projected"},
      {"path parent", path(".."), kPath},
      {"path below parent", path("../a"), kPath},
      {"path dot segment", path("a/./b"), kPath},
      {"path parent inside", path("a/../b"), kPath},
      {"path doubled slash", path("a//b"), kPath},
      {"path trailing slash", path("a/"), kPath},
      {"path leading slash", path("/a/b"), kPath},
      {"path backslash", path("a\\b"), kPath},
      {"path dot", path("."), kPath},
      {"path empty", path(""), kPath},
      {"path surrounding blank", path("a/b "), kPath},
      {"path too long", request("path", std::string(4097, 'p')), kPath},
      {"path longest", request("path", std::string(4096, 'p')), ""},
      {"lock id empty", request("observed_lock_id", ""), kLockID},
      {"lock id blank edge", request("observed_lock_id", " token"), kLockID},
      {"lock id carriage return", request("observed_lock_id", "to\rken"), kLockID},
      {"lock id too long", request("observed_lock_id", std::string(2049, 't')), kLockID},
      {"lock id longest", request("observed_lock_id", std::string(2048, 't')), ""},
      {"role", request("role", "owner"), "lock_release_requests[0].role is invalid"},
      {"counterparty alias", request("counterparty_realm_alias", "Other-Realm"),
       "lock_release_requests[0].counterparty_realm_alias is invalid"},
      {"request state", request("state", "open"), "lock_release_requests[0].state is invalid"},
      {"expires at creation", request("expires_at", "2026-03-01T10:00:00Z"), kTimes},
      {"expires same instant other offset", request("expires_at", "2026-03-01T12:00:00+02:00"), kTimes},
      {"updated before creation", request("updated_at", "2026-03-01T09:59:59.999Z"), kTimes},
      {"created absent", [](Value& v) { v["lock_release_requests"][0].erase("created_at"); }, kTimes},
  };
  for (const Case& c : cases) {
    Value v = Golden();
    c.mutate(v);
    auto got = Decode(Text(v));
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
    } else if (got) {
      ADD_FAILURE() << c.name << ": accepted, want \"" << c.want << "\"";
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ClientViewDocument, RulesRunInOrderAndReportTheFirstBrokenOne) {
  Value v = Golden();
  v["repositories"][0]["state"] = "gone";
  v["repositories"][1]["repo_id"] = "shelf";
  v["lock_release_requests"][0]["role"] = "nobody";
  EXPECT_THAT(Decode(Text(v)), FailsWith("repositories[0].state is invalid"));
  v["client_role"] = "guest";
  EXPECT_THAT(Decode(Text(v)), FailsWith("client view client_role must be normal or ro"));
}

TEST(ClientViewDocument, DecodingIsStrictAboutKeysAndWhatFollowsTheObject) {
  const std::string doc(kGolden);
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // error text prefix; empty: accepted
  };
  Value unknown = Golden();
  unknown["colour"] = "blue";
  Value unknown_repo = Golden();
  unknown_repo["repositories"][0]["mirror"] = true;
  Value unknown_cap = Golden();
  unknown_cap["capabilities"]["can_delete"] = true;
  Value wrong_type = Golden();
  wrong_type["generation"] = "7";
  const Case cases[] = {
      {"white space after", doc + " \n\t\n", ""},
      {"second value", doc + "{}", "client view contains trailing data"},
      {"stray byte", doc + "x", "client view contains trailing data"},
      {"stray brace", doc + "}", "client view contains trailing data"},
      {"empty input", "", "decode client view: json: unexpected end of JSON input"},
      {"broken object with junk after", doc.substr(0, 40) + "]]]", "decode client view: "},
      {"unknown key", Text(unknown), "decode client view: json: unknown member \"colour\""},
      {"unknown repository key", Text(unknown_repo), "decode client view: json: unknown member \"mirror\""},
      {"unknown capability key", Text(unknown_cap), "decode client view: json: unknown member \"can_delete\""},
      {"wrong type", Text(wrong_type), "decode client view: "},
      {"not an object", "[]", "decode client view: "},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.input);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
    } else if (got) {
      ADD_FAILURE() << c.name << ": accepted";
    } else {
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.name << ": " << got.error().Message();
    }
  }
}

TEST(ClientViewDocument, OnlyTheFirstMebibyteIsRead) {
  constexpr size_t kLimit = 1 << 20;
  // A value that ends past the limit is cut off and fails to decode.
  Value big = Golden();
  big["minimum_client_version"] = std::string(kLimit, 'v');
  EXPECT_THAT(Decode(Text(big)), FailsWith("decode client view: json: unexpected end of JSON input"));

  // What lies beyond the limit is never looked at.
  std::string doc(kGolden);
  doc.resize(kLimit, ' ');
  EXPECT_THAT(Decode(doc + "garbage"), IsOk());
  doc.back() = 'x';
  EXPECT_THAT(Decode(doc), FailsWith("client view contains trailing data"));

  // Load reads the same prefix from a file.
  TempDir dir;
  WriteFile(dir / "view.json", Text(big));
  EXPECT_THAT(Load(dir / "view.json"), FailsContaining("decode client view: "));
}

TEST(ClientViewDocument, DisplayNameRuleOnItsOwn) {
  EXPECT_THAT(ValidateServerDisplayName("Biuro"), IsOk());
  EXPECT_THAT(ValidateServerDisplayName(""), FailsWith("must be non-empty and have no surrounding whitespace"));
  EXPECT_THAT(ValidateServerDisplayName("Biuro\xc2\xa0"),
              FailsWith("must be non-empty and have no surrounding whitespace"));
  EXPECT_THAT(ValidateServerDisplayName("Bi\xffuro"), FailsWith("must be valid UTF-8 and at most 80 characters"));
  EXPECT_THAT(ValidateServerDisplayName("Bi\x7furo"), FailsWith("must not contain control characters"));
  EXPECT_THAT(ValidateServerDisplayName("Bi\turo"), FailsWith("must not contain control characters"));
}

TEST(ClientViewDocument, PurposesAndRepositoryCreation) {
  for (const char* p : {"", "upload_shelf", "upload_trash"}) EXPECT_TRUE(ValidPurpose(p)) << p;
  for (const char* p : {"shelf", "Upload_Shelf", " upload_shelf"}) EXPECT_FALSE(ValidPurpose(p)) << p;

  struct Case {
    const char* role;
    std::optional<bool> capability;
    bool want;
  };
  const Case cases[] = {
      {"normal", std::nullopt, true}, {"normal", true, true}, {"normal", false, false},
      {"ro", std::nullopt, false},    {"ro", false, false},
  };
  for (const Case& c : cases) {
    View v;
    v.ClientRole = c.role;
    if (c.capability) v.Capabilities = Capabilities{.CanCreateRepositories = *c.capability};
    EXPECT_EQ(v.CanCreateRepositories(), c.want) << c.role << " " << c.capability.value_or(-1);
  }
}

TEST(ClientViewDocument, LoadAndCachedOrNoneTellAMissingFileFromABadOne) {
  TempDir dir;
  auto missing = Load(dir / "view.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();

  auto none = CachedOrNone(dir / "view.json");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());

  Value unknown = Golden();
  unknown["extra"] = 1;
  WriteFile(dir / "view.json", Text(unknown));
  EXPECT_THAT(CachedOrNone(dir / "view.json"), FailsWith("decode client view: json: unknown member \"extra\""));

  WriteFile(dir / "view.json", kGolden);
  auto cached = CachedOrNone(dir / "view.json");
  ASSERT_THAT(cached, IsOk());
  ASSERT_TRUE(cached->has_value());
  EXPECT_EQ((*cached)->Generation, 7);
}

// ---- the cache file ----

struct FileState {
  std::string bytes;
  ino_t inode = 0;
};

FileState Stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {ReadFile(p), st.st_ino};
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClientViewCache, FirstStoreCreatesAnOwnerOnlyFileInOwnerOnlyFolders) {
  TempDir dir;
  const fs::path path = dir / "server" / "cache" / "view.json";
  auto stored = StoreIfNewer(path, GoldenView());
  ASSERT_THAT(stored, IsOk());
  EXPECT_TRUE(*stored);
  EXPECT_EQ(ReadFile(path), kGolden);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const fs::path& d : {dir / "server", dir / "server" / "cache"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_EQ(Names(path.parent_path()), std::vector<std::string>{"view.json"});
}

TEST(ClientViewCache, OnlyANewerGenerationOfTheSameIdentityReplacesTheFile) {
  TempDir dir;
  const fs::path path = dir / "cache" / "view.json";
  ASSERT_THAT(StoreIfNewer(path, GoldenView()), IsOk());
  const FileState before = Stat(path);

  const auto with = [](std::function<void(View&)> change) {
    View v = GoldenView();
    change(v);
    return v;
  };
  struct Case {
    const char* name;
    View next;
    std::string want;  // error text; empty: (false, Ok)
  };
  const Case refused[] = {
      {"same view", GoldenView(), ""},
      {"older generation", with([](View& v) { v.Generation = 6; }), "client view generation rollback"},
      {"same generation, other content", with([](View& v) { v.Repositories.pop_back(); }),
       "client view generation conflicts with cached content"},
      {"same generation, same instant written with another offset", with([](View& v) {
         v.GeneratedAt->offset_seconds = 0;
         v.GeneratedAt->utc_z = true;
       }),
       "client view generation conflicts with cached content"},
      {"same generation, other carried operation", with([](View& v) { v.ActiveOperations->back() = "42.0"; }),
       "client view generation conflicts with cached content"},
      {"newer generation, other client", with([](View& v) {
         v.Generation = 8;
         v.ClientID = "6F1C2A4E-8D3B-4C5A-9E7F-0A1B2C3D4E5F";
       }),
       "client view identity changed"},
      {"newer generation, other realm", with([](View& v) {
         v.Generation = 8;
         v.RealmID = "1b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
       }),
       "client view identity changed"},
      {"invalid view", with([](View& v) { v.Generation = 0; }), "client view generation and generated_at are required"},
  };
  for (const Case& c : refused) {
    auto got = StoreIfNewer(path, c.next);
    if (c.want.empty()) {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_FALSE(*got) << c.name;
    } else if (got) {
      ADD_FAILURE() << c.name << ": stored=" << *got << ", want \"" << c.want << "\"";
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
    const FileState after = Stat(path);
    EXPECT_EQ(after.bytes, before.bytes) << c.name;
    EXPECT_EQ(after.inode, before.inode) << c.name << ": the file was rewritten";
  }

  const View newer = with([](View& v) {
    v.Generation = 8;
    v.LockReleaseRequests.clear();
  });
  auto stored = StoreIfNewer(path, newer);
  ASSERT_THAT(stored, IsOk());
  EXPECT_TRUE(*stored);
  EXPECT_EQ(ReadFile(path), *Encode(newer, Layout::kIndented));
  EXPECT_EQ(Names(path.parent_path()), std::vector<std::string>{"view.json"});
}

TEST(ClientViewCache, AnUnreadableCacheRefusesEveryStoreAndStays) {
  TempDir dir;
  const fs::path path = dir / "view.json";
  const std::string broken = std::string(kGolden.substr(0, 100));
  WriteFile(path, broken);
  View newer = GoldenView();
  newer.Generation = 100;
  EXPECT_THAT(StoreIfNewer(path, newer), FailsContaining("decode client view: "));
  EXPECT_EQ(ReadFile(path), broken);

  // A cache that decodes but breaks a rule is just as unusable.
  Value invalid = Golden();
  invalid["client_role"] = "root";
  WriteFile(path, Text(invalid));
  EXPECT_THAT(StoreIfNewer(path, newer), FailsWith("client view client_role must be normal or ro"));
}

}  // namespace
}  // namespace tavrel::clientview
