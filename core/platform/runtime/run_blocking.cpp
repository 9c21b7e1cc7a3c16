#include "core/platform/runtime/run_blocking.h"

#include "core/platform/runtime/runtime_core_internal.h"

namespace qv {

using runtime_detail::ThreadRole;

BlockingSection::BlockingSection() {
  auto& ctx = runtime_detail::current_thread_context();
  if (ctx.role != ThreadRole::Worker) return;
  relief_done_ = ctx.owner->start_relief();
  ctx.role = ThreadRole::None;
}

BlockingSection::~BlockingSection() {
  if (!relief_done_) return;
  // The relief thread finishes the handler it may be running and leaves.
  relief_done_->store(true);
  runtime_detail::current_thread_context().role = ThreadRole::Worker;
}

}  // namespace qv
