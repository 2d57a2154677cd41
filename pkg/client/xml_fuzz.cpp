// xml_fuzz.cpp: the --xml output of svn (status, info, log, list, lock
// observations) as the client reads it. A document that parses is written
// back from its tree, each element's text before its children and every
// character that XML would normalise as a character reference, and must
// parse to the same tree.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/client/xml.hpp"

namespace {

using tavrel::client::ParseXML;
using tavrel::client::XmlElement;

void Escape(std::string_view s, std::string& out) {
  for (unsigned char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += static_cast<char>(c);
    }
  }
}

void Write(const XmlElement& e, std::string& out) {
  out += '<';
  out += e.Name;
  for (const auto& [k, v] : e.Attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    Escape(v, out);
    out += '"';
  }
  out += '>';
  Escape(e.Text, out);
  for (const XmlElement& c : e.Children) Write(c, out);
  out += "</";
  out += e.Name;
  out += '>';
}

bool Same(const XmlElement& a, const XmlElement& b) {
  if (a.Name != b.Name || a.Attrs != b.Attrs || a.Text != b.Text || a.Children.size() != b.Children.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Children.size(); ++i) {
    if (!Same(a.Children[i], b.Children[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = ParseXML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  std::string text;
  Write(*doc, text);
  auto again = ParseXML(text);
  if (!again || !Same(*doc, *again)) __builtin_trap();
  return 0;
}
