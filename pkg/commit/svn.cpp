// svn.cpp: the engine's road into the Subversion client.
#include "pkg/commit/svn.hpp"

#include "pkg/base/format.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/local_tree_ops.hpp"
#include "pkg/client/metadata_moves.hpp"
#include "pkg/client/remote_listing.hpp"

namespace tavrel::commit::svn {

// Carries the commit engine's calls to a Subversion client and turns an operation the client does
// not have into one shared error. Status, Revision and CleanStaleLock test the client pointer
// themselves, while the optional operations ask client::Offering and treat a null answer as
// unsupported. The Can... functions ask the same question without running anything, so a caller
// can choose its way beforehand.
const base::Error& ErrUnsupported() {
  static const base::Error e = base::Error::New("unsupported operation");
  return e;
}

base::Result<std::vector<StatusEntry>> Status(client::Client* cli, const base::Context& ctx, const std::string& root,
                                              const std::vector<std::string>& paths) {
  if (!cli) return base::Fail(ErrUnsupported());
  return cli->Status(ctx, root, paths);
}

base::Result<std::vector<StatusEntry>> SubtreeStatus(client::Client* cli, const base::Context& ctx,
                                                     const std::string& wc, const std::string& rel) {
  auto* s = client::Offering(cli, client::Operation::kLocalSubtreeStatus);
  if (!s) return base::Fail(ErrUnsupported());
  return s->LocalSubtreeStatus(ctx, wc, rel);
}

base::Result<int64_t> Revision(client::Client* cli, const base::Context& ctx, const std::string& target) {
  if (!cli) return base::Fail(ErrUnsupported());
  return cli->Revision(ctx, target);
}

bool MetadataMovesEnabled(client::Client* cli) {
  auto* m = client::Offering(cli, client::Operation::kMetadataMoves);
  // Two conditions must hold: the client offers the operation and reports it as enabled.
  // CanUnscheduleMove below asks only for the first.
  return m && m->MetadataMovesEnabled();
}

bool CanUnscheduleMove(client::Client* cli) {
  return client::Offering(cli, client::Operation::kUnscheduleMove) != nullptr;
}

base::Status UnscheduleMove(client::Client* cli, const base::Context& ctx, const std::string& root,
                            const std::string& origin, const std::string& destination) {
  auto* u = client::Offering(cli, client::Operation::kUnscheduleMove);
  if (!u) return base::Fail(ErrUnsupported());
  auto r = u->UnscheduleMove(ctx, root, origin, destination);
  // Only the error is passed on. On success the client's result value is dropped and the caller
  // gets a plain Ok.
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Has three outcomes. False means err is neither a stale lock nor an unfinished work queue, and
// nothing was done; true means the cleanup succeeded, so the caller may try again; a failure
// carries err together with the reason no cleanup was achieved.
base::Result<bool> CleanStaleLock(client::Client* cli, const base::Context& ctx, const std::string& root,
                                  const talk::Logger& log, std::string_view what, const base::Error& err) {
  // Comes before the client test, so an unrelated err answers false even with a null client.
  if (!client::StaleWorkingCopyLock(err) && !client::UnfinishedWorkQueue(err)) return false;
  if (!cli) return base::Fail(base::Join({err, ErrUnsupported()}));
  log.Warnf("stale working-copy lock before %s: %v", what, err);
  if (auto cleaned = cli->Cleanup(ctx, root); !cleaned) {
    // Joining keeps the original err beside the cleanup's error, so the first cause is not lost.
    return base::Fail(base::Join({err, base::Errorf("working-copy cleanup: %w", cleaned.error())}));
  }
  return true;
}

bool CanSetDepth(client::Client* cli) { return client::Offering(cli, client::Operation::kSetDepth) != nullptr; }

base::Status UpdateSetDepth(client::Client* cli, const base::Context& ctx, const std::string& root,
                            const std::string& rel, const std::string& depth) {
  // The depth text is not checked here and goes to the client as given.
  auto* d = client::Offering(cli, client::Operation::kSetDepth);
  if (!d) return base::Fail(ErrUnsupported());
  auto r = d->UpdateSetDepth(ctx, root, rel, depth);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

bool CanAdoptPath(client::Client* cli) { return client::Offering(cli, client::Operation::kAdoptPath) != nullptr; }

base::Status UpdateAdoptPath(client::Client* cli, const base::Context& ctx, const std::string& root,
                             const std::string& rel, int64_t revision) {
  auto* a = client::Offering(cli, client::Operation::kAdoptPath);
  if (!a) return base::Fail(ErrUnsupported());
  auto r = a->UpdateAdoptPath(ctx, root, rel, revision);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Replaces changes only when the output could be read. If it held an entry for x and the output
// lists only y, it ends with y alone; on false it still holds x, so the caller must test the
// answer before using the map.
bool UpdateChanges(const std::string& output, std::map<std::string, std::string>& changes) {
  auto [map, ok] = client::UpdateChanges(output);
  if (!ok) return false;
  changes = std::move(map);
  return true;
}

}  // namespace tavrel::commit::svn
