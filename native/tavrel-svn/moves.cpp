// moves.cpp: metadata move scheduling: record-move, unschedule-move, unschedule-add.
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"unschedule_plain_add_v1", false},    // unschedule-add
};

}  // namespace

std::span<const FeatureWord> MovesFeatures() { return kFeatures; }

// Not built yet: every verb refuses and no feature word is announced.
svn_error_t* RunRecordMove(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunUnscheduleMove(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunUnscheduleAdd(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
