// Tells an aborted task's end from a failure: a task a JoinHandle or a
// TaskList aborted throws operation_aborted from the wait it was in.
#pragma once

#include <exception>

namespace qv {

bool is_operation_aborted(const std::exception_ptr& thrown);

}  // namespace qv
