// log_cat.cpp: log and cat.
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"history_dated_log_v1", false},    // dates in the revision range of log
};

}  // namespace

std::span<const FeatureWord> LogCatFeatures() { return kFeatures; }

// Not built yet: every verb refuses and no feature word is announced.
svn_error_t* RunCat(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunLog(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
