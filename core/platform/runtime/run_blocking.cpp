#include "core/platform/runtime/run_blocking.h"

#include "core/platform/runtime/runtime_core_internal.h"

namespace qv {

using runtime_detail::ThreadRole;

BlockingSection::BlockingSection() {
  auto& ctx = runtime_detail::current_thread_context();
  if (ctx.role != ThreadRole::Worker) return;
  span_ = ctx.owner->enter_blocking();
  ctx.role = ThreadRole::None;
}

BlockingSection::~BlockingSection() {
  if (!span_) return;
  // A relief thread standing in finishes the handler it may be running and leaves.
  auto& ctx = runtime_detail::current_thread_context();
  ctx.owner->leave_blocking(span_);
  ctx.role = ThreadRole::Worker;
}

}  // namespace qv
