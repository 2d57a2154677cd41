/*
 * Removes entries that cannot be read from a virtual folder, working through a System interface
 * that does the actual platform work. RunAnchorRepair parses the arguments, runs either Repair or
 * Reattach, prints the Result as one JSON line and turns it into an exit code. Repair checks the
 * path and the provider and finishes its scan before it detaches anything, so a refusal or a scan
 * error leaves the volume attached. Between a successful detach and the attach there is no early
 * return. Reattach does only that last step, for a volume that was left detached.
 */
#include "internal/anchorrepair/anchorrepair.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/lexical_path.hpp"

namespace tavrel::anchorrepair {

// Repair and Reattach look for this error with base::Is to report the elevation code instead of a
// plain detach or attach failure.
const base::Error& ErrElevationNeeded() {
  static const base::Error err = base::Error::New("administrator rights are required");
  return err;
}

const base::Error& ErrNotAnchor() {
  static const base::Error err = base::Error::New("not a Tavrel virtual folder");
  return err;
}

const base::Error& ErrRefusedPath() {
  static const base::Error err = base::Error::New("refused path");
  return err;
}

const base::Error& ErrTooLarge() {
  static const base::Error err = base::Error::New("folder is too large to inspect");
  return err;
}

// Accepts only an absolute path already in its cleaned form, and not the root: "/a/../b" is
// refused because cleaning changes it. The accepted folder itself serves as the volume name.
base::Result<std::string> VolumeOf(const std::string& folder) {
  if (!base::IsAbsPath(folder) || base::CleanPath(folder) != folder || folder == "/") {
    return base::Fail(ErrRefusedPath());
  }
  return folder;
}

namespace {

// An empty rel stands for the anchor itself, so "" and "docs" give "docs" with no leading slash,
// and "docs" and "a.txt" give "docs/a.txt".
std::string Join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

std::string Full(const std::string& anchor, const std::string& rel) {
  return rel.empty() ? anchor : anchor + "/" + rel;
}

bool TopLevelSkipped(const std::string& name) {
  std::string lower = base::AsciiLower(name);
  return lower == ".svn" || lower == ".tavrel";
}

}  // namespace

// Walks the tree with an explicit stack of paths relative to the anchor. Any list or inspect error
// ends the scan without a partial result, so Repair never acts on half a picture.
base::Result<std::vector<Damaged>> Scan(System& system, const std::string& anchor) {
  std::vector<std::string> stack{""};
  std::vector<Damaged> found;
  size_t seen = 0;
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    auto entries = system.List(Full(anchor, rel));
    if (!entries) return base::Fail(base::Errorf("list %s: %w", rel, entries.error()));
    for (const Entry& e : *entries) {
      // Matched without regard to case, and only directly under the anchor: a ".svn" deeper down
      // is scanned like any other entry. Skipped names do not count towards the limit.
      if (rel.empty() && TopLevelSkipped(e.Name)) continue;
      // Exactly kMaxEntries entries still pass; the next one fails the scan.
      if (++seen > kMaxEntries) return base::Fail(ErrTooLarge());
      std::string path = Join(rel, e.Name);
      auto unreadable = system.Unreadable(Full(anchor, path));
      if (!unreadable) return base::Fail(base::Errorf("inspect %s: %w", path, unreadable.error()));
      if (*unreadable) {
        found.push_back({path, e.Directory});
        if (found.size() > kMaxUnreadable) return base::Fail(ErrTooLarge());
        // An unreadable folder is recorded but not entered, so nothing below it is listed.
        continue;
      }
      // Links, mount points and other folders elsewhere are listed but not
      // entered; a placeholder folder is entered.
      if (e.Directory && (!e.Reparse || e.Cloud)) stack.push_back(std::move(path));
    }
  }
  // A folder's path is a prefix of the paths inside it and sorts before them; Repair relies on
  // this when it walks the list backwards.
  std::sort(found.begin(), found.end(), [](const Damaged& a, const Damaged& b) { return a.Path < b.Path; });
  return found;
}

