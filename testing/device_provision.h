// Data folders for test devices made with the product's own installers: a
// new account in one folder, and a second device of that account in another
// (both rosters then list both). The qv-fixture and qv-peer programs share
// it. Blocks on the disk; call from a plain thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/domain/error.h"

namespace qv::testing {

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
