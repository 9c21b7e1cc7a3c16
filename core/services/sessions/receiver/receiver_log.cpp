/*
 * Passes a level, a message and zero to four fields on to log::event under one fixed target, with
 * the field list, where there is one, living in an ordinary stack frame just for that one call.
 */
#include "core/services/sessions/receiver/receiver_log_internal.h"

namespace qv::sessions::detail_receiver_log {

constexpr std::string_view kTarget = "qv::svc::sessions";

void emit(log::Level level, std::string_view message) { log::event(level, kTarget, message); }
void emit(log::Level level, std::string_view message, log::Field a) { log::event(level, kTarget, message, {a}); }
void emit(log::Level level, std::string_view message, log::Field a, log::Field b) {
  log::event(level, kTarget, message, {a, b});
}
void emit(log::Level level, std::string_view message, log::Field a, log::Field b, log::Field c) {
  log::event(level, kTarget, message, {a, b, c});
}
void emit(log::Level level, std::string_view message, log::Field a, log::Field b, log::Field c, log::Field d) {
  log::event(level, kTarget, message, {a, b, c, d});
}

}  // namespace qv::sessions::detail_receiver_log
