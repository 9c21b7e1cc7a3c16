/*
 * Logs a task's exception through log_task_failure and reuses the text it returns, so "step
 * failed" becomes "a task ended with an exception: step failed".
 */
#include "core/platform/runtime/task_result.h"

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/runtime_core_internal.h"
#include "core/platform/runtime/runtime_names.h"

namespace qv::task_result_detail {

std::string report_task_exception(const std::exception_ptr& thrown) {
  const std::string what = runtime_detail::log_task_failure(thrown);
  return fmt::format("{}: {}", runtime_names::kTaskFailed, what);
}

}  // namespace qv::task_result_detail
