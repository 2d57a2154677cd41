// document.hpp: the byte-exact JSON writer of receipts and the error document.
//
// Documents are compact JSON with keys in the order the caller writes them.
// Texts are copied byte for byte (UTF-8 is not checked): bytes 1 to 31 become
// \u00XX with lower-case hex, quote and backslash are escaped, every other
// byte (127 and 128..255 too) is written unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <svn_error.h>
#include <svn_types.h>

namespace tavrel::svnhelper {

inline constexpr std::string_view kSchema = "tavrel.native-svn/v1";

// Appends text as a JSON string (the helper's string writer) to out.
void AppendJsonString(std::string& out, std::string_view text);

// A compact JSON writer that places the commas itself. Keys and values are
// written in call order; a value after Key() belongs to that key.
//
//   Document d = Document::Receipt();          // {"schema":...,"ok":true
//   d.Key("revision").Revision(rev);
//   d.Key("conflicts").BeginArray(); d.String(p); d.EndArray();
//   std::string bytes = d.Finish();            // closes with }\n
class Document {
 public:
  // A receipt opened with its first two keys: schema and ok true.
  static Document Receipt();
  // An empty writer (for nested use or other documents, e.g. side-channel
  // lines); the caller opens the outermost value itself.
  Document() = default;

  Document& BeginObject();
  Document& EndObject();
  Document& BeginArray();
  Document& EndArray();
  Document& Key(std::string_view key);
  Document& String(std::string_view text);
  // A C text; nullptr is written as the empty string.
  Document& String(const char* text);
  // A C text; nullptr is written as null.
  Document& StringOrNull(const char* text);
  Document& Null();
  Document& Bool(bool value);
  Document& Int(int64_t value);
  Document& Uint(uint64_t value);
  // A revision: decimal, or null when negative.
  Document& Revision(svn_revnum_t rev);
  // Bytes written as they are, as one value (after the comma logic).
  Document& RawValue(std::string_view json);

  // Closes every open object and array and appends the final line feed.
  std::string Finish();
  // The bytes so far, without closing anything.
  const std::string& bytes() const { return out_; }
  // Hands over the bytes so far and forgets them while the open objects and
  // arrays stay open, so a long document can leave in pieces; Finish then
  // answers only what follows.
  std::string TakeBytes() { return std::exchange(out_, std::string()); }

 private:
  void BeforeValue();
  std::string out_;
  // One entry per open container: whether it already holds a member.
  std::vector<bool> has_member_;
  std::vector<char> closers_;
  bool after_key_ = false;
};

// The plain receipt: {"schema":"tavrel.native-svn/v1","ok":true} and LF.
std::string PlainReceipt();

// The error document of err's chain, outermost link first (trace links of
// debug builds must have been purged by the caller). A link without a message gets the library's
// generic text for its code. err stays owned by the caller.
std::string ErrorDocument(const svn_error_t* err);

}  // namespace tavrel::svnhelper
