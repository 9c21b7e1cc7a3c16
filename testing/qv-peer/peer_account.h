// qv-peer's account verbs: one account operation of the core against the
// account server, on the data folder DIR (made when missing).
//
//   qv-peer account DIR VERB [ARG...] [--server URL] [--ca FILE]
//
// VERB: create NAME, state, register, roster, revoke DEVICE_ID, handle-otp
// EMAIL, verify-handle EMAIL CODE, discard, wipe, delete-otp EMAIL, delete
// CODE, reveal, confirm, recovery-status, recovery-otp HANDLE, recover
// HANDLE CODE PHRASE, reset-code HANDLE, reset HANDLE CODE NAME TYPE. --server sets the signalling URL for the run; --ca makes the pooled
// clients trust that certificate (the test server's). The last line is
// {"ok":RESULT} (exit 0) or {"err":CommandError} (exit 1); a roster listener
// call prints before it as {"event":NAME,...}. Exit 2: a bad command line.
#pragma once

#include <string>
#include <vector>

namespace qv::peer {

// argv as main has it, argv[1] being "account".
int run_account_verb(const std::vector<std::string>& argv);

}  // namespace qv::peer
