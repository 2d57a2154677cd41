// wc_metadata.hpp: working-copy reads and writes shared by the bound local
// metadata verbs (local-tree, local-file-delete).
//
// The common head of their command lines, node descriptions through
// svn_client_info4, the comparison of working and pristine properties, and
// the write-locked root access under which the bound verbs schedule and
// acknowledge their changes.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <apr_pools.h>
#include <apr_tables.h>
#include <svn_client.h>
#include <svn_error.h>
#include <svn_types.h>
#include <svn_wc.h>

#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/invocation.hpp"

namespace tavrel::svnhelper {

// The words of a bound metadata verb's command line that every such verb
// has in the same places:
//   VERB --wc|--disposable-wc WC --phase PHASE --url ROOT --uuid UUID
//        --base BASE --revision REV OPERAND...
// The phase and number words are left for the verb to read by its rules.
struct MetadataArgs {
  WcOption wc;
  const char* phase = nullptr;
  const char* root_url = nullptr;
  const char* uuid = nullptr;
  const char* base = nullptr;
  const char* revision = nullptr;
  const char* const* operands = nullptr;  // the words after REV
};

// Reads the command line into *out. Another number of words than argc, a
// working-copy option other than --wc or --disposable-wc, or a keyword out
// of place is the helper usage error usage.
[[nodiscard]] svn_error_t* ParseMetadataArgs(Invocation& inv, int argc, const char* usage, MetadataArgs* out);

// Sets *out to the phase that phases names word by, byte for byte; false
// when none does.
template <typename Phase, size_t N>
bool LookUpPhase(const char* word, const std::pair<std::string_view, Phase> (&phases)[N], Phase* out) {
  for (const auto& [name, phase] : phases)
    if (name == word) {
      *out = phase;
      return true;
    }
  return false;
}

// A helper usage error of message unless url is a canonical URL.
[[nodiscard]] svn_error_t* RequireCanonicalRootUrl(Invocation& inv, const char* url, const char* message);

// Adds the binding members every bound metadata receipt carries after its
// state, in this order: base_revision, revision, root_url, uuid, source.
void AddBindingMembers(Document& d, svn_revnum_t base, svn_revnum_t revision, const char* root_url, const char* uuid,
                       const char* source);

// One reported node of a description.
struct NodeReport {
  const char* abspath;       // internal style, as the library reports it
  svn_client_info2_t* info;  // a copy in the root pool
};

// Reads the working-copy information of abspath at depth (empty or
// infinity), excluded and actual-only nodes included, externals left out.
// Reports beyond max_reports stop the walk with a helper usage error of
// over_limit_message. With first_only only the first report is kept.
// Library errors come unchanged (see IsNotKnown).
[[nodiscard]] svn_error_t* DescribeNodes(Invocation& inv, const char* abspath, svn_depth_t depth, size_t max_reports,
                                         const char* over_limit_message, bool first_only, std::vector<NodeReport>* out);

// True for the library's errors that mean the working copy does not know a
// path: node not found (155010) and unversioned resource (200005).
bool IsNotKnown(const svn_error_t* err);

// Sets *published when the working properties of abspath equal its pristine
// ones, in number and value; a missing set counts as empty.
[[nodiscard]] svn_error_t* PropertiesPublished(Invocation& inv, const char* abspath, bool* published);
// A helper usage error of unpublished_message unless the properties of
// abspath are published (see PropertiesPublished).
[[nodiscard]] svn_error_t* RequirePublished(Invocation& inv, const char* abspath, const char* unpublished_message);

// The URL the node at abspath must have below a working copy checked out at
// root_url: root_url joined with abspath's path below root (URI-encoded);
// nullptr when abspath is not root or below it.
const char* ExpectedUrl(const char* root, const char* root_url, const char* abspath, apr_pool_t* pool);

// True when the node has conflicts recorded.
bool HasConflicts(const svn_wc_info_t* wc);

// The working-copy root opened for writing at infinite depth (svn_wc_adm_open3
// with the client context's cancellation). The access is what the tree-check
// entry point and the acknowledgements below work under.
[[nodiscard]] svn_error_t* OpenRootForWriting(Invocation& inv, const char* root, svn_wc_adm_access_t** access);
// Closes access and joins its error to err (err first); err is returned
// unchanged when the close succeeds.
[[nodiscard]] svn_error_t* CloseRootAccess(svn_error_t* err, svn_wc_adm_access_t* access, apr_pool_t* pool);

// Schedules abspath for deletion under access, keeping what is on disk, with
// no cancellation and no notification.
[[nodiscard]] svn_error_t* ScheduleDeleteKeepLocal(svn_wc_adm_access_t* access, const char* abspath, apr_pool_t* pool);
// Queues each of abspaths as committed (not recursively, no property
// changes, lock and changelist kept, no checksum) and processes the queue at
// revision, without date or author, all under access.
[[nodiscard]] svn_error_t* AcknowledgeCommitted(svn_wc_adm_access_t* access, const std::vector<const char*>& abspaths,
                                                svn_revnum_t revision, apr_pool_t* pool);

}  // namespace tavrel::svnhelper
