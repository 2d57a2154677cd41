// alerts.cpp: the tray's title text and its alert policies.
#include "internal/gui/tray/alerts.hpp"

#include <algorithm>

#include "pkg/base/unicode.hpp"

namespace tavrel::tray {

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool Live(const SnapshotFacts& f) { return f.Connected && !f.Stale; }

std::string Key(std::string_view a, std::string_view b) { return std::string(a) + ":" + std::string(b); }

// Code points of s, each with its bytes; an invalid byte stands alone.
struct Rune {
  char32_t rune;
  std::string_view bytes;
};
// The bytes are views into s, so the result must not outlive the characters behind it.
std::vector<Rune> Runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t at = 0; at < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s.substr(at));
    out.push_back({d.rune, s.substr(at, d.size)});
    // Each pass has to advance by at least one byte, or the loop would not end.
    at += d.size;
  }
  return out;
}

// A code point above U+FFFF is a surrogate pair in UTF-16, so U+1F600 counts 2, while "ą" counts 1
// although UTF-8 gives it two bytes.
size_t Units(char32_t r) { return r > 0xFFFF ? 2 : 1; }

size_t Units(std::string_view s) {
  size_t n = 0;
  for (const Rune& r : Runes(s)) n += Units(r.rune);
  return n;
}

// The longest prefix of whole code points within limit units.
std::string Prefix(std::string_view s, size_t limit) {
  std::string out;
  size_t used = 0;
  for (const Rune& r : Runes(s)) {
    // A two-unit code point that meets a single free unit ends the prefix, which then stays one
    // unit short of the limit.
    if (used + Units(r.rune) > limit) break;
    used += Units(r.rune);
    out += r.bytes;
  }
  return out;
}

// A repository's name in a notification: its display name, or its ID when
// the display name is empty.
std::string RepoName(const RepoFacts& r) { return r.DisplayName.empty() ? r.ID : r.DisplayName; }

// The first of the values that is not blank, or empty.
std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!Blank(v)) return std::string(v);
  }
  return {};
}

