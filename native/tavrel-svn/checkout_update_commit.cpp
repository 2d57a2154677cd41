// checkout_update_commit.cpp: checkout, update and commit.
#include "native/tavrel-svn/errors.hpp"
#include "native/tavrel-svn/verbs.hpp"

namespace tavrel::svnhelper {
namespace {

// The feature words of this family; works is true only once the capability
// really works in this build.
constexpr FeatureWord kFeatures[] = {
    {"update_changes", false},              // checkout and update receipts carry changes
    {"commit_targets_stdin_v1", false},     // commit with --targets-stdin
    {"sparse_checkout_v1", false},          // checkout with --depth
    {"sparse_update_parents_v1", false},    // update with --parents
    {"sparse_set_depth_v1", false},         // update with --set-depth
    {"sparse_adopt_v1", false},             // update with --adopt
    {"commit_progress_v1", false},          // commit with --progress
    {"commit_not_sent_v1", false},          // the commit-not-sent wrapper
    {"sparse_adopt_batch_v1", false},       // update with --adopt-batch
    {"pull_pause_v1", false},               // the pull-pause mailbox (checked by the frame's network session setup)
};

}  // namespace

std::span<const FeatureWord> CheckoutUpdateCommitFeatures() { return kFeatures; }

// Not built yet: every verb refuses and no feature word is announced.
svn_error_t* RunCheckout(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunUpdate(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

svn_error_t* RunCommit(Invocation& inv) { return VerbNotAvailable(inv.verb()); }

}  // namespace tavrel::svnhelper