Result Repair(System& system, const std::string& anchor, const std::string& run) {
  Result r;
  r.Run = run;
  r.Root = anchor;
  // Fills in the error and returns a copy of r, so what was recorded up to then, such as Found or
  // Detached, stays in the report.
  auto fail = [&r](const char* code, const base::Error& err) {
    r.Error = code;
    r.Detail = err.Message();
    return r;
  };
  auto volume = VolumeOf(anchor);
  if (!volume) return fail(kCodeRefusedPath, volume.error());
  r.Volume = *volume;
  auto provider = system.SyncRootProvider(anchor);
  if (!provider) return fail(kCodeNotAnchor, provider.error());
  if (*provider != kProviderName) return fail(kCodeNotAnchor, ErrNotAnchor());
  auto found = Scan(system, anchor);
  if (!found) return fail(kCodeScan, found.error());
  r.Found = static_cast<int64_t>(found->size());
  // Nothing to remove: the volume is never detached, and the empty Error gives exit code 0.
  if (found->empty()) return r;
  if (auto st = system.Detach(r.Volume); !st) {
    return fail(base::Is(st.error(), ErrElevationNeeded()) ? kCodeElevationRequired : kCodeDetach, st.error());
  }
  r.Detached = true;
  // Deepest first: the entries inside a folder go before the folder.
  for (auto it = found->rbegin(); it != found->rend(); ++it) {
    auto st = system.RemoveCloudEntry(anchor, Full(anchor, it->Path), it->Directory);
    if (st) {
      r.Removed.push_back(it->Path);
      continue;
    }
    // Detail keeps the first failure only; later ones add just their path to Remaining. A failed
    // removal does not stop the loop, because the volume still has to be attached again.
    if (r.Remaining.empty()) r.Detail = base::Sprintf("%s: %v", it->Path, st.error().Message());
    r.Remaining.push_back(it->Path);
  }
  std::sort(r.Removed.begin(), r.Removed.end());
  std::sort(r.Remaining.begin(), r.Remaining.end());
  if (auto st = system.Attach(r.Volume); !st) return fail(kCodeAttach, st.error());
  r.Reattached = true;
  // Set after the attach, so a failed attach takes precedence and its message replaces the
  // removal's in Detail.
  if (!r.Remaining.empty()) r.Error = kCodeRemove;
  return r;
}

Result Reattach(System& system, const std::string& anchor, const std::string& run) {
  Result r;
  r.Run = run;
  r.Root = anchor;
  auto volume = VolumeOf(anchor);
  if (!volume) {
    r.Error = kCodeRefusedPath;
    r.Detail = volume.error().Message();
    return r;
  }
  r.Volume = *volume;
  if (auto st = system.Attach(r.Volume); !st) {
    r.Error = base::Is(st.error(), ErrElevationNeeded()) ? kCodeElevationRequired : kCodeAttach;
    r.Detail = st.error().Message();
    return r;
  }
  r.Reattached = true;
  return r;
}

// Empty strings and lists are left out, while schema, root, found, detached and reattached are
// always written.
std::string ToJSON(const Result& result) {
  base::json::Value v = base::json::Value::object();
  v["schema"] = result.Schema;
  if (!result.Run.empty()) v["run"] = result.Run;
  v["root"] = result.Root;
  if (!result.Volume.empty()) v["volume"] = result.Volume;
  v["found"] = result.Found;
  if (!result.Removed.empty()) v["removed"] = result.Removed;
  if (!result.Remaining.empty()) v["remaining"] = result.Remaining;
  v["detached"] = result.Detached;
  v["reattached"] = result.Reattached;
  if (!result.Error.empty()) v["error"] = result.Error;
  if (!result.Detail.empty()) v["detail"] = result.Detail;
  return base::json::Encode(v);
}

int ExitCode(const Result& result) {
  // Comes first because a volume left detached outweighs whatever Error says.
  if (result.Detached && !result.Reattached) return 7;
  const std::string& e = result.Error;
  if (e.empty()) return 0;
  if (e == kCodeElevationRequired) return 3;
  if (e == kCodeRefusedPath || e == kCodeNotAnchor) return 4;
  if (e == kCodeRemove) return 6;
  // Reached when Reattach fails, since that never sets Detached. Scan and detach failures fall
  // through to 5.
  if (e == kCodeAttach) return 7;
  return 5;
}

namespace {

struct Options {
  std::string root;
  bool reattach = false;
};

// The flag syntax of the command: one or two dashes, a value after "=" or
// as the next argument, a bare flag for the boolean, "--" ending the
// options. A further argument is an error.
bool ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  // The comma expression stores the value and then returns true for "recognised"; for unknown text
  // *out is left untouched.
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return *out = true, true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return *out = false, true;
  return false;
}

// A repeated flag overrides the earlier one. The boolean takes a value only after "=": in
// "--reattach false" the flag becomes true and "false" is a surplus argument, which fails the
// parse.
bool Parse(const std::vector<std::string>& args, Options* o) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      i++;
      break;
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return false;
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "root") {
      if (!value) {
        if (i + 1 >= args.size()) return false;
        // The next argument is taken as it is, even if it starts with a dash.
        value = args[++i];
      }
      o->root = std::string(*value);
    } else if (name == "reattach") {
      if (!value) {
        o->reattach = true;
      } else if (!ParseBool(*value, &o->reattach)) {
        return false;
      }
    } else {
      return false;
    }
  }
  // Arguments left over after the loop or after "--" make i fall short of the size; an empty root
  // is refused too.
  return i == args.size() && !o->root.empty();
}

}  // namespace

int RunAnchorRepair(const std::vector<std::string>& args, System& system, std::ostream& out, std::ostream& err) {
  Options o;
  if (!Parse(args, &o)) {
    err << kUsage << "\n";
    err.flush();
    // Usage errors print no JSON, and 2 is a code ExitCode does not return.
    return 2;
  }
  Result r = o.reattach ? Reattach(system, o.root, "") : Repair(system, o.root, "");
  out << ToJSON(r) << "\n";
  out.flush();
  return ExitCode(r);
}

}  // namespace tavrel::anchorrepair
