// xml.hpp: a small element tree of the svn command line's --xml output.
//
// svn writes documents such as <status>, <info> and <log> in UTF-8. ParseXML
// reads one with expat into a tree that the operations walk; document type
// declarations are refused, so no entity of the input can expand.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::client {

struct XmlElement {
  std::string Name;
  // Attributes in document order.
  std::vector<std::pair<std::string, std::string>> Attrs;
  // The character data directly inside the element, concatenated.
  std::string Text;
  std::vector<XmlElement> Children;

  // The value of an attribute, or null.
  const std::string* Attr(std::string_view name) const;
  // The first child element of that name, or null.
  const XmlElement* Child(std::string_view name) const;
  // Every child element of that name, in order.
  std::vector<const XmlElement*> ChildrenNamed(std::string_view name) const;
};

// Parses one whole document (at most 1,000 levels deep) and returns its root
// element. Failures: "xml: %s at line %d, column %d" with expat's message;
// "xml: document type declarations are not accepted"; "xml: nesting exceeds
// 1000 levels".
[[nodiscard]] base::Result<XmlElement> ParseXML(std::string_view document);

}  // namespace tavrel::client
