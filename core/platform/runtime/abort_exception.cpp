/*
 * Rethrows the captured exception to inspect its type; only a Boost system_error carrying Asio's
 * operation_aborted counts as an abort.
 */
#include "core/platform/runtime/abort_exception.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qv {

bool is_operation_aborted(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace qv
