// json_test.cpp: byte-exact encoding, strict decoding, reformatting, raw
// members, ObjectReader and base64.
#include "pkg/base/json.hpp"
#include "pkg/base/json_events.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrel::base::json {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

EncodeOptions Compact() { return EncodeOptions{}; }
// Zero is not the same as no indent: Indent(0) still breaks lines, it just puts no spaces in front
// of them. A negative indent, as in Sorted's default, gives the compact form.
EncodeOptions Indent(int n) {
  EncodeOptions o;
  o.indent = n;
  return o;
}
// Turns off the escaping of <, > and &. The line separators U+2028 and U+2029 behave differently
// between the two writers: Encode escapes them even with this option, while Reformat then leaves
// them raw.
EncodeOptions NoHTML() {
  EncodeOptions o;
  o.escape_html = false;
  return o;
}
// The default of -1 keeps the output on one line, so Sorted() differs from Compact() by the member
// order alone.
EncodeOptions Sorted(int indent = -1) {
  EncodeOptions o;
  o.indent = indent;
  o.sort_keys = true;
  return o;
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function that returns void. A text that
// fails to decode is therefore recorded as a failure and the test goes on with a null Value.
Value Parse(std::string_view text) {
  auto v = Decode(text);
  EXPECT_TRUE(v.has_value()) << ErrorText(v);
  return v.value_or(Value());
}

// One row of the golden table: value is encoded with opts and must give want byte for byte. The
// name is printed on a mismatch to tell the rows apart.
struct EncodeCase {
  const char* name;
  Value value;
  EncodeOptions opts;
  std::string want;
};

TEST(EncodeTest, GoldenBytes) {
  const Value nested = Parse(R"({"a":1,"b":[true,false,null],"c":{"d":"x","e":{},"f":[]},"g":[{}]})");
  const Value unsorted = Parse(R"({"b":1,"a":{"z":1,"y":[{"q":1,"p":2}]},"B":0,"\u00e9":1,"z":2})");
  // Strings with a NUL or a list of control bytes carry an explicit length where a NUL would end
  // them early. Literals are split after some \x escapes because a hex escape takes in all hex
  // digits that follow: "\xa8b" would be one escape. Floats switch to exponent form from 1e21 up
  // and below 1e-6, so 1e20 is written with all its digits and 1e-6 as 0.000001, but 1e-7 keeps
  // its exponent.
  const EncodeCase cases[] = {
      {"compact nested", nested, Compact(), R"({"a":1,"b":[true,false,null],"c":{"d":"x","e":{},"f":[]},"g":[{}]})"},
      {"indented nested", nested, Indent(2),
       "{\n"
       "  \"a\": 1,\n"
       "  \"b\": [\n"
       "    true,\n"
       "    false,\n"
       "    null\n"
       "  ],\n"
       "  \"c\": {\n"
       "    \"d\": \"x\",\n"
       "    \"e\": {},\n"
       "    \"f\": []\n"
       "  },\n"
       "  \"g\": [\n"
       "    {}\n"
       "  ]\n"
       "}"},
      {"indent four", Parse(R"({"a":[1]})"), Indent(4), "{\n    \"a\": [\n        1\n    ]\n}"},
      {"indent zero still breaks lines", Parse(R"({"a":[1]})"), Indent(0), "{\n\"a\": [\n1\n]\n}"},
      {"empty object indented", Value::object(), Indent(2), "{}"},
      {"empty array indented", Value::array(), Indent(2), "[]"},
      {"trailing newline", Parse(R"({"a":1})"),
       [] {
         // An immediately called lambda sets the one option that the helpers above have no
         // parameter for, so the table can stay a single initializer.
         EncodeOptions o = Indent(2);
         o.trailing_newline = true;
         return o;
       }(),
       "{\n  \"a\": 1\n}\n"},
      {"insertion order kept", unsorted, Compact(),
       "{\"b\":1,\"a\":{\"z\":1,\"y\":[{\"q\":1,\"p\":2}]},\"B\":0,\"\xc3\xa9\":1,\"z\":2}"},
      {"sorted at every level by bytes", unsorted, Sorted(),
       "{\"B\":0,\"a\":{\"y\":[{\"p\":2,\"q\":1}],\"z\":1},\"b\":1,\"z\":2,\"\xc3\xa9\":1}"},
      {"sorted indented", Parse(R"({"b":{"d":1,"c":2},"a":[]})"), Sorted(2),
       "{\n  \"a\": [],\n  \"b\": {\n    \"c\": 2,\n    \"d\": 1\n  }\n}"},
      {"quote backslash slash", Value("q\"b\\s/"), Compact(), R"("q\"b\\s/")"},
      {"control characters", Value(std::string("\n\r\t\b\f\x01\x1f\x7f", 8)), Compact(),
       "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {"nul byte", Value(std::string("a\0b", 3)), Compact(), R"("a\u0000b")"},
      {"html escaped", Value("<a href=x>&amp;</a>"), Compact(), R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"html raw when asked", Value("<a>&"), NoHTML(), R"("<a>&")"},
      {"line separators always escaped",
       Value("a\xe2\x80\xa8"
             "b\xe2\x80\xa9"),
       NoHTML(), R"("a\u2028b\u2029")"},
      {"non-ASCII raw", Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"), Compact(),
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      // One \ufffd per byte that does not start a valid sequence: a lone
      // continuation, a truncated sequence, a surrogate, an overlong form.
      {"invalid UTF-8",
       Value("a\xff"
             "b\xe2\x82"
             "c\xed\xa0\x80"
             "d\xc0\x80"
             "e\xf4\x90\x80\x80"),
       Compact(), R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffdd\ufffd\ufffde\ufffd\ufffd\ufffd\ufffd")"},
      {"key escaped like values", Value{{"<k>", 1}}, Compact(), R"({"\u003ck\u003e":1})"},
      {"integers", Value::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}),
       Compact(), "[0,-1,-9223372036854775808,18446744073709551615]"},
      {"floats", Value::array({0.1,           100.0,    1e21,
                               1e20,          1e-7,     1e-6,
                               123456789.125, 5e-324,   1.7976931348623157e308,
                               0.1 + 0.2,     -1.5e-10, 12345678901234567890.0,
                               1.0 / 3,       0.0,      -0.0,
                               2.5e+300,      1.5e21,   0.00000123,
                               1e300,         -2.5e-7,  1e-300}),
       Compact(),
       "[0.1,100,1e+21,100000000000000000000,1e-7,0.000001,123456789.125,5e-324,1.7976931348623157e+308,"
       "0.30000000000000004,-1.5e-10,12345678901234567000,0.3333333333333333,0,-0,2.5e+300,1.5e+21,0.00000123,"
       "1e+300,-2.5e-7,1e-300]"},
      {"non-finite floats as null",
       Value::array({std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}),
       Compact(), "[null,null,null]"},
      {"binary as base64", Value::binary({'f', 'o', 'o'}), Compact(), R"("Zm9v")"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, so one run shows all rows that differ.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.value, c.opts), c.want) << c.name;
  }
}

