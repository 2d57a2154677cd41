// retained.hpp: retained paths of a file release: the remote identity, exclusion inspection, bound exclusion and its resumption.
//
// Freeing the local bytes of a published file takes it out of the sparse
// working copy while a retained copy of its bytes is held elsewhere. The
// steps are operations of Client (client.hpp); all of them need the helper and answer ErrUnsupported without
// one. Every answer is checked against its request: a receipt naming another
// path, working copy, revision or repository is an error, never a success.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::client {

// The committed identity of a file on the server.
struct RetainedRemoteIdentity {
  std::string URL;
  std::string RepositoryUUID;  // canonical lower-case form
  std::string Kind;            // always "file"
  int64_t Revision = 0;        // above 0
  friend bool operator==(const RetainedRemoteIdentity&, const RetainedRemoteIdentity&) = default;
};

// The evidence a bound exclusion is tied to.
struct RetainedPathBinding {
  uint32_t SourceVolume = 0;   // volume serial of the released file's binding
  uint64_t SourceIndex = 0;    // file index of that binding; not 0
  std::string RepositoryUUID;  // canonical lower-case 8-4-4-4-12
  std::string URL;             // the file's URL: scheme, not opaque, no query or fragment
  int64_t Revision = 0;        // committed revision, 1 to 2,147,483,647
  friend bool operator==(const RetainedPathBinding&, const RetainedPathBinding&) = default;
};

// What an idle working copy says about one path.
struct PathExclusion {
  bool Excluded = false;
  bool Idle = false;  // always true in a returned value
  std::string Path;   // the relative path asked about
  std::string WC;     // the working-copy root, cleaned, "/" separators
  std::string URL;
  std::string RepositoryRootURL;
  std::string RepositoryUUID;
  int64_t Revision = 0;  // above 0
  friend bool operator==(const PathExclusion&, const PathExclusion&) = default;
};

// Feature words of the steps.
inline constexpr std::string_view kFeatureInspectRemote = "info_inspect_remote_v1";
inline constexpr std::string_view kFeatureInspectExcludedIdle = "sparse_inspect_excluded_idle_v1";
inline constexpr std::string_view kFeatureExcludeBound = "sparse_exclude_bound_v1";
inline constexpr std::string_view kFeatureResumeBound = "sparse_resume_bound_v1";
inline constexpr std::string_view kFeatureExcludeIdleBound = "sparse_exclude_idle_bound_v1";

// True when s parses as a URL with a scheme, is not opaque (a "/" follows
// the scheme's colon) and has neither a query nor a fragment; control bytes
// and broken percent escapes do not parse.
bool IsHierarchicalURL(std::string_view s);

// The "V:I" file binding text of a binding: both numbers in unsigned
// decimal joined by a colon.
std::string SourceIDText(const RetainedPathBinding& b);

// The request rule of ExcludeRetainedPath and ResumeRetainedPath: wc
// absolute and clean, rel a canonical relative path without "\", retained
// absolute and clean, the binding as its record says. Fails with "invalid
// retained exclusion binding".
[[nodiscard]] base::Status ValidateRetainedExclusion(const std::string& wc, const std::string& rel,
                                                     const std::string& retained, const RetainedPathBinding& b);

// Reads an inspection receipt of rel in wc (the exclusion reader). Failures,
// in the order checked: "invalid exclusion inspection envelope"; "exclusion
// inspection lacks an idle SVN observation"; "unknown exclusion inspection
// state"; "invalid exclusion inspection %s" (path, wc, url, repos_root_url,
// repos_uuid); "exclusion inspection names another WC or path"; "invalid
// exclusion inspection repository URL"; "exclusion inspection URL is
// outside its repository"; "exclusion inspection lacks a committed
// revision".
[[nodiscard]] base::Result<PathExclusion> ParsePathExclusion(const base::json::Value& receipt, const std::string& wc,
                                                             const std::string& rel);

}  // namespace tavrel::client
