/*
 * Cuts a name before handing it to pthreads, because Linux refuses one that is too long instead of
 * shortening it.
 */
#include "core/platform/runtime/thread_name.h"

#include <pthread.h>

#include <array>

#include "core/platform/runtime/runtime_names.h"

namespace qv {

std::string fit_thread_name(std::string_view name) {
  return std::string(name.substr(0, runtime_names::kThreadNameMax));
}

void set_current_thread_name(std::string_view name) {
  const std::string fitted = fit_thread_name(name);
  (void)pthread_setname_np(pthread_self(), fitted.c_str());
}

std::string current_thread_name() {
  // One byte more than the longest name, for the terminating null; 15 + 1 gives the 16 bytes Linux
  // needs here.
  std::array<char, runtime_names::kThreadNameMax + 1> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

}  // namespace qv
