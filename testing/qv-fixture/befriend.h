// The befriend verb of qv-fixture: two data folders of two accounts made
// friends as an accepted request leaves them, with no account server.
#pragma once

namespace qv::testing {

// qv-fixture befriend DIR_A DIR_B [--auto-accept] [--acl-own]: each account
// is pinned in the other's contact store at level friend (--auto-accept sets
// its auto-accept; --acl-own makes each access list name only the folder's
// own device), each device is recorded among the other's friend devices,
// and {"a":ACCOUNT_A,"b":ACCOUNT_B} is printed. The exit code, or -1 when
// argv[1] is not "befriend".
int run_befriend_verb(const char* program, int argc, char** argv);

}  // namespace qv::testing
