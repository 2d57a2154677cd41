// fake_entry_points.cpp: stand-ins for the five optional working-copy entry
// points, preloaded into the helper so its lookup finds them. Never called.
extern "C" {
void* svn_wc__tavrel_projection_v1() { return nullptr; }
void* svn_wc__tavrel_exclude_retained_v1() { return nullptr; }
void* svn_wc__tavrel_exclude_idle_bound_v1() { return nullptr; }
void* svn_wc__tavrel_exclude_bound_v1() { return nullptr; }
void* svn_wc__tavrel_resume_bound_v1() { return nullptr; }
}