// The member-by-member writer gives Encode's bytes of the same value: the
// separators at every nesting, empty containers, escapes and extremes.
TEST(TextWriterTest, WritesEncodesBytes) {
  // The calls mirror the value built further down, in the same order. The writer has to put in the
  // commas and colons itself: none of the calls below passes one.
  TextWriter w;
  w.BeginObject();
  w.Key("a<b>");
  w.BeginArray();
  // Two empty containers in a row check that closing one leaves the writer expecting a comma
  // before the next element: [{},[],...
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  // The two extremes need separate calls, as no 64-bit integer type holds both
  // -9223372036854775808 and 18446744073709551615.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Null();
  w.EndArray();
  w.Key("s");
  w.String("q\"\n\x01\xff\xe2\x80\xa8&");
  w.Key("t");
  // Tree writes a finished Value in the place of a member's value. The "<" inside it must come out
  // escaped, as Encode with default options escapes it.
  w.Tree(Value::parse(R"({"x":[1.5,true],"y":"<"})"));
  w.Key("b");
  w.Bool(false);
  w.EndObject();
  // The members are added in the order in which the writer wrote them. Encode keeps insertion
  // order, so another order here would give other bytes.
  Value v = Value::object();
  v["a<b>"] = Value::array({Value::object(), Value::array(), std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<uint64_t>::max(), nullptr});
  v["s"] = "q\"\n\x01\xff\xe2\x80\xa8&";
  v["t"] = Value::parse(R"({"x":[1.5,true],"y":"<"})");
  v["b"] = false;
  EXPECT_EQ(w.Take(), Encode(v));
  // A scalar outside any container is a whole document too and gets no separator.
  TextWriter scalar;
  scalar.String("alone");
  EXPECT_EQ(scalar.Take(), "\"alone\"");
}

// A name IsPlainKey accepts is one Key writes as it is, so that the name
// between quotes is its text for KeyText; every name Key would escape is
// refused.
TEST(TextWriterTest, APlainKeyBetweenQuotesIsItsText) {
  // The names are std::string so that they can be joined to the quotes and the colon below. DEL
  // (\x7f) counts as plain because it is written raw. A name with an e-acute is refused although
  // Encode writes that letter raw too, so a refusal does not mean that the name would be escaped.
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"daemon_version", true}, {"", true},      {"a b-c.d~/\x7f", true}, {"quote\"", false},
      {"back\\slash", false},   {"a<b", false},  {"a>b", false},          {"a&b", false},
      {"tab\t", false},         {"\x1f", false}, {"caf\xc3\xa9", false},  {"\xe2\x80\xa8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextWriter::IsPlainKey(c.name), c.plain);
    // A refused name has no place in the comparison below: KeyText is given finished text, and
    // quotes around such a name are not promised to be its JSON form.
    if (!c.plain) continue;
    TextWriter key, plain;
    for (TextWriter* w : {&key, &plain}) w->BeginObject();
    // Two members are written so that KeyText is also tried after a value, where a comma has to
    // come first. For the empty name both writers must give {"":0,"":1}; the repeated name does
    // not matter to them.
    for (int i = 0; i < 2; ++i) {
      key.Key(c.name);
      // KeyText takes the name with its quotes and its colon, while Key takes the bare name and
      // adds both.
      plain.KeyText("\"" + c.name + "\":");
      for (TextWriter* w : {&key, &plain}) w->Int(i);
    }
    for (TextWriter* w : {&key, &plain}) w->EndObject();
    EXPECT_EQ(plain.Take(), key.Take());
  }
}

TEST(DecodeTest, SizeCapIsCheckedBeforeParsing) {
  DecodeOptions o;
  // The cap is inclusive: ten bytes pass and eleven do not, even when the eleventh is a space that
  // the grammar would allow after the value.
  o.max_bytes = 10;
  const std::string exact = "[1,2,3,45]";
  ASSERT_EQ(exact.size(), 10u);
  EXPECT_TRUE(Decode(exact, o).has_value());
  EXPECT_EQ(ErrorText(Decode(exact + " ", o)), "json: input exceeds 10 bytes");
  // Garbage over the cap reports the cap, not the syntax.
  EXPECT_EQ(ErrorText(Decode("xxxxxxxxxxxx", o)), "json: input exceeds 10 bytes");
  // With no options the cap is 1 MiB. The text is one space longer than that; had it been parsed,
  // the error would be the unexpected end of input that blank text gives.
  EXPECT_EQ(ErrorText(Decode(std::string((1 << 20) + 1, ' '))), "json: input exceeds 1048576 bytes");
}

