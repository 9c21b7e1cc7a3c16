// A shareable handle on a SafeRuntime that does not keep it alive, for
// components that run work on it later (the relay credential slot keeps one).
#pragma once

#include <memory>

#include "core/domain/error.h"

namespace qv {

class SafeRuntime;

class RuntimeHandle {
 public:
  RuntimeHandle() = default;  // refers to no runtime
  explicit RuntimeHandle(std::weak_ptr<SafeRuntime> rt) : rt_(std::move(rt)) {}

  // The runtime, held for as long as the caller keeps the result.
  // Internal "SafeRuntime used after drop" once its last holder let go.
  Result<std::shared_ptr<SafeRuntime>> runtime() const;

 private:
  std::weak_ptr<SafeRuntime> rt_;
};

}  // namespace qv
