// view_index.hpp: the view model's questions about one repository that look
// across the view's lists, answered from lookups built once per view.
//
// The snapshot projection asks them for every repository of a view of up to a
// thousand; walking the errors, reservations, notices and repositories anew
// for each would cost the square of the view's size. An index groups each
// list once, at the first question that needs it, and answers every later
// one by lookup. The ViewModel's own FolderProblem, CanFoldInactive and
// ShelfParent, meant for a single question, walk the lists instead; both
// forms apply the same rules (view_index.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/gui/app/view_model.hpp"

namespace tavrel::app {

// An index reads the view it was built from, which must outlive it; it builds
// its lookups as questions need them, so one index belongs to one task.
class ViewIndex {
 public:
  explicit ViewIndex(const ViewModel& vm);
  explicit ViewIndex(const ViewModel&&) = delete;
  ViewIndex(const ViewIndex&) = delete;
  ViewIndex& operator=(const ViewIndex&) = delete;
  ~ViewIndex();

  // As ViewModel::FolderProblem, ViewModel::CanFoldInactive and
  // ViewModel::ShelfParent.
  std::optional<app::FolderProblem> FolderProblem(std::string_view repo_id);
  bool CanFoldInactive(const RepoViewModel& repo);
  const RepoViewModel* ShelfParent(std::string_view server_id, std::string_view shelf_id);

 private:
  class Lookups;

  const ViewModel& vm_;
  std::unique_ptr<Lookups> lookups_;
};

}  // namespace tavrel::app
