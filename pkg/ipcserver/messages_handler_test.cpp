/*
 * Checks messages.catalog by sending requests straight into the server's dispatcher and decoding
 * the result. Expected digests, versions, sizes and languages are read from the same shared
 * registry that the handler uses, while a few texts and parameter lists are spelled out to pin the
 * content. A catalogue that failed to load cannot be reached through the shared registry, so the
 * last test calls the answer function directly with a failed load.
 */
#include "pkg/ipcserver/messages_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/domaincatalog/domaincatalog.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using ::tavrel::testing::IsOk;
using testsupport::RequestOf;

struct MessagesTest : ::testing::Test {
  tavrel::testing::TempDir tmp;
  // Declared after tmp because its socket path lies in that directory; members are destroyed in
  // reverse, so the server goes before the directory does.
  Server server{tmp / "m.sock"};
  const domaincatalog::Registry& catalog() {
    const auto& shared = domaincatalog::Shared();
    EXPECT_THAT(shared, IsOk());
    return *shared;
  }

  // Sends the payload exactly as given and checks the envelope on the way. When decoding fails it
  // records the failure and returns an empty result, so the caller has something to compare
  // instead of dereferencing an error.
  cv1::MessagesCatalogResult Catalog(std::string payload) {
    auto resp = server.dispatchAdmitted(RequestOf("messages.catalog", "m1", std::move(payload)));
    EXPECT_EQ(resp.status, "ok");
    EXPECT_EQ(resp.request_id, "m1");
    auto r = cv1::Unmarshal<cv1::MessagesCatalogResult>(resp.result);
    EXPECT_THAT(r, IsOk());
    return r ? *r : cv1::MessagesCatalogResult{};
  }
};

TEST_F(MessagesTest, ServesTheAskedPackWithEnglishAsFallback) {
  auto r = Catalog(R"({"locale":"de"})");
  EXPECT_EQ(r.Schema, "tavrel.domain-catalog/v1");
  EXPECT_EQ(r.CatalogID, catalog().Digest());
  EXPECT_EQ(r.Locale, "de");
  EXPECT_EQ(r.FallbackLocale, "en");
  EXPECT_EQ(r.DictionaryVersion, catalog().Pack("de")->dictionary_version);
  // Both maps are optional in the result, and the lines below dereference them.
  ASSERT_TRUE(r.Messages && r.FallbackMessages);
  EXPECT_EQ(r.Messages->at("update.unavailable").Text, "Updates sind nicht verfügbar.");
  EXPECT_EQ(r.FallbackMessages->at("update.unavailable").Text, "Updates are not available.");
  EXPECT_EQ(r.Messages->size(), catalog().Pack("de")->messages.size());
  EXPECT_EQ(r.FallbackMessages->size(), catalog().Pack("en")->messages.size());
  // A ladder of variants keeps its order and has no text of its own.
  const auto& ladder = r.FallbackMessages->at("lock.held_by_other");
  // The whole text lives in the variants here. The first one uses path, holder and until together,
  // so its place at the front is part of what is checked.
  EXPECT_EQ(ladder.Text, "");
  ASSERT_FALSE(ladder.Variants.empty());
  EXPECT_EQ(ladder.Variants.front(), "{path} is locked by {holder} until {until}.");

  ASSERT_TRUE(r.Languages.has_value());
  std::vector<cv1::CatalogLanguage> want;
  for (const auto& l : catalog().Locales()) want.push_back({.Code = l.code, .Name = l.name});
  // Compared as a list, so the order of the registry's locales must survive as well.
  EXPECT_EQ(*r.Languages, want);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want.front().Code, "en");
}

// Locale codes match exactly: "de-AT" is not shortened to "de" and "DE" is not lowered, although a
// German pack exists. An empty payload, null and an empty object all count as no locale, and an
// unknown member such as "extra" does not make the request invalid.
TEST_F(MessagesTest, LocalesWithoutAnExactPackAreServedInEnglish) {
  for (const char* payload :
       {"", "null", "{}", R"({"locale":"de-AT"})", R"({"locale":"DE"})", R"({"locale":"xx","extra":1})"}) {
    SCOPED_TRACE(payload);
    auto r = Catalog(payload);
    EXPECT_EQ(r.Locale, "en");
    EXPECT_EQ(r.DictionaryVersion, catalog().Pack("en")->dictionary_version);
    ASSERT_TRUE(r.Messages && r.FallbackMessages);
    // English is sent in both places rather than left out of one, so a client can read either map
    // without a special case.
    EXPECT_EQ(*r.Messages, *r.FallbackMessages);
  }
}

TEST_F(MessagesTest, ParamsListOnlyKeysWithFieldsInDeclaredOrder) {
  auto r = Catalog("");
  ASSERT_TRUE(r.Params.contains("lock.held_by_other"));
  // Compares the complete list with its order, so a reordered or added field in the schema shows
  // up here.
  EXPECT_EQ(r.Params.at("lock.held_by_other"), (cv1::List<cv1::CatalogParam>{{.Name = "path", .Kind = "path"},
                                                                             {.Name = "holder", .Kind = "text"},
                                                                             {.Name = "until", .Kind = "timestamp"}}));
  EXPECT_EQ(r.Params.at("update.downloading"),
            (cv1::List<cv1::CatalogParam>{{.Name = "downloaded_bytes", .Kind = "bytes"},
                                          {.Name = "total_bytes", .Kind = "bytes"}}));
  EXPECT_FALSE(r.Params.contains("update.unavailable")) << "an entry without fields has no params";
  for (const auto& [key, params] : r.Params) EXPECT_FALSE(params.empty()) << key;
}

// Covers JSON that is cut off, a locale of the wrong type and a document that is not an object.
// All three get the same body without details.
TEST_F(MessagesTest, APayloadThatDoesNotDecodeIsRefused) {
  for (const char* payload : {"{", R"({"locale":7})", "[1]"}) {
    auto resp = server.dispatchAdmitted(RequestOf("messages.catalog", "m1", payload));
    ASSERT_TRUE(resp.error.has_value()) << payload;
    EXPECT_EQ(*resp.error, (cv1::ErrorBody{"PROTO-0001", "ERROR", "NONE", "proto.invalid_payload", {}})) << payload;
  }
}

TEST(MessagesFailedLoadTest, ACatalogueThatDidNotLoadAnswersUnavailable) {
  // An empty file tree does not load, which yields a failed result without touching the shared
  // catalogue.
  const base::Result<domaincatalog::Registry> failed = domaincatalog::LoadFrom(domaincatalog::FileTree{});
  ASSERT_FALSE(failed.has_value());
  // Asking for a language makes no difference: with nothing loaded there is no English to fall
  // back to either.
  for (const char* payload : {"", R"({"locale":"de"})"}) {
    auto resp = detail::messagesCatalogAnswer(failed, RequestOf("messages.catalog", "m1", payload));
    ASSERT_TRUE(resp.error.has_value());
    EXPECT_EQ(resp.request_id, "m1");
    // The details are empty, so the reason the load failed is not shown to the client.
    EXPECT_EQ(*resp.error, (cv1::ErrorBody{"MSG-0001", "ERROR", "ADMIN_ONLY", "messages.catalog_unavailable", {}}));
  }
}

}  // namespace
}  // namespace tavrel::ipcserver
