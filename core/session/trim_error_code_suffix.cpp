/*
 * Copies a text, minus its fixed-length suffix when that suffix is a server code.
 */
#include "core/session/trim_error_code_suffix.h"

#include "core/domain/error_code.h"

namespace qv {

std::string trim_error_code_suffix(std::string_view text) {
  if (error_code_suffix(text).is_server) text.remove_suffix(kErrorCodeSuffixLen);
  return std::string(text);
}

}  // namespace qv
