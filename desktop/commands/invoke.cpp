/*
 * Turns each way of answering a call into JSON text and passes it through one delivery step, where
 * an atomic flag lets the first answer alone reach the reply.
 */
#include "desktop/commands/invoke.h"

#include <fmt/format.h>

#include "core/domain/command_error.h"
#include "core/domain/json_object_writer.h"
#include "core/obs/log.h"
#include "desktop/commands/desktop_names.h"

namespace qv::desktop {

Resolver::Resolver(std::string command, Reply reply) : command_(std::move(command)), reply_(std::move(reply)) {}

Resolver::~Resolver() = default;

bool Resolver::deliver(bool ok, std::string json) {
  // The exchange sets the flag and reads its old value in one step, so of two racing threads just
  // one goes on to the reply.
  if (answered_.exchange(true, std::memory_order_acq_rel)) {
    log::warn(names::kCommandsTarget, fmt::format("second answer to command {} dropped", command_));
    return false;
  }
  reply_(ok, std::move(json));
  return true;
}

bool Resolver::resolve(std::string json) { return deliver(true, std::move(json)); }
bool Resolver::reject(std::string json) { return deliver(false, std::move(json)); }

bool Resolver::reject_text(std::string_view text) {
  std::string json;
  append_json_string(json, text);
  return deliver(false, std::move(json));
}

bool Resolver::reject_error(const CommandError& error) { return deliver(false, command_error_object_json(error)); }

}  // namespace qv::desktop
