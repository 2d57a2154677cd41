// admission.hpp: a gate that admits operations and can be drained.
//
// An Admission counts admitted operations. Quiesce closes it and waits until
// every admitted operation has released; the returned resume handle opens it
// again. Operations admitted before the drain keep running; the gate cancels
// nothing itself.
#pragma once

#include <memory>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/runtime/once.hpp"

namespace tavrel::runtime {

// "operation admission is closed": Enter during a drain, or a second Quiesce.
const base::Error& ErrQuiescing();

class Admission {
 public:
  // An open gate.
  Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

  // Admits one operation at once, or fails with ErrQuiescing while a drain is
  // in force (nothing counted).
  [[nodiscard]] base::Result<Release> Enter();

  // Admits one operation, waiting while a drain is in force until it is
  // lifted. Fails with the context's error when the context has ended, also
  // while waiting (nothing counted).
  [[nodiscard]] base::Result<Release> EnterContext(const base::Context& ctx);

  // Closes the gate and waits until no admitted operation is left; returns
  // the handle that opens it again. Fails with ErrQuiescing while another
  // drain is in force (that drain is unaffected), and with the context's
  // error when the context ends first (the gate is then open again).
  [[nodiscard]] base::Result<Resume> Quiesce(const base::Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// EnterContext of a gate that may be missing: a null gate admits at once with
// a handle that does nothing, or fails with the context's error once the
// context has ended.
[[nodiscard]] base::Result<Release> EnterContext(Admission* gate, const base::Context& ctx);

}  // namespace tavrel::runtime
