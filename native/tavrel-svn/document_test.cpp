// document_test.cpp: the JSON byte writer, the error document and the
// feature-word tables.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <apr_general.h>
#include <cerrno>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/helper.hpp"
#include "native/tavrel-svn/process_tree.hpp"

namespace tavrel::svnhelper {
namespace {

// Pins the exact bytes of the JSON writer, of receipts and of error documents, and checks that the
// feature tables agree with the fixed feature list. The cases compare whole documents, so a change
// in key order, escaping or the final line feed fails them. Error objects are built with the
// Subversion library, which is why the fixture initialises APR first.
class DocumentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(apr_initialize(), APR_SUCCESS); }
};

TEST_F(DocumentTest, StringWriterEscapes) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"a\tb\nc\x01", R"("a\u0009b\u000ac\u0001")"},
      {"say \"hi\" C:\\x", R"("say \"hi\" C:\\x")"},
      {"\x1f\x7f\xc3\xa9\xff/", "\"\\u001f\x7f\xc3\xa9\xff/\""},  // 127 and bytes above 127 unchanged, UTF-8 unchecked
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    // AppendJsonString appends, so each case starts from an empty string.
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST_F(DocumentTest, ReceiptLayout) {
  Document d = Document::Receipt();
  // Three ways of having no value are told apart here: a negative revision and StringOrNull give
  // null, while String gives an empty text.
  d.Key("revision").Revision(-1);
  d.Key("date").StringOrNull(nullptr);
  // The cast picks the const char* overload, the one that accepts null.
  d.Key("author").String(static_cast<const char*>(nullptr));
  d.Key("conflicts").BeginArray().String("a\"b").String("c").EndArray();
  d.Key("changes").BeginArray();
  d.BeginObject().Key("path").String("x").Key("action").String("U").EndObject();
  d.BeginObject().Key("path").String("y").Key("action").String("A").EndObject();
  d.EndArray();
  d.Key("n").Revision(42).Key("b").Bool(false);
  EXPECT_EQ(d.Finish(), R"({"schema":"tavrel.native-svn/v1","ok":true,"revision":null,"date":null,"author":"",)"
                        R"("conflicts":["a\"b","c"],"changes":[{"path":"x","action":"U"},{"path":"y","action":"A"}],)"
                        R"("n":42,"b":false})"
                        "\n");
  EXPECT_EQ(PlainReceipt(), "{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true}\n");
}

TEST_F(DocumentTest, ErrorChainOutermostFirstWithGenericTexts) {
  svn_error_t* inner = svn_error_create(SVN_ERR_WC_NOT_WORKING_COPY, nullptr, "inner\tcause");
  // Without a message this link must take the library's generic text for its code, 155004.
  svn_error_t* middle = svn_error_create(SVN_ERR_WC_LOCKED, inner, nullptr);  // no message of its own
  // The negative code shows that codes are written as signed numbers.
  svn_error_t* outer = svn_error_create(-5, middle, "outer");
  EXPECT_EQ(ErrorDocument(outer),
            R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":-5,"message":"outer"},)"
            R"({"code":155004,"message":"Attempted to lock an already-locked dir"},)"
            R"({"code":155007,"message":"inner\u0009cause"}]})"
            "\n");
  // Clearing the outermost error frees the whole chain, so inner and middle need no call of their
  // own.
  svn_error_clear(outer);
}

TEST_F(DocumentTest, OwnErrors) {
  // EPERM is 1, which is added to the base 720000 to give the code 720001; the text repeats the
  // plain number.
  svn_error_t* err = ProcessTreeError(EPERM);
  EXPECT_EQ(ErrorDocument(err), R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)"
                                R"x({"code":720001,"message":"cannot own native SVN process tree (Windows 1)"}]})x"
                                "\n");
  svn_error_clear(err);
  // A wrapped status keeps its own value as the code, here 2 for ENOENT, and gains the system's
  // description after the colon.
  err = WrapApr(ENOENT, "cannot open native writer record");
  EXPECT_EQ(ErrorDocument(err),
            R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[)"
            R"({"code":2,"message":"cannot open native writer record: No such file or directory"}]})"
            "\n");
  svn_error_clear(err);
  err = UsageErrorf("path %s is outside the working copy %s", "/a", "/b");
  EXPECT_EQ(err->apr_err, 200004);
  EXPECT_STREQ(err->message, "path /a is outside the working copy /b");
  svn_error_clear(err);
}

TEST_F(DocumentTest, EveryFeatureWordBelongsToExactlyOneFamily) {
  // A multiset keeps repeats, so a word declared by two families shows up as a count of 2 instead
  // of vanishing.
  std::multiset<std::string_view> declared;
  for (auto table : FamilyFeatureTables())
    for (const FeatureWord& f : table) declared.insert(f.word);
  // Equal sizes together with a count of one for each listed word leave no room for a declared
  // word that the fixed order lacks.
  ASSERT_EQ(declared.size(), FixedFeatureOrder().size());
  for (std::string_view word : FixedFeatureOrder()) EXPECT_EQ(declared.count(word), 1u) << word;
}

}  // namespace
}  // namespace tavrel::svnhelper
