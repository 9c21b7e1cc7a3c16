// CommandError: the error record every front-end command returns, and the two
// ways it is written as JSON ({"code":..,"message":..,"errorCode":..}).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/error.h"

namespace qv {

class JsonObjectWriter;

struct CommandError {
  std::string code;                      // the QvError kind's name, "InvalidArgument"
  std::string message;                   // shown to the user
  std::optional<std::string> errorCode;  // "E-XXXX"; JSON null when absent

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// Builds the record: `code` is the kind's name, `errorCode` the error's code (none
// for a code of 0), `message` the fixed text of NoAccount, AccountExists and
// Cancelled, the display form of UnknownDevice, NoRadioAvailable,
// BluetoothAdvertiserStuck and TransferVerificationFailed, and the carried text
// alone for every other kind. A trailing server-code suffix is cut off the
// message (the code shows in `errorCode` instead); any other suffix stays.
// Never fails.
CommandError command_error_from_qv_error(QvError e);

// The record as a JSON object with exactly the members code, message and
// errorCode. Ill-formed UTF-8 in the texts is replaced by U+FFFD, so dumping the
// value cannot throw. Never fails.
nlohmann::json serialize_command_error(CommandError e);

// The record as compact JSON text {"code":..,"message":..,"errorCode":..}, in
// this order (the rejection value of a front-end call). Never fails.
std::string command_error_object_json(const CommandError& e);

// Writes `"name":{"code":..,"message":..,"errorCode":..}` as the next member of
// the object `w` is writing (after a comma unless it is the first member). Fails
// only as the writer fails, with the writer's error.
Status write_command_error_json(JsonObjectWriter& w, std::string_view name, const CommandError& e);

}  // namespace qv
