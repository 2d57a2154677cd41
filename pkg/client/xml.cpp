// xml.cpp: the expat-backed reader of svn --xml documents.
#include "pkg/client/xml.hpp"

#include <expat.h>
#include <limits>
#include <memory>
#include <optional>

#include "pkg/base/format.hpp"

namespace tavrel::client {
namespace {

// Bounds the tree for code that recurses through it, XmlElement's own destructor included.
constexpr size_t kMaxDepth = 1000;

struct Builder {
  XML_Parser parser = nullptr;
  XmlElement root;
  bool have_root = false;
  // The path from the root to the innermost open element. The pointers hold because Children grows
  // only on the element at the top, whose earlier children are closed and off the stack.
  std::vector<XmlElement*> stack;
  std::optional<std::string> refusal;

  void Refuse(std::string why) {
    // The first reason stays: expat may still deliver a callback after the stop.
    if (!refusal) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(data);
  // Tested before the push, so 1000 open elements pass and the next start tag is refused.
  if (b->stack.size() >= kMaxDepth) return b->Refuse("xml: nesting exceeds 1000 levels");
  XmlElement* el;
  if (b->stack.empty()) {
    b->root = XmlElement{};
    b->have_root = true;
    el = &b->root;
  } else {
    b->stack.back()->Children.emplace_back();
    el = &b->stack.back()->Children.back();
  }
  el->Name = name;
  // attrs alternates names and values and ends with a null.
  for (const XML_Char** a = attrs; a != nullptr && *a != nullptr; a += 2) el->Attrs.emplace_back(a[0], a[1]);
  b->stack.push_back(el);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (!b->stack.empty()) b->stack.pop_back();
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  // Appended, since expat may hand over one run of text in pieces, for example around a character
  // reference.
  if (!b->stack.empty()) b->stack.back()->Text.append(s, static_cast<size_t>(len));
}

// Runs before the declaration's internal subset is read, so parsing stops before an entity is
// declared.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(data)->Refuse("xml: document type declarations are not accepted");
}

}  // namespace

const std::string* XmlElement::Attr(std::string_view name) const {
  for (const auto& [k, v] : Attrs)
    if (k == name) return &v;
  return nullptr;
}

const XmlElement* XmlElement::Child(std::string_view name) const {
  for (const XmlElement& c : Children)
    if (c.Name == name) return &c;
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::ChildrenNamed(std::string_view name) const {
  std::vector<const XmlElement*> out;
  for (const XmlElement& c : Children)
    if (c.Name == name) out.push_back(&c);
  return out;
}

base::Result<XmlElement> ParseXML(std::string_view document) {
  // XML_Parse takes the length as an int.
  if (document.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Fail("xml: document too large");
  }
  // The encoding given here overrides the one in the document's declaration.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) return base::Fail("xml: cannot create parser");
  Builder b;
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  // XML_TRUE marks the end of input, so an empty document or an unclosed element is an error here.
  XML_Status st = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  // Looked at before st: a stopped parse also ends in an error status, whose message would hide
  // the reason.
  if (b.refusal) return base::Fail(*b.refusal);
  if (st != XML_STATUS_OK) {
    return base::Fail(base::Sprintf("xml: %s at line %d, column %d", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                    static_cast<uint64_t>(XML_GetCurrentLineNumber(parser.get())),
                                    static_cast<uint64_t>(XML_GetCurrentColumnNumber(parser.get()))));
  }
  if (!b.have_root) return base::Fail("xml: no element");
  return std::move(b.root);
}

}  // namespace tavrel::client
