// entry_points.cpp: lookup of the optional working-copy entry points. All
// seven are defined by libtavrel_wcext.so (wcext/), which the helper links.
#include "native/tavrel-svn/entry_points.hpp"

#include <dlfcn.h>

namespace tavrel::svnhelper {
namespace {

// Finds optional functions by symbol name among the libraries already in the process and derives
// the conditional feature words from what it finds. Nothing is cached, so each call searches
// again, and an absent symbol gives a null pointer that callers must test.
template <typename Fn>
Fn Lookup(const char* name) {
  // dlsym carries no type, so the cast is only right while the alias in the header matches the
  // signature of the defined function.
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

ProjectionFn FindProjectionEntryPoint() { return Lookup<ProjectionFn>("svn_wc__tavrel_projection_v1"); }

ExcludeRetainedFn FindExcludeRetainedEntryPoint() {
  return Lookup<ExcludeRetainedFn>("svn_wc__tavrel_exclude_retained_v1");
}

ExcludeBoundFn FindExcludeIdleBoundEntryPoint() {
  return Lookup<ExcludeBoundFn>("svn_wc__tavrel_exclude_idle_bound_v1");
}

ExcludeBoundFn FindExcludeBoundEntryPoint() {
  if (ExcludeBoundFn idle = FindExcludeIdleBoundEntryPoint()) return idle;
  return Lookup<ExcludeBoundFn>("svn_wc__tavrel_exclude_bound_v1");
}

ResumeBoundFn FindResumeBoundEntryPoint() { return Lookup<ResumeBoundFn>("svn_wc__tavrel_resume_bound_v1"); }

std::vector<const char*> ConditionalFeatureWords() {
  std::vector<const char*> words;
  // A process with only the idle exclusion symbol still gets both sparse_exclude_bound_v1 and
  // sparse_exclude_idle_bound_v1, because the bound lookup falls back on neither name before
  // trying the idle one.
  if (FindProjectionEntryPoint()) words.push_back("workqueue_projection_v1");
  if (FindExcludeRetainedEntryPoint()) words.push_back("sparse_exclude_conditional_v1");
  if (FindExcludeBoundEntryPoint()) words.push_back("sparse_exclude_bound_v1");
  if (FindExcludeIdleBoundEntryPoint()) words.push_back("sparse_exclude_idle_bound_v1");
  if (FindResumeBoundEntryPoint()) words.push_back("sparse_resume_bound_v1");
  return words;
}

}  // namespace tavrel::svnhelper
