/*
 * Checks the bound remote delete and tree move at three levels: request validation with no client,
 * a real helper working on a fresh repository, and a scripted helper whose answers must be
 * refused. In the real-helper test each step leans on the revision made by the one before it, so
 * the steps cannot be reordered without renumbering. A request carries its own operation
 * identifier, the commit stores it as a revision property, and inspection finds the commit again
 * through it. That is how a caller learns after an interruption whether its request took effect.
 */
#include "pkg/client/remote_mutations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/uuid.hpp"
#include "pkg/client/ops_fixture_test.hpp"

namespace tavrel::client {
namespace {

using testing::OpsTest;
class RemoteMutationsTest : public OpsTest {};

// A request that passes validation as it stands. Each table row edits a fresh copy, so the edit
// alone explains a refusal.
RemoteFileDelete GoodDelete() {
  return {"file:///r", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", 1, "6fa459ea-ee8a-3ca4-894e-db77e160355e", "a/b.txt",
          "delete b"};
}

// The rows pin the limits from both sides: a message of 4096 bytes passes and 4097 fails, and base
// revision 2147483648, one above the largest signed 32-bit number, fails. Root, identifier,
// message and revision faults share the "remote tree" texts, while a bad source path answers with
// a "remote delete" text.
TEST(RemoteMutationRecords, Validation) {
  struct Case {
    std::function<void(RemoteFileDelete&)> edit;
    // An empty text means the edited request must still be valid.
    std::string want;
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& r) { r.UUID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301"; },
       "remote tree: canonical repository and operation UUID required"},
      {[](auto& r) { r.OperationID = "6fa459eaee8a3ca4894edb77e160355e"; },
       "remote tree: canonical repository and operation UUID required"},
      {[](auto& r) { r.UUID = "00000000-0000-0000-0000-000000000000"; },
       "remote tree: canonical repository and operation UUID required"},
      {[](auto& r) { r.Message = std::string(4096, 'm'); }, ""},
      {[](auto& r) { r.Message = std::string(4097, 'm'); }, "remote tree: invalid repository binding or message"},
      {[](auto& r) { r.Message = std::string("a\0b", 3); }, "remote tree: invalid repository binding or message"},
      {[](auto& r) { r.RootURL = "file:///r?x"; }, "remote tree: invalid repository binding or message"},
      {[](auto& r) { r.BaseRevision = 2147483648; }, "remote tree: invalid repository binding or message"},
      {[](auto& r) { r.Source = "a/./b"; }, "remote delete: canonical non-private relative path required"},
      {[](auto& r) { r.Source = "a/"; }, "remote delete: canonical non-private relative path required"},
      {[](auto& r) { r.Source = "a:b"; }, "remote delete: canonical non-private relative path required"},
      {[](auto& r) { r.Source = "A/.SVN/b"; }, "remote delete: canonical non-private relative path required"},
      {[](auto& r) { r.Source = "a /b"; }, "remote delete: canonical non-private relative path required"},
      {[](auto& r) {
         // Builds 65 segments, one more than the longest accepted path; each segment is harmless,
         // so only the depth can cause the refusal.
         r.Source = "a";
         for (int i = 0; i < 64; ++i) r.Source += "/a";  // 64 slashes
       },
       "remote delete: canonical non-private relative path required"},
      {[](auto& r) {
         // Builds 64 segments, the deepest path that is still accepted.
         r.Source = "a";
         for (int i = 0; i < 63; ++i) r.Source += "/a";  // 63 slashes
       },
       ""},
  };
  for (const Case& k : cases) {
    RemoteFileDelete r = GoodDelete();
    k.edit(r);
    base::Status st = ValidateRemoteFileDelete(r);
    if (k.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Asserted rather than expected, because the next line reads the error and a success holds
      // none.
      ASSERT_FALSE(st) << k.want;
      EXPECT_EQ(st.error().Message(), k.want);
    }
  }
  // "dir/sub" counts as lying inside "Dir" although the letter case differs, so the overlap test
  // ignores case.
  RemoteTreeMove m{"file:///r", GoodDelete().UUID, 1, GoodDelete().OperationID, "Dir", "dir/sub", "m"};
  EXPECT_EQ(ValidateRemoteTreeMove(m).error().Message(), "remote tree: source and destination overlap");
  // "Dirx" begins with the text "Dir" but is a sibling, since no "/" follows the shared part. A
  // plain prefix comparison would refuse it.
  m.Destination = "Dirx";
  EXPECT_TRUE(ValidateRemoteTreeMove(m));
  // The encoded text is compared whole, so renaming, adding or reordering a member of the record
  // breaks this check.
  base::json::Value j = m;
  EXPECT_EQ(
      base::json::Encode(j),
      R"({"root_url":"file:///r","uuid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","base_revision":1,)"
      R"("operation_id":"6fa459ea-ee8a-3ca4-894e-db77e160355e","source":"Dir","destination":"Dirx","message":"m"})");
}

// Revisions run as follows: 1 is the first commit, 2 the delete, 3 the move, 4 adds c.txt and 5
// changes it. Setting a revision property makes no new revision.
TEST_F(RemoteMutationsTest, RealHelperDeleteMoveAndInspect) {
  TAVREL_NEED_HELPER_FEATURE("remote_tree_move_bound_v1");
  TAVREL_NEED_HELPER_FEATURE("remote_file_delete_bound_v1");
  TAVREL_NEW_REPO(repo);
  // Both files go into one commit, so the repository stands at revision 1, the base of the delete
  // below.
  ASSERT_TRUE(repo.Commit({{"a.txt", "a"}, {"d/b.txt", "b"}}).has_value());
  auto c = Real();
  auto uuid = c->HistoryRepositoryUUID(ctx_, repo.url());
  ASSERT_TRUE(uuid) << uuid.error().Message();

  RemoteFileDelete del{repo.url(), *uuid, 1, base::Uuid::NewRandom().String(), "a.txt", "drop a"};
  // Nothing has been sent yet. Inspection succeeds with an empty value, which keeps "no such
  // commit" apart from "could not find out".
  auto none = c->InspectRemoteFileDelete(ctx_, del);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  auto sent = c->RemoteFileDelete(ctx_, del);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->Revision, 2);
  // The identifier is stored on the commit itself, so it can be found without any local record.
  EXPECT_EQ(repo.Revprop(2, "tavrel:commit-id").value_or(""), del.OperationID);
  auto proved = c->InspectRemoteFileDelete(ctx_, del);
  ASSERT_TRUE(proved) << proved.error().Message();
  ASSERT_TRUE(proved->has_value());
  EXPECT_EQ((*proved)->Revision, 2);
  // Sent again, as after a restart that found its request marked and no
  // commit of it: the delete is bound to its revision, so once a commit
  // took the file the server refuses it, and one commit carries the
  // identifier.
  EXPECT_FALSE(c->RemoteFileDelete(ctx_, del));
  // The refused repeat must leave the first receipt readable and unambiguous, still at revision 2.
  auto once = c->InspectRemoteFileDelete(ctx_, del);
  ASSERT_TRUE(once) << once.error().Message();
  ASSERT_TRUE(once->has_value());
  EXPECT_EQ((*once)->Revision, 2);

