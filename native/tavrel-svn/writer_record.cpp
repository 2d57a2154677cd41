// writer_record.cpp: the native writer record and commit recovery:
// recover-commit, writer-release, writer-inspect.
#include "native/tavrel-svn/writer_record.hpp"

#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"recover_plain_add_v1", false},  // recover-commit
    {"writer_lease_v1", false},       // the native writer record
    {"writer_release_v1", false},     // writer-release
    {"writer_inspect_v1", false},     // writer-inspect
};

}  // namespace

std::span<const FeatureWord> WriterRecordFeatures() { return kFeatures; }

// Not built yet: the record refuses to open, every verb refuses and no
// feature word is announced.
struct WriterRecord {
  const char* commit_id;
};

svn_error_t* OpenWriterRecord(Invocation&, const char*, WriterRecord**) {
  return UsageError("native writer record is not available in this helper build");
}

const char* WriterCommitId(const WriterRecord* record) { return record->commit_id; }

svn_error_t* WriteWriterCommitId(WriterRecord*, const char*, apr_pool_t*) {
  return UsageError("native writer record is not available in this helper build");
}

svn_error_t* GuardWriter(Invocation& inv, const char* root_abspath) {
  WriterRecord* record = nullptr;
  SVN_ERR(OpenWriterRecord(inv, root_abspath, &record));
  if (*WriterCommitId(record)) return UsageError("unfinished native commit requires receipt recovery before mutation");
  return SVN_NO_ERROR;
}

svn_error_t* RunRecoverCommit(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunWriterRelease(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunWriterInspect(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
