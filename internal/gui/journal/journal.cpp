// journal.cpp: building journal entries from a view model.
#include "internal/gui/journal/journal.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <set>
#include <unordered_map>

#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/messagerender/catalogue.hpp"

namespace tavrel::journal {

namespace {

using Time = std::optional<base::WallTime>;  // none: did not parse, sorts oldest

// Also the name given to an entry that belongs to no repository; see Names::Of.
constexpr std::string_view kProduct = "Tavrel";
// Errors with this code are folded into one entry per repository. IndexErrors collects them and
// Errors skips them, so both have to test the same code, or an error would show twice or not at
// all.
constexpr std::string_view kConnectivityCode = "NET-4007";

Time Parse(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return t->time;
}

// Strictly later, with a missing time older than any present one. Two missing or two equal times
// give false both ways, which Build's sort reads as a tie.
bool After(const Time& a, const Time& b) { return a && (!b || *a > *b); }

// Chrome may be unset, and an empty text from it counts as missing, so a caller gets an empty
// string only if its own fallback is empty.
std::string Lookup(const Texts& texts, std::string_view key, std::string_view fallback) {
  if (texts.Chrome) {
    std::string text = texts.Chrome(key, fallback);
    if (!text.empty()) return text;
  }
  return std::string(fallback);
}

// Fills "%s" and "%d" in the order given; the arguments are already text.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // A placeholder beyond the last argument stays in the text, and arguments beyond the last
    // placeholder are dropped. A translated format with the wrong number of placeholders therefore
    // reads oddly but does no harm.
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd') &&
        next != args.end()) {
      // The argument goes to the output and is not scanned again, so a file path that contains
      // "%s" is shown as it is.
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Tests ASCII ranges directly, so the result does not depend on the locale.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// {name} placeholders replaced by their argument; those without one stay.
std::string FillNamed(std::string_view text, const std::map<std::string, std::string>& args) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && IsLetter(text[i + 1])) {
      // For "{count}" at i = 0, j starts at 2 and stops on the brace at 6, so the name is the 5
      // characters from index 1. The first character was already checked to be a letter.
      size_t j = i + 2;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      if (j < text.size() && text[j] == '}') {
        auto arg = args.find(std::string(text.substr(i + 1, j - i - 1)));
        if (arg != args.end()) {
          out += arg->second;
          i = j + 1;
          continue;
        }
      }
    }
    // Reached for ordinary text and for a brace that opens no known placeholder. One character is
    // copied and the scan goes on right after it, so "{{repo}" yields a brace followed by the
    // repository's name.
    out += text[i++];
  }
  return out;
}