  // The base is 2 because the delete has moved the repository on from revision 1.
  RemoteTreeMove mv{repo.url(), *uuid, 2, base::Uuid::NewRandom().String(), "d", "e", "move d"};
  auto moved = c->RemoteTreeMove(ctx_, mv);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->Revision, 3);
  auto seen = c->InspectRemoteTreeMove(ctx_, mv);
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->Revision, 3);

  // Another revision given the same identifier makes it ambiguous.
  ASSERT_TRUE(repo.AllowRevpropChanges());
  // Becomes revision 4, the number written out in the propset that follows.
  ASSERT_TRUE(repo.Commit({{"c.txt", "c"}}).has_value());
  ASSERT_TRUE(
      repo.SvnOk({"propset", "--revprop", "-r", "4", "tavrel:commit-id", mv.OperationID, repo.url()}).has_value());
  // Revisions 3 and 4 now both carry the move's identifier, so inspection reports an error instead
  // of choosing one.
  auto ambiguous = c->InspectRemoteTreeMove(ctx_, mv);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Message(), "remote tree: reused operation identifier or mismatched copy/delete receipt");
  // Binding to another repository is refused.
  RemoteFileDelete foreign = del;
  // Only the repository UUID differs from the delete that succeeded, so its known identifier must
  // not be enough for an answer.
  foreign.UUID = base::Uuid::NewRandom().String();
  auto changed = c->InspectRemoteFileDelete(ctx_, foreign);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "remote delete: repository binding changed during inspection");
  // A delete decided before the file's last change is refused.
  ASSERT_TRUE(repo.Commit({{"c.txt", "c, again"}}).has_value());
  // Names revision 4, but c.txt was changed again in revision 5, so the decision rests on old
  // content.
  RemoteFileDelete stale{repo.url(), *uuid, 4, base::Uuid::NewRandom().String(), "c.txt", "drop c"};
  EXPECT_FALSE(c->RemoteFileDelete(ctx_, stale));
  // Confirms that the refusal left no commit under this identifier.
  auto kept = c->InspectRemoteFileDelete(ctx_, stale);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_FALSE(kept->has_value());
}

// One branch of a shell case statement, spliced into the script below. It answers info with
// revision 5 and the same root and UUID as GoodDelete, so the binding itself matches.
constexpr std::string_view kInfoR5 =
    R"(info) echo '{"schema":"tavrel.native-svn/v1","ok":true,"entries":[{"url":"file:///r","repos_root_url":"file:///r","repos_uuid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","kind":"dir","revision":5,"last_changed_rev":5}]}' ;;)";

// The delete receipt echoes the request but reports revision 1, equal to its base, and a commit
// made on top of revision 1 must have a higher number. The log answer then holds 4097 entries,
// which inspection refuses to search.
TEST_F(RemoteMutationsTest, UnrelatedAnswersAndBoundedHistory) {
  RemoteFileDelete del = GoodDelete();
  // The doubled percent sign survives Sprintf as the shell's own %s. The separator starts empty
  // and becomes a comma after the first entry, which keeps the generated list valid JSON.
  auto c = Script(base::Sprintf(
      "case \"$1\" in %s\n remote-file-delete) echo '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"mutation\":\"delete-file\","
      "\"base_revision\":1,\"revision\":1,\"root_url\":\"file:///r\",\"uuid\":\"%s\",\"operation_id\":\"%s\",\"source\":\"a/b.txt\","
      "\"message\":\"delete b\"}' ;;\n log) printf '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"entries\":['; i=4097; sep=;"
      " while [ $i -gt 0 ]; do printf '%%s{\"revision\":5}' \"$sep\"; sep=,; i=$((i-1)); done; echo ']}' ;; esac",
      kInfoR5, del.UUID, del.OperationID));
  auto sent = c->RemoteFileDelete(ctx_, del);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "remote delete: unrelated commit receipt; inspect before any retry");
  auto inspected = c->InspectRemoteFileDelete(ctx_, del);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().Message(), "remote delete: receipt inspection exceeds bounded history");
}

}  // namespace
}  // namespace tavrel::client
