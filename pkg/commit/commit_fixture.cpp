// commit_fixture.cpp: test doubles and helpers of the publication service's tests.
#include "pkg/commit/commit_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "pkg/talk/logger.hpp"

namespace tavrel::commit::testing {

namespace {
// The deduced return type is whatever base::Fail yields, which converts both to a base::Result of
// any value type and to the error field of an outcome struct, so one helper serves every override
// below.
auto Unused() { return base::Fail("not used by this test"); }
}  // namespace

// The call is counted before the callback is looked at, so a Status call in a test that set no
// callback still shows in status_calls.
base::Result<std::vector<client::StatusEntry>> FakeClient::Status(const base::Context&, const std::string&,
                                                                  const std::vector<std::string>& paths) {
  {
    // The lock covers the counter alone. The callback runs after it is released, so it may take mu
    // itself; std::mutex is not recursive, and holding it across the callback would then deadlock.
    std::lock_guard lock(mu);
    ++status_calls;
  }
  // Calling an empty std::function throws std::bad_function_call; this turns an unset callback
  // into an ordinary failed result.
  if (!status) return Unused();
  return status(paths);
}
// Unlike Status, this keeps no count; a test that needs one counts in its callback.
base::Result<int64_t> FakeClient::Revision(const base::Context&, const std::string& target) {
  if (!revision) return Unused();
  return revision(target);
}
base::Result<std::string> FakeClient::Add(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return Unused();
}
base::Result<std::string> FakeClient::Checkout(const base::Context&, const std::string&, const std::string&) {
  return Unused();
}
base::Result<std::string> FakeClient::Cleanup(const base::Context&, const std::string&) { return Unused(); }
// The failure travels in the outcome's last field. The direct commit tests that field before the
// revision, so the 0 here is not taken for a commit that had nothing to send.
client::CommitOutcome FakeClient::Commit(const base::Context&, const client::CommitRequest&) {
  return {{}, 0, Unused()};
}
base::Result<std::string> FakeClient::Delete(const base::Context&, const std::string&,
                                             const std::vector<std::string>&) {
  return Unused();
}
base::Result<std::string> FakeClient::DeleteKeepLocal(const base::Context&, const std::string&,
                                                      const std::vector<std::string>&) {
  return Unused();
}
base::Result<std::string> FakeClient::GetInfo(const base::Context&, const std::string&) { return Unused(); }
base::Result<std::string> FakeClient::PropDel(const base::Context&, const std::string&, const std::string&,
                                              const std::vector<std::string>&) {
  return Unused();
}
base::Result<std::string> FakeClient::PropGet(const base::Context&, const std::string&, const std::string&,
                                              const std::vector<std::string>&) {
  return Unused();
}
base::Result<client::PropertyMap> FakeClient::PropList(const base::Context&, const std::string&, const std::string&) {
  return Unused();
}
base::Result<std::string> FakeClient::PropSet(const base::Context&, const std::string&, const std::string&,
                                              const std::string&, const std::vector<std::string>&) {
  return Unused();
}
base::Result<std::string> FakeClient::Resolve(const base::Context&, const std::string&, const std::vector<std::string>&,
                                              const std::string&) {
  return Unused();
}
base::Result<std::string> FakeClient::Update(const base::Context&, const std::string&) { return Unused(); }
// Restoring folders for their deletion ends the publication when this fails, so a test of that
// step needs a subclass that overrides it.
base::Result<std::string> FakeClient::UpdateDepthEmpty(const base::Context&, const std::string&,
                                                       const std::vector<std::string>&) {
  return Unused();
}
// With LockFirst set, the publication logs a failed lock and goes on unless it is a network error,
// so an unexpected call here need not fail the attempt.
client::TextOutcome FakeClient::Lock(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return {"", Unused()};
}
client::TextOutcome FakeClient::LockWithComment(const base::Context&, const std::string&,
                                                const std::vector<std::string>&, const std::string&, bool) {
  return {"", Unused()};
}
client::TextOutcome FakeClient::Unlock(const base::Context&, const std::string&, const std::vector<std::string>&) {
  return {"", Unused()};
}
// This is an error and not an empty optional, which would be a successful answer.
base::Result<std::optional<client::LockInfo>> FakeClient::LockInfo(const base::Context&, const std::string&,
                                                                   const std::string&) {
  return Unused();
}

// Records the call and succeeds with empty output: rel "a/b" with depth "empty" gives "depth a/b
// empty".
base::Result<std::string> FakeSparseClient::UpdateSetDepth(const base::Context&, const std::string&,
                                                           const std::string& rel, const std::string& depth) {
  calls.push_back("depth " + rel + " " + depth);
  return std::string();
}
base::Result<std::string> FakeSparseClient::UpdateAdoptPath(const base::Context&, const std::string&,
                                                            const std::string& rel, int64_t revision) {
  calls.push_back("adopt " + rel + " " + std::to_string(revision));
  return std::string();
}

// A batch leaves one entry however many paths it has, so a test can tell it from single adoptions:
// a and b at revision 7 with depth "empty" give "adopt-batch a b 7 empty".
base::Result<std::string> FakeSparseClient::UpdateAdoptPathsDepth(const base::Context&, const std::string&,
                                                                  const std::vector<std::string>& rels,
                                                                  int64_t revision, const std::string& depth) {
  std::string call = "adopt-batch";
  for (const std::string& rel : rels) call += " " + rel;
  calls.push_back(call + " " + std::to_string(revision) + " " + depth);
  return std::string();
}

// Folders that already exist are accepted, so a second call with the same name returns the same
// path; other failures throw.
std::filesystem::path MakeWorkingCopy(const std::filesystem::path& parent, const std::string& name) {
  auto wc = parent / name;
  // The folder stays empty: it marks a working copy by its presence but holds no metadata that a
  // real svn could read.
  std::filesystem::create_directories(wc / ".svn");
  std::filesystem::create_directories(wc / ".tavrel" / "state");
  std::filesystem::create_directories(wc / ".tavrel" / "commit_cache");
  return wc;
}

// Only describes a change; nothing is created or touched on disk, so a test that needs the file
// must write it.
watcher::Event MakeEvent(const std::string& wc, const std::string& rel, OpType op, const std::string& old_rel,
                         bool dir) {
  watcher::Event e;
  e.Session = "s";
  // Path is rel joined to wc: "/t/wc" and "d/f.txt" give "/t/wc/d/f.txt". An absolute rel would
  // replace wc in the join.
  e.Path = (std::filesystem::path(wc) / rel).string();
  e.Rel = rel;
  e.OldRel = old_rel;
  e.Type = dir ? watcher::kEntryDir : watcher::kEntryFile;
  e.Op = op;
  return e;
}

}  // namespace tavrel::commit::testing
