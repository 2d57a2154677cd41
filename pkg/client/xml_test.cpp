/*
 * Checks ParseXML from both sides: small documents read back through Child, ChildrenNamed and
 * Attr, and inputs that must fail with a given message. References in attributes and text must
 * come back decoded. Failures are compared as text through base::ErrorText, by prefix where expat
 * supplies the wording.
 */
#include "pkg/client/xml.hpp"

#include <gtest/gtest.h>

namespace tavrel::client {
namespace {

TEST(ParseXML, TreeAttributesAndText) {
  auto doc = ParseXML(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<status><target path=\"zażółć@2.txt\">"
      "<entry path=\"a &amp; b\"><wc-status item=\"added\"/></entry><entry path=\"c\"/></target></status>");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Name, "status");
  const XmlElement* t = doc->Child("target");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t->Attr("path"), "zażółć@2.txt");
  auto entries = t->ChildrenNamed("entry");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(*entries[0]->Attr("path"), "a & b");
  EXPECT_EQ(*entries[0]->Child("wc-status")->Attr("item"), "added");
  EXPECT_EQ(entries[1]->Attr("missing"), nullptr);
  auto text = ParseXML("<log><msg>line1\nline&lt;2&gt;</msg></log>");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Child("msg")->Text, "line1\nline<2>");
}

TEST(ParseXML, Refusals) {
  EXPECT_TRUE(base::ErrorText(ParseXML("<a><b></a>")).starts_with("xml: mismatched tag at line 1"));
  EXPECT_TRUE(base::ErrorText(ParseXML("")).starts_with("xml: "));
  EXPECT_EQ(base::ErrorText(ParseXML("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>")),
            "xml: document type declarations are not accepted");
  // 1001 start tags and no end tag: the last one finds 1000 elements open and is refused before
  // the missing end tags could count.
  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += "<a>";
  EXPECT_EQ(base::ErrorText(ParseXML(deep)), "xml: nesting exceeds 1000 levels");
}

}  // namespace
}  // namespace tavrel::client
