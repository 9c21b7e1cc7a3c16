// Data folders for test devices made with the product's own installers: a
// new account in one folder, and a second device of that account in another
// (both rosters then list both), and the folders opened as a core would.
// The qv-fixture and qv-peer programs share it. Blocks on the disk; call from a plain thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/domain/error.h"
#include "core/identity/keystore/device_keystore.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/state/identity_context.h"
#include "core/identity/state/identity_slot.h"
#include "core/platform/clocks.h"

namespace qv::testing {

// One data folder opened as a core would open its identity.
struct ProvisionedDevice {
  std::shared_ptr<identity::DeviceKeystore> keystore;
  identity::IdentitySlot slot;
  identity::RosterSlot roster;

  identity::IdentityContext ctx() { return identity::IdentityContext{*keystore, slot, system_clock()}; }
};
// `dir` (created when missing, mode 0700) with its identity restored.
Result<std::unique_ptr<ProvisionedDevice>> open_device(const std::filesystem::path& dir);

// A new account with one device named `name` in the data folder `dir`
// (created when missing, mode 0700).
Status provision_data_folder(const std::filesystem::path& dir, const std::string& name);

// A second device named `name` of the account of `from`, in `to`.
Status join_data_folder(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& name);

// The `provision` and `join` verbs of a test program's command line
// (argv[1] is the verb): the exit code, or -1 when the verb is neither. A
// failure prints one line "PROGRAM: what: error" on standard error.
int run_provision_verb(const char* program, int argc, char** argv);

}  // namespace qv::testing
