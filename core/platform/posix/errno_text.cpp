/*
 * Looks the text up through the standard library's generic error category.
 */
#include "core/platform/posix/errno_text.h"

#include <system_error>

namespace qv::platform {

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace qv::platform
