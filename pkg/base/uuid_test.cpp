// uuid_test.cpp: UUID generation, name-based identifiers and parsing.
#include "pkg/base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavrel::base {
namespace {

TEST(Uuid, NameBasedMatchesKnownValues) {
  struct Case {
    const Uuid& ns;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {Uuid::NamespaceDNS(), "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {Uuid::NamespaceURL(), "http://www.example.com", "2d32a3f1-fac2-52a6-ac52-fe9e87e628ea"},
      {Uuid::NamespaceOID(), "1.3.6.1", "1447fa61-5277-5fef-a9b3-fbc6e44f4af3"},
      {Uuid::NamespaceDNS(), "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
      {Uuid::NamespaceDNS(), "zażółć", "cc2ba7e9-8a4f-5e28-a1e6-5bdbf89dcc60"},
  };
  for (const auto& c : cases) {
    Uuid u = Uuid::NewSHA1(c.ns, c.name);
    EXPECT_EQ(u.String(), c.want) << c.name;
    EXPECT_EQ(u.Version(), 5);
  }
}

TEST(Uuid, RandomHasVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = Uuid::NewRandom();
    EXPECT_EQ(u.Version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    EXPECT_FALSE(u.IsNil());
    seen.insert(u.String());
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParseAcceptedForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const char* forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6Ba7B810-9dAd-11D1-80b4-00C04fd430C8",
  };
  for (const char* f : forms) {
    auto u = Uuid::Parse(f);
    ASSERT_TRUE(u.has_value()) << f;
    EXPECT_EQ(u->String(), want) << f;
    EXPECT_EQ(*u, Uuid::NamespaceDNS()) << f;
  }
}

TEST(Uuid, ParseRefusals) {
  const char* bad[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // short
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",  // long
      "6ba7b810x9dad-11d1-80b4-00c04fd430c8",   // wrong separator
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",   // not hex
      "6ba7b8109dad11d180b400c04fd430cz",
      "[6ba7b810-9dad-11d1-80b4-00c04fd430c8]",  // wrong braces
      "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8  ",
      "+ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (const char* b : bad) {
    auto u = Uuid::Parse(b);
    ASSERT_FALSE(u.has_value()) << b;
    EXPECT_EQ(u.error().Message(), std::string("invalid UUID \"") + b + "\"");
  }
}

TEST(Uuid, NilAndOrdering) {
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_LT(Uuid::NamespaceDNS(), Uuid::NamespaceURL());
  auto round = Uuid::Parse(Uuid::NamespaceOID().String());
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, Uuid::NamespaceOID());
}

}  // namespace
}  // namespace tavrel::base