TEST(FirstValueEndTest, WhereTheFirstValueEnds) {
  // The result is the offset just past the value, counted from the start of the text with leading
  // space included: one space and the eleven bytes of {"a":[1,2]} make 12. What follows the value
  // is not judged, as the "x" after 7 shows.
  EXPECT_EQ(*FirstValueEnd(" {\"a\":[1,2]} {}"), 12u);
  EXPECT_EQ(*FirstValueEnd("7 x"), 1u);
  EXPECT_EQ(*FirstValueEnd("\"s\""), 3u);
  auto bad = FirstValueEnd("{\"a\":}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("json: ")) << bad.error().Message();
  // Repeated members are Decode's to refuse.
  EXPECT_EQ(*FirstValueEnd("{\"a\":1,\"a\":2}", {.reject_duplicate_keys = true}), 13u);
  // The cap applies to the whole text, not to the value found: [1] takes three bytes, but the two
  // spaces after it bring the text to five.
  EXPECT_FALSE(FirstValueEnd("[1]  ", {.max_bytes = 4}));
}

TEST(DecodeTest, Refusals) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The wording depends on where reading stops. A text that could still go on ("tru", "1.", "-")
  // gives the unexpected end, while a wrong byte is named along with what was being read. "01" is
  // a complete 0 followed by trailing data, and inside an array the same 1 is a bad character
  // after an element. 1e400 satisfies the grammar and fails only because no double can hold it.
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {" \n\t ", "json: unexpected end of JSON input"},
      {"{} x", "json: trailing data after value"},
      {"1 2", "json: trailing data after value"},
      {"{}{}", "json: trailing data after value"},
      {"01", "json: trailing data after value"},
      {"[1,]", "json: invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "json: invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "json: invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "json: invalid character '\"' after object key:value pair"},
      {"[01]", "json: invalid character '1' after array element"},
      {"[1", "json: unexpected end of JSON input"},
      {"tru", "json: unexpected end of JSON input"},
      {"nul1", "json: invalid character '1' in literal null (expecting 'l')"},
      {"-", "json: unexpected end of JSON input"},
      {"-x", "json: invalid character 'x' in numeric literal"},
      {"1.", "json: unexpected end of JSON input"},
      {"1.e5", "json: invalid character 'e' in numeric literal"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal"},
      {R"("\x")", "json: invalid character 'x' in string escape code"},
      {R"("\u12g4")", "json: invalid character 'g' in \\u hexadecimal character escape"},
      {"\"abc", "json: unexpected end of JSON input"},
      {"/* note */ 1", "json: invalid character '/' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "json: invalid character '\\xef' looking for beginning of value"},
      {"NaN", "json: invalid character 'N' looking for beginning of value"},
      {"1e400", "json: number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(Decode(c.in)), c.want) << c.in;
  }
}

// What DecodeStreaming handed over and what it kept.
struct Streamed {
  // Counts the calls of start. A member named twice gives 2, and elements then holds those of both
  // values, since nothing here drops the earlier ones.
  int starts = 0;
  std::vector<std::string> elements;  // compact
  std::string kept;                   // compact
  // Empty when the decode succeeded. On failure kept stays empty, but elements may still hold what
  // was handed over before the error.
  std::string error;
};
// How a raw reader, when there is one, answers: it declines every element,
// or takes each object as the parser reads it.
enum class RawReader { kNone, kDeclines, kTakesObjects };
// Runs DecodeStreaming on text with "entries" as the streamed member and records what happens. If
// offered is not null, it is incremented for each text that the raw reader is shown; the caller
// sets it to zero first.
Streamed Stream(std::string_view text, const DecodeOptions& opts = {}, RawReader raw = RawReader::kNone,
                int* offered = nullptr) {
  Streamed out;
  // Both callbacks refer to the local out. That is sound because DecodeStreaming runs in this
  // function, while out is still alive.
  StreamedMember m{"entries", [&] { ++out.starts; }, [&](Value&& v) { out.elements.push_back(Encode(v, Compact())); }};
  if (raw != RawReader::kNone) {
    m.raw = [&, raw](std::string_view e) {
      // Counted before the reader decides, so the number is that of offers and not of elements
      // taken. This is why both kinds of reader can be held to the same count.
      if (offered != nullptr) ++*offered;
      if (raw == RawReader::kDeclines || e.front() != '{') return false;
      auto v = Decode(e, opts);
      // An object that Decode refuses, such as one with a repeated member under the strict option,
      // is declined and not reported here. It then goes the ordinary way, where the decoder raises
      // the error in its own words.
      if (!v) return false;
      // Elements taken here go into the same vector as those from the element callback, so a taken
      // object and a declined scalar must still arrive in document order.
      out.elements.push_back(Encode(*v, Compact()));
      return true;
    };
  }
  auto v = DecodeStreaming(text, opts, m);
  if (v) {
    out.kept = Encode(*v, Compact());
  } else {
    out.error = v.error().Message();
  }
  return out;
}

TEST(DecodeStreamingTest, HandsOverTheMembersElementsAndKeepsTheRest) {
  // An element is decoded like any other value, so {"path":"b","path":"c"} arrives as
  // {"path":"c"}. For "twice", the elements 1, 2 and 3 all arrive and the second start, between 1
  // and 2, is what tells a caller to drop the 1. The kept object has "entries" before "k" because
  // a repeated member stays at its first position. A value that is not an array still calls start,
  // but it gives no elements and is kept whole.
  const struct {
    const char* name;
    const char* text;
    int starts;
    std::vector<std::string> elements;
    const char* kept;
  } cases[] = {
      {"records",
       R"({"ok":true,"entries":[{"path":"a","x":{"y":[1,{}]}},[2,[3]],"s",null,{"path":"b","path":"c"}],"n":1})",
       1,
       {R"({"path":"a","x":{"y":[1,{}]}})", "[2,[3]]", R"("s")", "null", R"({"path":"c"})"},
       R"({"ok":true,"entries":[],"n":1})"},
      {"empty", R"({"entries":[]})", 1, {}, R"({"entries":[]})"},
      {"absent", R"({"other":[1,2]})", 0, {}, R"({"other":[1,2]})"},
      {"not an array", R"({"entries":{"a":[1]}})", 1, {}, R"({"entries":{"a":[1]}})"},
      // Only the top-level object's member: a deeper one is kept whole.
      {"deeper",
       R"({"x":{"entries":[1]},"y":[{"entries":[2]}]})",
       0,
       {},
       R"({"x":{"entries":[1]},"y":[{"entries":[2]}]})"},
      {"root array", R"([{"entries":[1]}])", 0, {}, R"([{"entries":[1]}])"},
      // Named twice: each value starts over, the last one stays in its place.
      {"twice", R"({"entries":[1],"k":0,"entries":[2,3]})", 2, {"1", "2", "3"}, R"({"entries":[],"k":0})"},
      {"then not an array", R"({"entries":[1],"entries":5})", 2, {"1"}, R"({"entries":5})"},
  };
  for (const auto& c : cases) {
    Streamed got = Stream(c.text);
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_EQ(got.starts, c.starts) << c.name;
    EXPECT_EQ(got.elements, c.elements) << c.name;
    EXPECT_EQ(got.kept, c.kept) << c.name;
  }
}

TEST(DecodeStreamingTest, RefusesAsDecodeDoes) {
  // The errors fall at different points: inside the array, after the whole value, in a later
  // member once the array is complete, and before any value at all. In the third text the element
  // has been read before the error is found.
  for (const char* text : {R"({"entries":[1,2)", R"({"entries":[1]} x)", R"({"entries":[1],"ok":tru})", ""}) {
    // The expected message comes from Decode itself, so the two are held to the same words without
    // repeating them here. The assertion makes sure that there is an error to compare.
    auto want = Decode(text);
    ASSERT_FALSE(want) << text;
    EXPECT_EQ(Stream(text).error, want.error().Message()) << text;
  }
  DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  // The repeated member sits inside an element, which shows that the option reaches the streamed
  // parts and not just the value that is kept.
  EXPECT_EQ(Stream(R"({"entries":[{"a":1,"a":2}]})", strict).error, "json: duplicate member \"a\"");
  DecodeOptions small;
  small.max_bytes = 4;
  // The text has 14 bytes against a cap of 4, so the size check must refuse it just as Decode
  // does.
  EXPECT_EQ(Stream(R"({"entries":[]})", small).error, Decode(R"({"entries":[]})", small).error().Message());
  // Invalid UTF-8 inside an element is repaired as Decode repairs it.
  EXPECT_EQ(Stream("{\"entries\":[\"a\xff"
                   "b\"]}")
                .elements,
            std::vector<std::string>{Encode(Parse("\"a\xff"
                                                  "b\""),
                                            Compact())});
}

// A raw reader changes nothing of what is handed over, kept or refused: it
// is offered each element of a plainly shaped document, whole, and none of
// one that the parser has to read itself (the member named twice or through
// an escape, text to repair, an error anywhere).
TEST(DecodeStreamingTest, ARawReaderIsOfferedPlainElementsAndChangesNothing) {
  DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  DecodeOptions trailing;
  trailing.allow_trailing = true;
  // The count depends on the whole document, not just on the array. The text {"entries":[1]} x
  // gives no offers when trailing data is an error and one when it is allowed. An escape in the
  // name of a different top-level member is enough to bring the count to zero. In the strict row
  // with two elements the first is offered and declined, then fails to decode, so the second is
  // never offered.
  const struct {
    std::string text;
    int offered;
    DecodeOptions opts;
  } cases[] = {
      {R"({"ok":true,"entries":[{"path":"a","x":{"y":[1,{}]}},[2,[3]],"s",null,{"path":"b","path":"c"}],"n":1})", 5},
      {R"( { "entries" : [ {"a" : 1} , 2 ] , "n" : [ ] } )", 2},
      {R"({"entries":[]})", 0},
      {R"({"other":[1,2]})", 0},
      {R"({"entries":{"a":[1]}})", 0},
      {R"({"x":{"entries":[1]},"entries":[{"q":1}]})", 1},
      {R"([{"entries":[1]}])", 0},
      {R"({"entries":[1],"k":0,"entries":[2,3]})", 0},
      {R"({"entries":[1],"entries":5})", 0},
      {R"({"\u0065ntries":[{"a":1}]})", 0},
      {R"({"entries":[{"a":1}],"\u006b":2})", 0},
      {"{\"entries\":[\"a\xff\x62\",{}]}", 0},
      {R"({"entries":[1,2)", 0},
      {R"({"entries":[1]} x)", 0},
      {R"({"entries":[1]} x)", 1, trailing},
      {R"({"entries":[1],"ok":tru})", 0},
      {R"({"entries":[{"a":1,"a":2},{"b":1}]})", 1, strict},
      {R"({"a":1,"a":2,"entries":[{"q":1}]})", 0, strict},
  };
  for (const auto& c : cases) {
    // The same text streamed without a raw reader is the reference. For a text that is refused, it
    // also fixes which elements were handed over before the error.
    const Streamed want = Stream(c.text, c.opts);
    // One reader sends everything back to the element callback and the other mixes both ways,
    // taking objects and leaving the rest.
    for (RawReader raw : {RawReader::kDeclines, RawReader::kTakesObjects}) {
      // Declared inside the loop so that each reader starts counting from zero.
      int offered = 0;
      const Streamed got = Stream(c.text, c.opts, raw, &offered);
      EXPECT_EQ(got.error, want.error) << c.text;
      EXPECT_EQ(got.starts, want.starts) << c.text;
      EXPECT_EQ(got.elements, want.elements) << c.text;
      EXPECT_EQ(got.kept, want.kept) << c.text;
      EXPECT_EQ(offered, c.offered) << c.text;
    }
  }
}

TEST(DecodeTest, TrailingDataAllowedWhenAsked) {
  DecodeOptions o;
  o.allow_trailing = true;
  // What follows the value may be another value, bytes that are not JSON and touch the closing
  // brace, or plain space. In each case just the first value is returned.
  for (std::string_view in : {R"({"a":1} {"a":2})", R"({"a":1}garbage)", R"( {"a":1}   )"}) {
    auto v = Decode(in, o);
    ASSERT_TRUE(v.has_value()) << in << ": " << ErrorText(v);
    EXPECT_EQ(Encode(*v), R"({"a":1})");
  }
  // The first value itself must still be sound.
  EXPECT_EQ(ErrorText(Decode(R"({"a":} 1)", o)), "json: invalid character '}' looking for beginning of value");
}

TEST(DecodeTest, DuplicateMembers) {
  // The last value wins but the member keeps its first position: "a" becomes 3 and still comes
  // before "b".
  auto last_wins = Decode(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(Encode(*last_wins), R"({"a":3,"b":2})");

  DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  EXPECT_EQ(ErrorText(Decode(R"({"a":1,"a":2})", strict)), R"(json: duplicate member "a")");
  // The check reaches objects nested in arrays, and the two values need not be alike: here one is
  // a number and the other an array.
  EXPECT_EQ(ErrorText(Decode(R"([{"x":{"k":1,"k":[]}}])", strict)), R"(json: duplicate member "k")");
  // Names compare decoded.
  EXPECT_EQ(ErrorText(Decode(R"({"a":1,"\u0061":2})", strict)), R"(json: duplicate member "a")");
  // The same name in sibling objects is no duplicate.
  EXPECT_TRUE(Decode(R"({"a":{"a":1},"b":{"a":2},"c":[{"a":1},{"a":2}]})", strict).has_value());
}

TEST(DecodeTest, NestingDepthIsLimited) {
  // Gives n opening brackets followed by n closing ones, so nested(3) is [[[]]]. The text is valid
  // JSON, and the depth is then the one possible reason to refuse it.
  const auto nested = [](int n) {
    return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
  };
  // The limit is inclusive: 1000 levels pass and the next one is refused.
  EXPECT_TRUE(Decode(nested(1000)).has_value());
  EXPECT_EQ(ErrorText(Decode(nested(1001))), "json: exceeded max depth of 1000");
  std::string objects;
  // Objects count towards the same limit. The text is never closed, so the depth error must come
  // before the end of the input is reached.
  for (int i = 0; i < 1001; ++i) objects += R"({"a":)";
  EXPECT_EQ(ErrorText(Decode(objects)), "json: exceeded max depth of 1000");
  // Hostile input at the size cap: refused, not a stack overflow.
  EXPECT_EQ(ErrorText(Decode(std::string(1 << 20, '['))), "json: exceeded max depth of 1000");
}

TEST(DecodeTest, Numbers) {
  auto v =
      Decode("[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616,1.0,1e3,-0,0.5]");
  ASSERT_TRUE(v.has_value()) << ErrorText(v);
  const Value& a = *v;
  // The type follows from the form and the size of the number. Integers that fit in 64 bits stay
  // exact, up to the largest unsigned value.
  EXPECT_TRUE(a[0].is_number_integer());
  EXPECT_EQ(a[0].get<int64_t>(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(a[1].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // 18446744073709551616 is one above the largest uint64_t, so it becomes a double and loses
  // digits: Encode writes it below as 18446744073709552000.
  EXPECT_TRUE(a[3].is_number_float());
  // A fraction or an exponent makes a float even when the value is whole, although Encode then
  // writes 1.0 as 1 and 1e3 as 1000.
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  // -0 is read as an integer, which has no negative zero, so it is written back as 0. A double of
  // -0.0 would keep its sign.
  EXPECT_TRUE(a[6].is_number_integer());
  EXPECT_EQ(a[7].get<double>(), 0.5);
  EXPECT_EQ(Encode(a),
            "[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709552000,1,1000,0,0.5]");
}

// Bytes that are not UTF-8 and unpaired surrogates become U+FFFD, in values
// and in names, the same way in Decode and RawMembers.
TEST(DecodeTest, InvalidTextBecomesReplacementCharacter) {
  struct Case {
    std::string in;  // the body of a JSON string
    std::string want;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(\ud800)", "\xef\xbf\xbd"},
      {R"(\udc00x)", "\xef\xbf\xbdx"},
      {R"(\ud800\u0041)",
       "\xef\xbf\xbd"
       "A"},
      {R"(\ud800\ud800\udc00)", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\u00e9\/\"\\\b\f\n\r\t)", "\xc3\xa9/\"\\\b\f\n\r\t"},
      {"\xc3\xa9\xef\xbf\xbd", "\xc3\xa9\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The same body serves as name and as value, so one document checks that both are repaired
    // alike.
    const std::string doc = "{\"" + c.in + "\":\"" + c.in + "\"}";
    auto v = Decode(doc);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << ErrorText(v);
    ASSERT_EQ(v->size(), 1u);
    EXPECT_EQ(v->begin().key(), c.want) << c.in;
    EXPECT_EQ(v->begin().value().get<std::string>(), c.want) << c.in;
    // RawMembers decodes names but leaves values as source text, so the name is the part that can
    // be compared with want.
    auto raw = RawMembers(doc);
    ASSERT_TRUE(raw.has_value()) << c.in << ": " << ErrorText(raw);
    ASSERT_EQ(raw->size(), 1u);
    EXPECT_EQ((*raw)[0].first, c.want) << c.in;
  }
}

TEST(DecodeTest, RoundTripKeepsMemberOrder) {
  // The text must already be in Encode's compact form, with no spaces and with numbers spelled as
  // Encode spells them. Otherwise equal bytes could not be expected.
  const std::string doc = R"({"z":1,"a":{"m":[1,2.5,"x"],"b":null},"k":true})";
  auto v = Decode(doc);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v), doc);
}

TEST(ReformatTest, KeepsNumbersAndReescapesHTML) {
  struct Case {
    const char* name;
    std::string in;
    EncodeOptions opts;
    std::string want;
  };
  // The numbers are spelled in ways that Encode would change: 1.50, 1E+2, -0 and an integer beyond
  // 64 bits. Reformat has to carry their text over and change only the space, the member order and
  // the escaping.
  const std::string doc =
      R"( {"b" : 1.50, "a": [1e3, -0, 1E+2, 12345678901234567890123], "c": "a<b>&c", "d": {}, "e": [ ]} )";
  const Case cases[] = {
      {"compact", doc, Compact(),
       R"({"b":1.50,"a":[1e3,-0,1E+2,12345678901234567890123],"c":"a\u003cb\u003e\u0026c","d":{},"e":[]})"},
      {"indented sorted", doc,
       [] {
         EncodeOptions o = Sorted(2);
         o.trailing_newline = true;
         return o;
       }(),
       "{\n"
       "  \"a\": [\n"
       "    1e3,\n"
       "    -0,\n"
       "    1E+2,\n"
       "    12345678901234567890123\n"
       "  ],\n"
       "  \"b\": 1.50,\n"
       "  \"c\": \"a\\u003cb\\u003e\\u0026c\",\n"
       "  \"d\": {},\n"
       "  \"e\": []\n"
       "}\n"},
      // Escapes already in the text stay as written.
      {"escapes kept", R"(["\u00e9\/\u003c\n"])", Compact(), R"(["\u00e9\/\u003c\n"])"},
      {"line separators", "[\"\xe2\x80\xa8\xe2\x80\xa9\"]", Compact(), R"(["\u2028\u2029"])"},
      {"raw without html escaping", "[\"<&>\xe2\x80\xa8\"]", NoHTML(), "[\"<&>\xe2\x80\xa8\"]"},
      {"sorted by decoded names", R"({"b":1,"\u0061":2,"B":{"y":1,"x":2}})", Sorted(),
       R"({"B":{"x":2,"y":1},"\u0061":2,"b":1})"},
      {"scalar", " 1.0 ", Indent(2), "1.0"},
  };
  for (const auto& c : cases) {
    auto out = Reformat(c.in, c.opts);
    // An assertion, because the next line dereferences the result.
    ASSERT_TRUE(out.has_value()) << c.name << ": " << ErrorText(out);
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(ReformatTest, RefusesInvalidText) {
  EXPECT_EQ(ErrorText(Reformat("{\"a\":}")), "json: invalid character '}' looking for beginning of value");
  // Trailing data is refused by default, as in Decode.
  EXPECT_EQ(ErrorText(Reformat("[1] [2]")), "json: trailing data after value");
  EXPECT_EQ(ErrorText(Reformat("")), "json: unexpected end of JSON input");
}

TEST(RawMembersTest, KeepsValueTextInDocumentOrder) {
  auto m = RawMembers(R"( {"b": 1.50 , "a":{"x" : [1, 2]}, "c\u0041": "s<", "n":null} )");
  ASSERT_TRUE(m.has_value()) << ErrorText(m);
  EXPECT_THAT(*m,
              ElementsAre(Pair("b", "1.50"), Pair("a", R"({"x" : [1, 2]})"), Pair("cA", R"("s<")"), Pair("n", "null")));
  // An object without members gives an empty list and not an error, which sets it apart from the
  // roots refused in the next test.
  auto empty = RawMembers("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(RawMembersTest, Refusals) {
  DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  DecodeOptions small;
  small.max_bytes = 4;
  struct Case {
    std::string in;
    DecodeOptions opts;
    std::string want;
  };
  // A valid document whose root is an array, null or a string is refused as not being an object.
  // Errors of size and grammar have the same texts as in Decode.
  const Case cases[] = {
      {"[1]", {}, "json: value is not an object"},
      {"null", {}, "json: value is not an object"},
      {"\"x\"", {}, "json: value is not an object"},
      {R"({"a":1} {})", {}, "json: trailing data after value"},
      {R"({"a":1,"a":2})", strict, R"(json: duplicate member "a")"},
      {R"({"a":1)", {}, "json: unexpected end of JSON input"},
      {R"({"a":1})", small, "json: input exceeds 4 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(RawMembers(c.in, c.opts)), c.want) << c.in;
  }
  // Duplicates pass when not refused.
  auto dup = RawMembers(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->size(), 2u);
}

// The single pass agrees with Decode: the same refusals in the same words,
// the same type, names and string values, and the text of each member as
// written.
TEST(ScanMembersTest, AgreesWithDecode) {
  // Strict in most rows because the order in which errors are found is part of the agreement. A
  // text with two faults must be refused for the same one by both functions.
  DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  DecodeOptions small;
  small.max_bytes = 6;
  struct Case {
    std::string in;
    DecodeOptions opts;
  };
  // Builds members k0 to k39 and then k7 once more. The repeat is the last of 41 members, so the
  // check has to remember names across the whole object.
  const std::string many = [] {
    std::string s = "{";
    for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return s + "\"k7\":0}";
  }();
  // There are no expected texts here, since each row is measured against Decode. The size row has
  // seven bytes against a cap of six.
  const Case cases[] = {
      {R"( {"s" : "a\u0041\/\n", "n":null, "f": 1.50, "o":{"x":[1,{"y":2}]}, "a":[ ], "t":true} )", strict},
      {"{\"bad\xff\":\"\\ud800x\xe2\x82\"}", strict},
      {"null", strict},
      {"[1,2]", strict},
      {"\"x\"", strict},
      {"-0.5e3", strict},
      {"false", strict},
      {"{}", strict},
      // Duplicates: the first one a builder meets, at any depth.
      {R"({"a":{"x":1,"x":2},"a":3})", strict},
      {R"({"a":1,"a":{"x":1,"x":2}})", strict},
      {R"({"a":[{"p":1},{"q":1,"q":2}],"b":{"r":1,"r":2}})", strict},
      {R"({"\u0061":1,"a":2})", strict},
      {many, strict},
      {R"({"a":1,"a":2})", {}},
      // Numbers the grammar allows and the decoder refuses, in its order
      // among the duplicates: a scalar is read before it is placed.
      {R"({"a":1e400})", {}},
      {R"({"a":[0.5,-1E+999]})", strict},
      {"1" + std::string(400, '0'), strict},
      {R"({"a":1,"a":1e400})", strict},
      {R"({"a":{"x":1},"a":{"y":1e400}})", strict},
      {R"({"a":12345678901234567890123,"b":1e-400,"c":-0.0})", strict},
      {R"({"a":1} {})", strict},
      {R"({"a":1)", strict},
      {R"({"a":1,})", strict},
      {R"({"a":1})", small},
      {"", strict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto want = Decode(c.in, c.opts);
    auto got = ScanMembers(c.in, c.opts);
    // ErrorText of a success is empty, so this one comparison covers the message and also the case
    // where just one of the two fails. It has to hold before either result is dereferenced.
    ASSERT_EQ(ErrorText(got), ErrorText(want));
    if (!want) continue;
    EXPECT_EQ(got->type, want->type_name());
    if (!want->is_object()) {
      EXPECT_TRUE(got->members.empty());
      continue;
    }
    // RawMembers supplies the names and texts to compare with, because a decoded Value no longer
    // has the source text and keeps one member for each repeated name.
    auto raw = RawMembers(c.in, c.opts);
    ASSERT_TRUE(raw.has_value());
    // Stops the test on unequal sizes, as the loop below uses the same index for both lists.
    ASSERT_EQ(got->members.size(), raw->size());
    for (size_t i = 0; i < raw->size(); ++i) {
      const ScannedMember& m = got->members[i];
      EXPECT_EQ(m.name, (*raw)[i].first);
      EXPECT_EQ(m.text, (*raw)[i].second);
      // Works because the text starts at the value itself with no space before it, so a string is
      // known by its opening quote.
      EXPECT_EQ(m.is_string, m.text.front() == '"');
      // Without the refusal the last of a repeated name won in Decode.
      if (m.is_string && c.opts.reject_duplicate_keys) {
        EXPECT_EQ(m.String(), (*want)[m.name].get<std::string>());
      }
    }
  }
}

TEST(ObjectReaderTest, ReadsMembersByType) {
  const Value v = Parse(R"({"s":"x","i":-5,"u":7,"f":1.5,"b":true,"n":null,"o":{"k":1},"a":[1]})");
  ObjectReader r(v, "rec");
  EXPECT_EQ(r.String("s").value(), "x");
  EXPECT_EQ(r.Int("i").value(), -5);
  // Int takes a number that was stored as unsigned as long as it fits; the "big" case in the next
  // test is one that does not.
  EXPECT_EQ(r.Int("u").value(), 7);
  EXPECT_EQ(r.Number("f").value(), 1.5);
  EXPECT_EQ(r.Number("i").value(), -5.0);
  EXPECT_TRUE(r.Bool("b").value());
  // A null member and an absent one give the same result from the optional calls: an empty
  // optional for scalars and a null pointer for objects and arrays.
  EXPECT_EQ(r.OptionalString("n").value(), std::nullopt);
  EXPECT_EQ(r.OptionalInt("missing").value(), std::nullopt);
  EXPECT_EQ(r.OptionalBool("b").value(), std::optional<bool>(true));
  EXPECT_EQ(r.OptionalNumber("n").value(), std::nullopt);
  // The addresses are compared, not the contents: the reader hands out pointers into v and makes
  // no copy, so they are good only while v lives.
  EXPECT_EQ(r.OptionalObject("o").value(), &v["o"]);
  EXPECT_EQ(r.OptionalArray("a").value(), &v["a"]);
  EXPECT_EQ(r.OptionalObject("n").value(), nullptr);
  EXPECT_EQ(r.OptionalArray("missing").value(), nullptr);
  // Passes because each member of v has been asked for above. Asking for "missing", which is not
  // there, does no harm.
  EXPECT_TRUE(r.Finish(true).has_value());
}

TEST(ObjectReaderTest, ErrorTexts) {
  const Value v =
      Parse(R"({"s":"x","i":5,"f":1.5,"one":1.0,"e":1e3,"big":18446744073709551615,"b":true,"n":null,"o":{},"a":[]})");
  using Call = std::function<std::string(ObjectReader&)>;
  // Generic because the reader's calls return results of different types; it reduces them all to
  // their error text.
  const auto err = [](auto r) { return ErrorText(r); };
  // A null counts as missing for a required member, so "n" is reported as required and not as
  // having the wrong type. Int refuses 1.0 and 1e3 although they are whole, because they were read
  // as floats, and it refuses 18446744073709551615 because it exceeds int64_t.
  const std::pair<Call, std::string> cases[] = {
      {[&](ObjectReader& r) { return err(r.String("i")); }, R"(rec: member "i" must be a string)"},
      {[&](ObjectReader& r) { return err(r.String("missing")); }, R"(rec: member "missing" is required)"},
      {[&](ObjectReader& r) { return err(r.String("n")); }, R"(rec: member "n" is required)"},
      {[&](ObjectReader& r) { return err(r.OptionalString("a")); }, R"(rec: member "a" must be a string)"},
      {[&](ObjectReader& r) { return err(r.Int("f")); }, R"(rec: member "f" must be an integer)"},
      {[&](ObjectReader& r) { return err(r.Int("one")); }, R"(rec: member "one" must be an integer)"},
      {[&](ObjectReader& r) { return err(r.Int("e")); }, R"(rec: member "e" must be an integer)"},
      {[&](ObjectReader& r) { return err(r.OptionalInt("big")); }, R"(rec: member "big" must be an integer)"},
      {[&](ObjectReader& r) { return err(r.Int("s")); }, R"(rec: member "s" must be an integer)"},
      {[&](ObjectReader& r) { return err(r.Int("n")); }, R"(rec: member "n" is required)"},
      {[&](ObjectReader& r) { return err(r.Number("s")); }, R"(rec: member "s" must be a number)"},
      {[&](ObjectReader& r) { return err(r.Number("missing")); }, R"(rec: member "missing" is required)"},
      {[&](ObjectReader& r) { return err(r.Bool("i")); }, R"(rec: member "i" must be a boolean)"},
      {[&](ObjectReader& r) { return err(r.Bool("missing")); }, R"(rec: member "missing" is required)"},
      {[&](ObjectReader& r) { return err(r.OptionalObject("a")); }, R"(rec: member "a" must be an object)"},
      {[&](ObjectReader& r) { return err(r.OptionalArray("o")); }, R"(rec: member "o" must be an array)"},
      {[&](ObjectReader& r) { return err(r.Finish(true)); }, R"(rec: unknown member "s")"},
      {[&](ObjectReader& r) {
         // Accept marks a member as known without reading it. With "s" accepted and "i" read, the
         // first member in document order that is still unknown is "f"; without these calls it is
         // "s".
         r.Accept("s");
         (void)r.String("i");
         (void)r.OptionalInt("missing");
         return err(r.Finish(true));
       },
       R"(rec: unknown member "f")"},
      {[&](ObjectReader& r) { return err(r.Finish(false)); }, ""},
  };
  for (const auto& [call, want] : cases) {
    // A new reader for each row, because a reader remembers which members were asked for. With a
    // shared one, the result of Finish(true) would depend on the rows before it.
    ObjectReader r(v, "rec");
    EXPECT_EQ(call(r), want);
  }
}

TEST(ObjectReaderTest, NotAnObjectFailsEveryCall) {
  // A reader can be made over a value that is not an object. The constructor reports nothing, and
  // the error comes from the calls, including Finish(false), which would otherwise overlook
  // unknown members.
  const Value v = Value::array({1});
  ObjectReader r(v, "client profile");
  const std::string want = "client profile: value is not an object";
  EXPECT_EQ(ErrorText(r.String("a")), want);
  EXPECT_EQ(ErrorText(r.OptionalInt("a")), want);
  EXPECT_EQ(ErrorText(r.OptionalObject("a")), want);
  EXPECT_EQ(ErrorText(r.Finish(false)), want);
  EXPECT_EQ(ErrorText(r.Finish(true)), want);
}

TEST(Base64Test, Vectors) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  // Checks both directions, so a fault made alike in encoder and decoder still shows against the
  // fixed text.
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64Encode(raw), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << ErrorText(back);
    EXPECT_EQ(*back, raw);
  }
  // Covers all byte values, NUL included. 256 is 85 groups of three and one byte over, so the text
  // also ends in padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value(), all);
}

TEST(Base64Test, StrictDecodingRefuses) {
  // The texts fail through missing, excess or misplaced padding, data after the padding, space or
  // a newline, the URL-safe alphabet, or fill bits that are not zero. For the last, "f" is Zg==;
  // Zh== would give the same byte but has a leftover bit set, and accepting it would let two texts
  // stand for one value.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v\n", "Zm9v YmFy", "Zm=v",
                               "Zh==", "Zm9=", "Zm-_", "Zm9v=", "Zg=A"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  // The position counts from zero: the five characters Zm9vY come before the "!".
  EXPECT_EQ(ErrorText(Base64Decode("Zm9vY!==")), "illegal base64 data at input byte 5");
}

TEST(Base64Test, UrlSafeRawForm) {
  // The bytes ff fe 00 are //4A in the standard alphabet and __4A here. The bytes fb ff give the
  // six-bit values 62, 63 and 60, which are "-", "_" and "8", with no padding after them.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {std::string("\xff\xfe\x00", 3), "__4A"},
      {std::string("\xfb\xff", 2), "-_8"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64UrlEncode(raw), text);
    auto back = Base64UrlDecode(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << ErrorText(back);
    EXPECT_EQ(*back, raw);
  }
  // Padding, the standard alphabet, a lone trailing character and non-zero
  // fill bits each have no place in the raw URL-safe form.
  for (std::string_view bad : {"Zg==", "Zm8=", "//4A", "++", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9v"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
  // Four good characters come first, so the "/" that belongs to the standard alphabet is at offset
  // 4.
  EXPECT_EQ(ErrorText(Base64UrlDecode("Zm9v/A")), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace tavrel::base::json
