// document.cpp: the helper's JSON byte writer and the error document.
#include "native/tavrel-svn/document.hpp"

#include <cinttypes>
#include <cstdio>

namespace tavrel::svnhelper {

// Builds compact JSON in one growing string. Two stacks of equal height describe the open
// containers: one remembers whether a comma is due, the other which bracket closes it. Every key
// and value passes through BeforeValue, which places the comma, and Finish unwinds whatever is
// still open. Receipts and the error document are both made with this writer.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // The unsigned value keeps bytes from 128 up from turning negative and meeting the range test
    // or the table index wrongly.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 1 && b <= 31) {
      out.append("\\u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

Document Document::Receipt() {
  Document d;
  d.BeginObject();
  d.Key("schema").String(kSchema);
  d.Key("ok").Bool(true);
  return d;
}

void Document::BeforeValue() {
  // Key has already placed the comma for its pair, so the value after it only clears the flag. In
  // {"a":1,"b":2} the comma is written by the second Key call.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

Document& Document::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_member_.push_back(false);
  closers_.push_back('}');
  return *this;
}

Document& Document::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_member_.push_back(false);
  closers_.push_back(']');
  return *this;
}

// Needs an open object: the stacks are popped without a test for empty.
Document& Document::EndObject() {
  out_.push_back('}');
  has_member_.pop_back();
  closers_.pop_back();
  return *this;
}

Document& Document::EndArray() {
  out_.push_back(']');
  has_member_.pop_back();
  closers_.pop_back();
  return *this;
}

Document& Document::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Document& Document::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
  return *this;
}

Document& Document::String(const char* text) { return String(std::string_view(text ? text : "")); }

Document& Document::StringOrNull(const char* text) { return text ? String(std::string_view(text)) : Null(); }

Document& Document::Null() { return RawValue("null"); }

Document& Document::Bool(bool value) { return RawValue(value ? "true" : "false"); }

Document& Document::Int(int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, value);
  return RawValue(buf);
}

Document& Document::Uint(uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIu64, value);
  return RawValue(buf);
}

// SVN_INVALID_REVNUM is -1 and becomes null; revision 0 is a real revision and is written as 0.
Document& Document::Revision(svn_revnum_t rev) { return rev < 0 ? Null() : Int(rev); }

Document& Document::RawValue(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

// Closes from the innermost container outwards, so an array open inside an object ends in ]} and
// the line feed. The bytes are moved out, which leaves the writer spent.
std::string Document::Finish() {
  while (!closers_.empty()) {
    out_.push_back(closers_.back());
    closers_.pop_back();
    has_member_.pop_back();
  }
  out_.push_back('\n');
  return std::move(out_);
}

std::string PlainReceipt() { return Document::Receipt().Finish(); }

std::string ErrorDocument(const svn_error_t* err) {
  Document d;
  d.BeginObject();
  d.Key("schema").String(kSchema);
  d.Key("ok").Bool(false);
  d.Key("errors").BeginArray();
  // A null err runs no round and yields an empty errors array. Finish closes the array and the
  // outer object.
  for (const svn_error_t* link = err; link; link = link->child) {
    d.BeginObject();
    d.Key("code").Int(static_cast<int32_t>(link->apr_err));
    if (link->message) {
      d.Key("message").String(link->message);
    } else {
      char buf[512];
      d.Key("message").String(svn_strerror(link->apr_err, buf, sizeof buf));
    }
    d.EndObject();
  }
  return d.Finish();
}

}  // namespace tavrel::svnhelper