// A sentence with a count: the finished text from the plain key, and the
// counted key with its arguments for the page.
struct Counted {
  std::string text;
  Message message;
};
Counted Count(const Texts& texts, std::string_view counted_key, std::string_view plain_key, std::string_view fallback,
              std::map<std::string, std::string> args) {
  Counted c;
  // The arguments must be filled in here before the next line moves them into the message.
  c.text = FillNamed(Lookup(texts, plain_key, fallback), args);
  c.message = Message{.Key = std::string(counted_key), .Args = std::move(args)};
  return c;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

class Names {
 public:
  explicit Names(const app::ViewModel& view) {
    for (const app::RepoViewModel& r : view.Repos) {
      std::string name = Trimmed(r.DisplayName);
      // A blank display name falls back to the identifier, so the map holds no blank name unless
      // the identifier is blank too.
      names_[r.ID] = name.empty() ? r.ID : name;
    }
  }
  // A repository missing from the view, for instance one already removed, is shown by its raw
  // identifier; a blank identifier gives the product name.
  std::string Of(const std::string& repo_id) const {
    if (auto it = names_.find(repo_id); it != names_.end()) return it->second;
    if (!base::TrimSpace(repo_id).empty()) return repo_id;
    return std::string(kProduct);
  }

 private:
  std::unordered_map<std::string, std::string> names_;
};

// The activity items that become one journal entry. The scalar fields come from the first item;
// the time pair is that of the newest one.
struct ActivityGroup {
  std::string key;
  std::string repo_id;
  std::string stage;
  std::string error_id;
  // Tells about the whole group only where the revision is part of the key, that is for published
  // or received items with a revision above 0.
  int64_t revision = 0;
  Time time;
  // The text as received, kept beside the parsed time because a timestamp that does not parse is
  // still shown verbatim.
  std::string timestamp;
  // Points into the view model's Activity list, which must stay unchanged while the builder works.
  std::vector<const app::ActivityViewModel*> items;
};

struct ConnectivityGroup {
  std::string repo_id;
  const app::ErrorViewModel* latest = nullptr;
  Time time;
  int64_t count = 0;
};

// Items with equal keys share an entry. Published and received items are split by revision, failed
// ones by error, the rest by stage alone: revisions 7 and 8 published in one repository give two
// entries, ten pending files give one. The zero bytes keep neighbouring fields from running
// together. The key also becomes part of the entry's ID, so changing it changes the IDs.
std::string GroupKey(const app::ActivityViewModel& a) {
  std::string key = a.RepoID;
  key += '\0';
  if ((a.Stage == "published" || a.Stage == "received") && a.Revision > 0) {
    key += a.Stage;
    key += '\0';
    key += std::to_string(a.Revision);
  } else if (a.Stage == "failed" && !a.ErrorID.empty()) {
    key += "failed";
    key += '\0';
    key += a.ErrorID;
  } else {
    key += a.Stage;
  }
  return key;
}

std::string ActivityDetails(const std::vector<const app::ActivityViewModel*>& items) {
  std::set<std::string> taken;
  std::vector<std::string> lines;
  for (const app::ActivityViewModel* item : items) {
    std::string path = Trimmed(item->Path);
    // Duplicates are judged by the bare path, before the size is appended. If a path occurs twice
    // with different sizes, the first item's size is shown.
    if (path.empty() || !taken.insert(path).second) continue;
    if (item->Size) path += " · " + messagerender::FormatBytes(*item->Size);
    lines.push_back(std::move(path));
  }
  // Sorted so that the text stays the same when the view model lists the same items in another
  // order.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Builds the entries of one view model, once: the Build steps append to the members and the
// finished entries are moved out at the end. Entries are gathered in entries_ with their parsed
// times in times_, and sorted after the last step.
class Builder {
 public:
  Builder(const Texts& texts, const app::ViewModel& view) : texts_(texts), view_(view), names_(view) {
    prefix_ = Lookup(texts_, "journal.errorPrefix", "⚠ BŁĄD");
  }

  std::vector<Entry> Build(base::WallTime now) {
    // The two indexing steps come first because the later ones read what they collect.
    // ActivityGroups must also run before Errors, since it marks in shown_ the errors it has
    // already presented with their files. The remaining order does not show, because everything is
    // sorted below.
    IndexErrors();
    GroupActivity();
    Sessions();
    ReleaseQueue();
    ActivityGroups();
    Errors();
    Connectivity();
    Notices();
    Detachments();
    // Sorts indices instead of entries, because times_ is matched to entries_ by position and
    // moving the entries alone would break the pairing.
    std::vector<size_t> order(entries_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Newest first; entries without a parsed time go last, and equal times are ordered by ID so
    // that the list does not shuffle between refreshes.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (After(times_[a], times_[b])) return true;
      if (After(times_[b], times_[a])) return false;
      return entries_[a].ID < entries_[b].ID;
    });
    std::vector<Entry> out;
    out.reserve(order.size());
    for (size_t i : order) {
      Entry& e = entries_[i];
      e.RelativeTime = RelativeTimestamp(e.Timestamp, now, texts_);
      e.ExactTime = ExactTimestamp(e.Timestamp);
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::string Text(std::string_view key, std::string_view fallback) const { return Lookup(texts_, key, fallback); }

  // The only place that grows the two vectors, which keeps them the same length. The returned
  // reference is good until the next Add, which may reallocate entries_.
  Entry& Add(std::string id, std::string timestamp, const Time& time) {
    times_.push_back(time);
    Entry& e = entries_.emplace_back();
    e.ID = std::move(id);
    e.Timestamp = std::move(timestamp);
    return e;
  }

  void IndexErrors() {
    for (const app::ErrorViewModel& e : view_.Errors) {
      if (e.Code == kConnectivityCode) {
        // The size before the push is the index the new group will get. If the repository is
        // already known, try_emplace leaves its index alone.
        auto [it, added] = connectivity_index_.try_emplace(e.RepoID, connectivity_.size());
        if (added) connectivity_.push_back(ConnectivityGroup{.repo_id = e.RepoID});
        ConnectivityGroup& g = connectivity_[it->second];
        ++g.count;
        const Time t = Parse(e.Timestamp);
        // The first error is taken whatever its timestamp, so latest is set for every group. Later
        // ones replace it only if strictly newer; a timestamp that does not parse still counts but
        // does not replace.
        if (g.latest == nullptr || After(t, g.time)) {
          g.latest = &e;
          g.time = t;
        }
      } else {
        // The first error with a given ID is the one that activity items are matched to.
        // Connectivity errors stay out of this map, so a failed item that refers to one gets an
        // ordinary activity entry.
        errors_.try_emplace(e.ID, &e);
      }
    }
  }

  void GroupActivity() {
    for (const app::ActivityViewModel& a : view_.Activity) {
      std::string key = GroupKey(a);
      auto [it, added] = group_index_.try_emplace(key, groups_.size());
      if (added) {
        groups_.push_back(ActivityGroup{
            .key = key, .repo_id = a.RepoID, .stage = a.Stage, .error_id = a.ErrorID, .revision = a.Revision});
      }
      ActivityGroup& g = groups_[it->second];
      const Time t = Parse(a.UpdatedAt);
      // The empty check lets the first item in even if its time does not parse; from then on a
      // strictly newer time is needed.
      if (g.timestamp.empty() || After(t, g.time)) {
        g.time = t;
        g.timestamp = a.UpdatedAt;
      }
      g.items.push_back(&a);
    }
  }

  void Sessions() {
    for (const contract::v1::SessionRecord& s : view_.Sessions) {
      std::string summary;
      if (s.Phase == "started") {
        summary = Text("journal.session.started", "Uruchomiono Tavrel");
      } else if (s.Phase == "stopping") {
        summary = Text("journal.session.stopping", "Planowe zatrzymanie Tavrel");
      } else if (s.Phase == "restarting") {
        summary = Text("journal.session.restarting", "Zlecono ponowne uruchomienie Tavrel");
      } else {
        // A session record in any other phase gets no entry.
        continue;
      }
      // The phase is part of the ID because one session can be recorded both as started and as
      // stopping.
      Entry& e = Add("session:" + s.ID + ":" + s.Phase, s.At, Parse(s.At));
      e.Repo = kProduct;
      e.Summary = std::move(summary);
      e.Details = s.Version;
      e.Severity = "info";
    }
  }

  void ReleaseQueue() {
    for (const contract::v1::RepoAnchorQueueResult& q : view_.AnchorReleaseQueue) {
      const auto& batch = q.RepoAnchorBatchResult;
      // A superseded request or a failed batch gets no entry from the queue.
      if (q.Superseded || batch.State == "failed") continue;
      std::string format;
      if (batch.State == "running") {
        format = Text("journal.releaseQueue.running", "Zwalnianie miejsca trwa — %s");
      } else if (batch.State == "attached") {
        format = Text("journal.releaseQueue.completed", "Zwolniono miejsce — %s");
      } else {
        // Any state other than running or attached is presented as waiting.
        format = Text("journal.releaseQueue.waiting", "Zwalnianie miejsca czeka — %s");
      }
      Entry& e = Add("release-queue:" + q.IntentID, q.UpdatedAt, Parse(q.UpdatedAt));
      e.Repo = names_.Of(q.RepoID);
      e.Summary = Fill(format, {batch.Path});
      e.Details = base::Sprintf("%d / %d", batch.Completed, batch.Total);
      e.Severity = "info";
    }
  }

  std::string KindPast(std::string_view kind) const {
    if (kind == "added") return Text("journal.kind.added", "dodano");
    if (kind == "deleted") return Text("journal.kind.deleted", "usunięto");
    if (kind == "renamed") return Text("journal.kind.renamed", "zmieniono nazwę");
    if (kind == "modified") return Text("journal.kind.modified", "zaktualizowano");
    // Also the answer for an unknown or empty kind, so the sentence still has a verb.
    return Text("journal.kind.published", "opublikowano");
  }

  // The wording for an entry with a single file; larger groups are worded in ActivityGroups. The
  // revision is made into text first, because Fill treats "%d" like "%s": a received file that was
  // added at revision 7 reads "pobrano zmianę: dodano · r7" with the fallback texts.
  std::string StageLabel(const app::ActivityViewModel& a) const {
    const std::string revision = std::to_string(a.Revision);
    if (a.Stage == "failed") return Fill(Text("journal.stage.failed", "%s · nie udało się opublikować"), {prefix_});
    if (a.Stage == "pending") return Text("journal.stage.pending", "oczekuje na wysłanie");
    if (a.Stage == "detected") return Text("journal.stage.detected", "wykryto lokalnie");
    if (a.Stage == "received") {
      return Fill(Text("journal.stage.received", "pobrano zmianę: %s · r%d"), {KindPast(a.Kind), revision});
    }
    if (a.Stage == "published") return Fill(Text("journal.stage.published", "%s · r%d"), {KindPast(a.Kind), revision});
    if (a.Stage == "publishing") return Text("journal.stage.publishing", "publikowanie");
    if (a.Stage == "reconciled") return Text("journal.stage.reconciled", "uzgodniono stan (bez wysyłania)");
    return Text("journal.stage.unknown", "stan nieznany");
  }

  void ActivityGroups() {
    for (const ActivityGroup& g : groups_) {
      const std::string name = names_.Of(g.repo_id);
      // A failed group whose error is in the view becomes that error's entry, with the files
      // listed under the hint. If the error is not indexed, the group falls through to an activity
      // entry, so the failure is still seen.
      if (g.stage == "failed" && !g.error_id.empty()) {
        if (auto it = errors_.find(g.error_id); it != errors_.end()) {
          AddError(*it->second, name, g.items);
          shown_.insert(g.error_id);
          continue;
        }
      }
      Entry& e = Add("activity:" + g.key, g.timestamp, g.time);
      e.Repo = name;
      e.Details = ActivityDetails(g.items);
      e.Emphasized = g.stage == "failed";
      if (g.items.size() == 1) {
        const app::ActivityViewModel& item = *g.items.front();
        e.Summary = Fill("%s / %s — %s", {name, item.Path, StageLabel(item)});
        continue;
      }
      const std::string count = std::to_string(g.items.size());
      if (g.stage == "failed") {
        e.Summary = Fill(Text("journal.queueFailed", "%s · %s — nieudane zmiany: %d"), {prefix_, name, count});
      } else if (g.stage == "pending") {
        e.Summary = Fill(Text("journal.queuePending", "%s — oczekujące zmiany: %d"), {name, count});
      } else if (g.stage == "detected") {
        e.Summary = Fill(Text("journal.queueDetected", "%s — wykryte zmiany: %d"), {name, count});
      } else if (g.stage == "publishing") {
        e.Summary = Fill(Text("journal.queuePublishing", "%s — publikowane zmiany: %d"), {name, count});
      } else {
        // The four sentences below share these arguments. Those without a revision simply leave it
        // unused, since FillNamed looks arguments up by name. Just one branch runs, so moving args
        // in each of them is fine.
        std::map<std::string, std::string> args{
            {"repo", name}, {"count", count}, {"revision", std::to_string(g.revision)}};
        Counted c;
        if (g.stage == "received") {
          c = Count(texts_, "journal.queueReceived", "journal.queueReceivedPlain",
                    "{repo} — pobrano zmiany: {count} · r{revision}", std::move(args));
        } else if (g.stage == "published") {
          c = Count(texts_, "journal.queuePublished", "journal.queuePublishedPlain",
                    "{repo} — publikacja: {count} · r{revision}", std::move(args));
        } else if (g.stage == "reconciled") {
          c = Count(texts_, "journal.queueReconciled", "journal.queueReconciledPlain",
                    "{repo} — uzgodniono stan: {count} (bez wysyłania)", std::move(args));
        } else {
          c = Count(texts_, "journal.queueChanges", "journal.queueChangesPlain", "{repo} — zmiany: {count}",
                    std::move(args));
        }
        e.Summary = std::move(c.text);
        e.SummaryMessage = std::move(c.message);
      }
    }
  }

  // Shared by ActivityGroups, which passes the files that failed, and Errors, which passes an
  // empty list.
  void AddError(const app::ErrorViewModel& err, const std::string& name,
                const std::vector<const app::ActivityViewModel*>& items) {
    Entry& e = Add("error:" + err.ID, err.Timestamp, Parse(err.Timestamp));
    e.Repo = name;
    // Reports a recovery, not a failure, so it gets neither the error prefix nor the code and is
    // not emphasised.
    if (err.MessageKey == "commit.recovery_resolved") {
      e.Summary = name + " — " + err.Message;
    } else {
      e.Summary = Fill("%s · %s — [%s] %s", {prefix_, name, err.Code, err.Message});
      e.Emphasized = true;
    }
    const std::string hint = texts_.Hint ? texts_.Hint(err.Hint) : "";
    const std::string paths = ActivityDetails(items);
    e.Details = hint;
    // The line break is added only between two non-empty parts, so the details neither start nor
    // end with a blank line.
    if (!hint.empty() && !paths.empty()) e.Details += '\n';
    e.Details += paths;
    e.Diagnostics = Trimmed(err.Details);
    e.Severity = err.Severity;
  }

  void Errors() {
    for (const app::ErrorViewModel& err : view_.Errors) {
      // Leaves out what is presented elsewhere: connectivity errors in their groups, and errors
      // already shown with their files.
      if (err.Code == kConnectivityCode || shown_.contains(err.ID)) continue;
      AddError(err, names_.Of(err.RepoID), {});
    }
  }

  void Connectivity() {
    for (const ConnectivityGroup& g : connectivity_) {
      const std::string name = names_.Of(g.repo_id);
      // The ID carries no error ID or count, so the repository's entry keeps its identity as more
      // attempts fail. Reading latest without a check relies on IndexErrors, which sets it as soon
      // as it makes a group.
      Entry& e = Add("connectivity:" + g.repo_id, g.latest->Timestamp, g.time);
      e.Repo = name;
      e.Severity = g.latest->Severity;
      if (g.count == 1) {
        e.Summary = Fill(Text("journal.connectivity", "Łączność · %s — brak połączenia z serwerem"), {name});
      } else {
        Counted c = Count(texts_, "journal.connectivityCounted", "journal.connectivityCountedPlain",
                          "Łączność · {repo} — brak połączenia z serwerem · {count}",
                          {{"repo", name}, {"count", std::to_string(g.count)}});
        e.Summary = std::move(c.text);
        e.SummaryMessage = std::move(c.message);
      }
      e.Details = Text("journal.connectivityDetail",
                       "Tavrel zachował zmiany lokalnie i automatycznie ponawiał połączenie. Surowe próby pozostają "
                       "w logu diagnostycznym.");
    }
  }

  void Notices() {
    for (const app::NoticeViewModel& n : view_.Notices) {
      Entry& e = Add("notice:" + n.ID, n.CreatedAt, Parse(n.CreatedAt));
      e.Repo = names_.Of(n.RepoID);
      e.Summary = Fill(Text("journal.notice", "Wydanie — %s"), {n.Title});
      e.Details = Text("journal.noticeDetail", "Oznacz jako przeczytane w menu Tavrel");
      e.Severity = "notice";
      e.Emphasized = true;
    }
  }

  void Detachments() {
    for (const app::DetachmentViewModel& d : view_.Detachments) {
      std::string name = Trimmed(d.DisplayName);
      // The name comes from the detachment itself, with the server's identifier as the fallback;
      // Names knows repositories, not servers.
      if (name.empty()) name = d.ServerID;
      // Kept apart from the text because the key is needed again below when a second sentence
      // follows.
      std::string detail_key;
      std::string summary;
      std::string details;
      if (d.Cause == "forced") {
        summary = Fill(Text("journal.forceDropped", "Usunięto serwer „%s” z tego komputera"), {name});
        detail_key = "journal.forceDroppedDetail";
        details = Text(detail_key,
                       "Serwer nie potwierdził odłączenia. Lokalny profil został usunięty; klucz tej instalacji "
                       "pozostaje ważny na serwerze do odwołania przez administratora.");
      } else if (d.Cause == "self") {
        summary = Fill(Text("journal.detachedSelf", "Odłączono od serwera „%s”"), {name});
        detail_key = "journal.detachedSelfDetail";
        details = Text(detail_key, "Serwer unieważnił klucz tej instalacji, a lokalny profil został usunięty.");
      } else {
        // Taken for any cause other than "forced" and "self".
        summary = Fill(Text("journal.detachedByServer", "Serwer „%s” odłączył tego klienta"), {name});
        detail_key = "journal.detachedByServerDetail";
        details = Text(detail_key, "Zauważone o tej godzinie; wymagana ponowna aktywacja klienta.");
      }
      Entry& e = Add("detachment:" + d.ServerID, d.At, Parse(d.At));
      e.Summary = std::move(summary);
      e.Details = std::move(details);
      e.Severity = "notice";
      if (!d.WorkingCopies.empty()) {
        Counted c = Count(texts_, "journal.detachedFilesKept", "journal.detachedFilesKeptPlain",
                          "Pliki zostały na dysku — {count}.", {{"count", std::to_string(d.WorkingCopies.size())}});
        e.Details += " " + c.text;
        // The two messages stand in the same order as the sentences in Details. Without working
        // copies the list stays empty and the finished text is all there is.
        e.DetailsMessages = {Message{.Key = detail_key}, std::move(c.message)};
      }
    }
  }

  // This and view_ are references, and several members hold pointers into the view model, so both
  // must outlive the builder. BuildAt uses it as a temporary within one expression.
  const Texts& texts_;
  const app::ViewModel& view_;
  const Names names_;
  std::string prefix_;
  std::vector<Entry> entries_;
  std::vector<Time> times_;  // beside entries_: the parsed timestamp of each
  std::unordered_map<std::string, const app::ErrorViewModel*> errors_;
  std::set<std::string> shown_;
  // Maps a repository to a position in connectivity_, as group_index_ does for groups_. Positions
  // stay valid while the vector grows, which pointers would not, and the vector keeps the order of
  // first appearance.
  std::unordered_map<std::string, size_t> connectivity_index_;
  std::vector<ConnectivityGroup> connectivity_;
  std::unordered_map<std::string, size_t> group_index_;
  std::vector<ActivityGroup> groups_;
};

std::tm Local(base::WallTime t) {
  // Rounds down to whole seconds before converting, so half a second before the epoch becomes -1
  // and not 0.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  // Fills the caller's own tm, unlike localtime, whose shared buffer another thread could
  // overwrite.
  localtime_r(&secs, &tm);
  return tm;
}

// Days between two local dates by the calendar: counting the hours from
// midnight to midnight would make two days across the spring clock change
// (47 hours) read as one.
int64_t DaysBetween(const std::tm& earlier, const std::tm& later) {
  auto day = [](const std::tm& t) {
    // tm counts years from 1900 and months from 0, hence the two corrections. From 28 February to
    // 1 March 2023 the difference is 1, and a leap year gives 2.
    return std::chrono::sys_days(std::chrono::year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday);
  };
  return (day(later) - day(earlier)).count();
}

}  // namespace

// One value of now serves all entries, so their relative times agree with each other; passing it
// in also makes the result repeatable.
std::vector<Entry> BuildAt(base::WallTime now, const Texts& texts, const app::ViewModel& view) {
  return Builder(texts, view).Build(now);
}

std::vector<Entry> Build(const Texts& texts, const app::ViewModel& view) {
  return BuildAt(std::chrono::system_clock::now(), texts, view);
}

std::string RelativeTimestamp(std::string_view timestamp, base::WallTime now, const Texts& texts) {
  const Time t = Parse(timestamp);
  if (!t) return std::string(timestamp);
  // A timestamp ahead of now, as when two clocks disagree, also reads as just now. At 59 seconds
  // the text is still this one; at exactly 60 it moves on to the clock time.
  if (*t > now || now - *t < std::chrono::seconds(60)) return Lookup(texts, "journal.time.justNow", "przed chwilą");
  const std::tm when = Local(*t);
  const std::tm today = Local(now);
  const bool same_day = when.tm_year == today.tm_year && when.tm_mon == today.tm_mon && when.tm_mday == today.tm_mday;
  if (same_day) return base::Sprintf("%02d:%02d", when.tm_hour, when.tm_min);
  // Goes by the calendar, not by elapsed hours: at 00:05 an event of 23:50 is only 15 minutes old
  // but already reads as yesterday.
  if (DaysBetween(when, today) == 1) return Lookup(texts, "journal.time.yesterday", "wczoraj");
  // Day and month, then the time: 3 April at 14:05 gives "03:04 14:05". The year is left to
  // ExactTimestamp.
  return base::Sprintf("%02d:%02d %02d:%02d", when.tm_mday, when.tm_mon + 1, when.tm_hour, when.tm_min);
}

std::string ExactTimestamp(std::string_view timestamp) {
  const Time t = Parse(timestamp);
  // Text that does not parse is returned unchanged, as in RelativeTimestamp, so both fields then
  // show the same string.
  if (!t) return std::string(timestamp);
  const std::tm when = Local(*t);
  return base::Sprintf("%02d:%02d:%04d %02d:%02d", when.tm_mday, when.tm_mon + 1, when.tm_year + 1900, when.tm_hour,
                       when.tm_min);
}

}  // namespace tavrel::journal