// A path without a slash comes back whole, and one that ends in a slash gives an empty string.
std::string LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string TrayHintLabel(std::string_view name) {
  // Starts with one empty word, so that back() is valid from the first character on.
  std::vector<std::string> words(1);
  for (const Rune& r : Runes(name)) {
    // The C0 controls, DEL with the C1 controls, and the line and paragraph separators all split
    // words, just as white space does.
    const bool control = r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F) || r.rune == 0x2028 || r.rune == 0x2029;
    if (control || base::IsSpace(r.rune)) {
      // A new word opens only after a non-empty one, so a run of separators counts once and
      // leading ones add nothing: "  My\tbig" gives "My" and "big".
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    words.back() += r.bytes;
  }
  std::string joined;
  for (const std::string& w : words) {
    // A name that ends in a separator, or has nothing else in it, leaves an empty last word.
    if (w.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  const std::vector<Rune> runes = Runes(joined);
  // Length is counted in code points here, not in UTF-16 units: 40 stay whole, while 41 become the
  // first 39 and the ellipsis, 40 again.
  if (runes.size() <= 40) return joined;
  std::string cut;
  for (size_t i = 0; i < 39; ++i) cut += runes[i].bytes;
  return cut + "…";
}

std::string LimitTrayHint(std::string_view text, size_t limit, const Texts& texts) {
  if (Units(text) <= limit) return std::string(text);
  const std::string suffix = texts.Localize("tray.more");
  const size_t suffix_units = Units(suffix);
  // Keeps the unsigned subtraction below from wrapping when the suffix alone is longer than the
  // limit.
  if (suffix_units > limit) return Prefix(text, limit);
  // The suffix counts within the limit: with 127 units and a suffix of 17, at most 110 units of
  // the text remain.
  return Prefix(text, limit - suffix_units) + suffix;
}

std::string TrayCauseText(std::string_view reason, const Texts& texts) {
  static constexpr std::string_view kReasons[] = {"daemon_offline",
                                                  "refreshing",
                                                  "announcements",
                                                  "metadata_cleanup_pending",
                                                  "preserved_copy_changed",
                                                  "preserved_copy_unknown",
                                                  "conflicts",
                                                  "working_copy_missing",
                                                  "interaction_required",
                                                  "degraded",
                                                  "repository_offline",
                                                  "access_revoked",
                                                  "initializing",
                                                  "baselining",
                                                  "paused",
                                                  "stopping",
                                                  "working"};
  // Only a listed reason becomes part of the text key; any other reads tray.cause.unknown. A new
  // reason therefore needs an entry in the list besides its text.
  const bool known = std::find(std::begin(kReasons), std::end(kReasons), reason) != std::end(kReasons);
  return texts.Localize("tray.cause." + std::string(known ? reason : "unknown"));
}

std::string TrayTooltip(std::string_view status, const Texts& texts, const SnapshotFacts& facts) {
  std::vector<std::string> lines;
  for (const CauseFacts& cause : facts.IconCauses) {
    std::string line;
    for (const RepoFacts& r : facts.Repos) {
      // Both IDs have to match, since two servers may use the same repository ID. A cause that
      // matches no repository keeps its reason without a name.
      if (r.ID != cause.RepoID || r.ServerID != cause.ServerID) continue;
      const std::string name = FirstNonBlank({r.DisplayName, r.ID});
      if (!name.empty()) line = TrayHintLabel(name) + ": ";
      break;
    }
    lines.push_back(line + TrayCauseText(cause.Reason, texts));
  }
  // Sorting comes before the cut to three, so which reasons are shown does not depend on the order
  // of IconCauses.
  std::sort(lines.begin(), lines.end());
  if (lines.size() > 3) {
    // The count is taken before the resize: five lines leave three and a fourth that says 2 more.
    const size_t more = lines.size() - 3;
    lines.resize(3);
    lines.push_back(texts.Localize("tray.moreReasons", {{"count", std::to_string(more)}}));
  }
  std::string text = "Tavrel — ";
  for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "; ") + lines[i];
  if (!lines.empty()) text += "\n";
  text += status;
  // The status stands last, so a title that is too long loses the end of the status before any of
  // the reasons.
  return LimitTrayHint(text, kTrayHintLimit, texts);
}

Notifications AnnouncementAlertPolicy::Observe(const Texts& texts, const SnapshotFacts& facts) {
  Notifications out;
  if (!Live(facts)) return out;
  if (!Initialized) {
    // Everything present at the baseline counts as told, stale server notices included.
    for (const NoticeFacts& n : facts.Notices) Seen.insert(n.ID);
    Initialized = true;
    return out;
  }
  for (const NoticeFacts& n : facts.Notices) {
    // A server's stale notice may still change; it is judged when fresh.
    if (n.Source == "server" && n.Stale) continue;
    // The insert comes before the Acked test, so a notice first met as acknowledged is remembered
    // too and stays silent later.
    if (!Seen.insert(n.ID).second || n.Acked) continue;
    std::string body = n.Title;
    if (n.Source == "server") body = n.ServerID + " — " + body;
    if (!n.RepoID.empty()) {
      auto repo =
          std::find_if(facts.Repos.begin(), facts.Repos.end(), [&](const RepoFacts& r) { return r.ID == n.RepoID; });
      // The prefixes are put on from the inside out, which gives "Docs — s1 — Maintenance" for a
      // server notice about a listed repository. An unlisted one adds no prefix.
      if (repo != facts.Repos.end()) body = RepoName(*repo) + " — " + body;
    }
    const std::string id = "announcement." + n.ID;
    out.push_back({.id = id,
                   .group = id,
                   .title = texts.Localize("notification.announcement.title"),
                   .body = std::move(body),
                   .urgency = std::string(platform::kUrgencyCritical)});
  }
  return out;
}

Notifications IntentAlertPolicy::Observe(const Texts& texts, const SnapshotFacts& facts) {
  Notifications out;
  if (!Live(facts)) return out;
  std::set<std::string, std::less<>> now;
  for (const RepoFacts& r : facts.Repos) {
    if (!r.IntentResolutionRequired) continue;
    const std::string key = Key(r.ServerID, r.ID);
    // A repository listed twice is told once.
    if (!now.insert(key).second || Active.contains(key)) continue;
    const std::string id = "intent." + key;
    out.push_back({.id = id,
                   .group = id,
                   .title = texts.Localize("notification.intent.title"),
                   .body = texts.Localize("notification.intent.body", {{"name", RepoName(r)}}),
                   .urgency = std::string(platform::kUrgencyCritical)});
  }
  // Waits that have ended drop out here, so the same repository is told again if it starts to wait
  // anew.
  Active = std::move(now);
  return out;
}

Notifications GrantAlertPolicy::Observe(const Texts& texts, const SnapshotFacts& facts) {
  Notifications out;
  if (!Live(facts)) return out;
  std::map<std::string, std::string, std::less<>> now;
  for (const RepoFacts& r : facts.Repos) {
    // Tracks guest repositories without a purpose that their server has not deleted. One that
    // stops meeting this counts as a grant that vanished.
    if (r.Ownership != "guest" || !r.Purpose.empty() || r.ServerDeleted) continue;
    // For a repository listed twice, emplace keeps the first access, and the second pass compares
    // that one alone.
    now.emplace(Key(r.ServerID, r.ID), r.Access);
  }
  if (!Initialized) {
    Access = std::move(now);
    Initialized = true;
    return out;
  }
  std::map<std::string, std::string, std::less<>> servers;
  // A server goes by its display name, else its realm alias, else its ID.
  for (const ServerFacts& s : facts.Servers) servers.emplace(s.ID, FirstNonBlank({s.DisplayName, s.RealmAlias, s.ID}));
  std::set<std::string, std::less<>> told;
  for (const RepoFacts& r : facts.Repos) {
    const std::string key = Key(r.ServerID, r.ID);
    auto current = now.find(key);
    if (current == now.end() || told.contains(key)) continue;
    auto before = Access.find(key);
    // Silent while the access is the same; a key missing from Access is a new grant, and a
    // different value a changed one.
    if (before != Access.end() && before->second == current->second) continue;
    told.insert(key);
    auto server = servers.find(r.ServerID);
    const TextParams params{
        {"name", FirstNonBlank({r.DisplayName, r.ID})},
        {"server", FirstNonBlank({server == servers.end() ? std::string_view() : server->second, r.ServerID})},
        {"access", texts.Localize(current->second == "rw" ? "access.rw" : "access.r")},
    };
    // The iterator before points into Access, so Access may be replaced only after this loop.
    const bool fresh = before == Access.end();
    const std::string id = "grant." + key;
    out.push_back({.id = id,
                   .group = id,
                   .title = texts.Localize(fresh ? "notification.grant.title" : "notification.grantAccess.title"),
                   .body = texts.Localize(fresh ? "notification.grant.body" : "notification.grantAccess.body", params),
                   .urgency = std::string(platform::kUrgencyNormal)});
  }
  // A grant that vanished and returns is told again as new.
  Access = std::move(now);
  return out;
}

ReceivedAlertGroups GroupReceived(const SnapshotFacts& facts) {
  ReceivedAlertGroups out;
  for (const ActivityFacts& a : facts.Activity) {
    if (a.Stage != "received" || a.Revision <= 0) continue;
    const std::string key = Key(a.RepoID, std::to_string(a.Revision));
    // For a known key try_emplace leaves the group as it is, and the path is added either way: two
    // files of r1 at revision 7 make one group "r1:7" with two paths. Order exists because the map
    // sorts its keys.
    auto [it, fresh] = out.Groups.try_emplace(key, ReceivedAlertGroup{a.RepoID, a.Revision, {}});
    if (fresh) out.Order.push_back(key);
    it->second.Paths.push_back(a.Path);
  }
  return out;
}

Notifications ReceivedAlertPolicy::Observe(const Texts& texts, const SnapshotFacts& facts) {
  Notifications out;
  if (!Live(facts)) return out;
  const ReceivedAlertGroups groups = GroupReceived(facts);
  // The size is tested before this Snapshot's keys are added, so one that finds 999 keys is still
  // told and may pass kMaxSeen. The next live one then starts again.
  if (!Initialized || !Seen || Seen->size() >= kMaxSeen) {
    Initialized = true;
    // The current groups count as told, so a restart sends nothing, not even for a revision that
    // arrived with this very Snapshot.
    Seen.emplace(groups.Order.begin(), groups.Order.end());
    return out;
  }
  std::map<std::string, std::string, std::less<>> names;
  for (const RepoFacts& r : facts.Repos) {
    if (!Blank(r.DisplayName)) names.emplace(r.ID, std::string(base::TrimSpace(r.DisplayName)));
  }
  for (const std::string& key : groups.Order) {
    // A key stays remembered after its activity has left the Snapshot, so its return is not told
    // again.
    if (!Seen->insert(key).second) continue;
    const ReceivedAlertGroup& g = groups.Groups.at(key);
    std::string files;
    for (size_t i = 0; i < g.Paths.size() && i < 3; ++i) files += (i == 0 ? "" : ", ") + LastComponent(g.Paths[i]);
    auto name = names.find(g.RepoID);
    TextParams params{{"name", name == names.end() ? g.RepoID : name->second},
                      {"revision", std::to_string(g.Revision)},
                      {"files", files}};
    std::string body;
    // Three files are named at most; a fourth path gives the longer text with a count of 1.
    if (g.Paths.size() > 3) {
      params.emplace("count", std::to_string(g.Paths.size() - 3));
      body = texts.Localize("notification.received.bodyMore", params);
    } else {
      body = texts.Localize("notification.received.body", params);
    }
    // The id is separate for each repository and revision, but these notifications share one
    // group; the other policies use the id as the group.
    out.push_back({.id = "activity.received." + key,
                   .group = "activity.received",
                   .title = texts.Localize("notification.received.title"),
                   .body = std::move(body),
                   .urgency = std::string(platform::kUrgencyLow)});
  }
  return out;
}

Notifications AlertPolicies::Observe(const Texts& texts, const SnapshotFacts& facts) {
  Notifications out = Announcements.Observe(texts, facts);
  // Elements of a braced list are evaluated from left to right, which fixes the order of the
  // policies. They are const, so the loop takes a copy and moves the strings out of that.
  for (Notifications more :
       {Intents.Observe(texts, facts), Grants.Observe(texts, facts), Received.Observe(texts, facts)}) {
    std::move(more.begin(), more.end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace tavrel::tray
