// Log lines of the receiver's coroutines under qv::svc::sessions. GCC 12
// cannot keep an initializer list's array in a coroutine frame, so coroutine
// bodies pass each field as an argument and the list is built here.
#pragma once

#include <string_view>

#include "core/obs/log.h"

namespace qv::sessions::detail_receiver_log {

void emit(log::Level level, std::string_view message);
void emit(log::Level level, std::string_view message, log::Field a);
void emit(log::Level level, std::string_view message, log::Field a, log::Field b);
void emit(log::Level level, std::string_view message, log::Field a, log::Field b, log::Field c);
void emit(log::Level level, std::string_view message, log::Field a, log::Field b, log::Field c, log::Field d);

}  // namespace qv::sessions::detail_receiver_log
