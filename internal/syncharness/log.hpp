// log.hpp: the entries of `svn log --xml -v --with-all-revprops` (test-only):
// each revision's number, the paths it changed with their actions, and its
// revision properties.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::syncharness {

// The value of attribute name in the XML start tag tag ("" without one).
inline std::string Attribute(std::string_view tag, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string_view::npos) return "";
  const size_t from = at + key.size();
  const size_t to = tag.find('"', from);
  return to == std::string_view::npos ? "" : std::string(tag.substr(from, to - from));
}

// One revision of `svn log --xml`: its number, its author, the paths it
// changed with their actions, and its revision properties.
struct LogEntry {
  int64_t revision = 0;
  std::string author;   // "" for a revision without one
  std::string message;  // the log message as the XML carries it (entities not decoded)
  std::vector<std::pair<std::string, std::string>> paths;  // action, path
  std::map<std::string, std::string> revprops;
};

// Reads the entries of `svn log --xml -v --with-all-revprops`. The log's
// paths and identifiers carry no markup characters, so no entity needs
// decoding.
inline std::vector<LogEntry> ParseLog(const std::string& xml) {
  std::vector<LogEntry> out;
  size_t at = 0;
  while ((at = xml.find("<logentry", at)) != std::string::npos) {
    const size_t head_end = xml.find('>', at);
    const size_t end = xml.find("</logentry>", at);
    if (head_end == std::string::npos || end == std::string::npos) break;
    LogEntry e;
    e.revision = std::stoll(Attribute(std::string_view(xml).substr(at, head_end - at), "revision"));
    const std::string body = xml.substr(head_end + 1, end - head_end - 1);
    if (const size_t from = body.find("<author>"); from != std::string::npos) {
      const size_t to = body.find("</author>", from);
      if (to != std::string::npos) e.author = body.substr(from + 8, to - from - 8);
    }
    if (const size_t from = body.find("<msg>"); from != std::string::npos) {
      const size_t to = body.find("</msg>", from);
      if (to != std::string::npos) e.message = body.substr(from + 5, to - from - 5);
    }
    for (size_t p = 0; (p = body.find("<path", p)) != std::string::npos;) {
      // Not the <paths> around them.
      if (p + 5 < body.size() && body[p + 5] == 's') {
        p += 5;
        continue;
      }
      const size_t tag_end = body.find('>', p);
      const size_t close = body.find("</path>", tag_end);
      if (tag_end == std::string::npos || close == std::string::npos) break;
      e.paths.emplace_back(Attribute(std::string_view(body).substr(p, tag_end - p), "action"),
                           body.substr(tag_end + 1, close - tag_end - 1));
      p = close;
    }
    for (size_t p = 0; (p = body.find("<property", p)) != std::string::npos;) {
      const size_t tag_end = body.find('>', p);
      const size_t close = body.find("</property>", tag_end);
      if (tag_end == std::string::npos || close == std::string::npos) break;
      e.revprops[Attribute(std::string_view(body).substr(p, tag_end - p), "name")] =
          body.substr(tag_end + 1, close - tag_end - 1);
      p = close;
    }
    out.push_back(std::move(e));
    at = end;
  }
  return out;
}

}  // namespace tavrel::syncharness
