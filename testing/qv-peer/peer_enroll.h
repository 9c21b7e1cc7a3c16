// qv-peer's enrollment verbs: a device of an account shows an add-device
// offer, a new device joins it.
//
//   qv-peer enroll DIR offer [--port N] [--advertise IP]
//   qv-peer enroll DIR join (--qr URL | --code DIGITS [--enroll-id ID])
//                           [--server URL --ca FILE]
//
// offer prints {"offer":{"url","code","enrollId"}} first and reads
// {"approve":[six words]} lines from standard input (its end cancels the
// offer). join by code listens for offers and retries the code until one
// matches, at most 10 s; with --server it waits (at most 20 s) for the
// account change to register the device. Both print one
// {"event","payload"} line per listener call and end with
// {"ok":{"account_id","device_id","registered"}} (exit 0) or
// {"err":CommandError} (exit 1). Exit 2: a bad command line.
#pragma once

#include <string>
#include <vector>

namespace qv::peer {

// argv as main has it, argv[1] being "enroll".
int run_enroll_verb(const std::vector<std::string>& argv);

}  // namespace qv::peer
