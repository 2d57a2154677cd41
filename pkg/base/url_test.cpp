#include "pkg/base/url.hpp"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

TEST(SplitURLTest, Parts) {
  auto p = SplitURL("SVN+SSH://_tavrel-data@svn.example.org/repos/a@b/c");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->scheme, "svn+ssh");
  EXPECT_TRUE(p->has_user);
  EXPECT_EQ(p->user, "_tavrel-data");
  EXPECT_FALSE(p->has_password);
  EXPECT_EQ(p->host, "svn.example.org");
  EXPECT_FALSE(p->has_port);
  // An "@" in the path belongs to the path.
  EXPECT_EQ(p->path, "/repos/a@b/c");
  EXPECT_FALSE(p->has_query);
  EXPECT_FALSE(p->has_fragment);
}

TEST(SplitURLTest, AtAfterTheFirstSlashIsPath) {
  auto p = SplitURL("svn+ssh://host/_tavrel-data@evil/x");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_user);
  EXPECT_EQ(p->host, "host");
  EXPECT_EQ(p->path, "/_tavrel-data@evil/x");
}

TEST(SplitURLTest, UserInformationEndsAtTheLastAt) {
  auto p = SplitURL("https://a%40b:p%3Aw@host:8443/x?q=1#frag");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->user, "a@b");
  EXPECT_TRUE(p->has_password);
  EXPECT_EQ(p->password, "p:w");
  EXPECT_EQ(p->host, "host");
  EXPECT_EQ(p->port, "8443");
  EXPECT_EQ(p->path, "/x");
  EXPECT_EQ(p->query, "q=1");
  EXPECT_EQ(p->fragment, "frag");
}

TEST(SplitURLTest, EmptyMarkersStillCount) {
  auto p = SplitURL("svn+ssh://u:@h:/x?#");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->has_password);
  EXPECT_TRUE(p->has_port);
  EXPECT_TRUE(p->has_query);
  EXPECT_TRUE(p->has_fragment);
  EXPECT_EQ(p->host, "h");
}

TEST(SplitURLTest, IPv6Literal) {
  auto p = SplitURL("svn://[::1]:3690/repo");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, "3690");
  auto q = SplitURL("svn://[fe80::1]/repo");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->host, "fe80::1");
  EXPECT_FALSE(q->has_port);
}

TEST(SplitURLTest, NoAuthority) {
  auto p = SplitURL("svn+ssh:host/x");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_authority);
  EXPECT_TRUE(p->host.empty());
}

TEST(SplitURLTest, Refusals) {
  for (const char* bad : {
           "",
           "://host/x",
           "1svn://host/x",
           "host/x",
           "svn://ho st/x",
           "svn://host\n/x",
           "svn://[::1/x",
           "svn://[::1]x/",
           "svn://[zz]/x",
           "svn://host:12a/x",
           "svn://u%zz@host/x",
           "svn://u%4@host/x",
           "svn://ho[st/x",
       }) {
    EXPECT_FALSE(SplitURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::base
