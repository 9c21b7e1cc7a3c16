// qv-peer's enrollment verbs: a device of an account shows an add-device
// offer, a new device joins it.
//
//   qv-peer enroll DIR offer [--port N] [--advertise IP]
//   qv-peer enroll DIR join (--qr URL | --code DIGITS [--enroll-id ID])
//                           [--server URL --ca FILE]
//   qv-peer enroll DIR invite --visible-key HEX
//   qv-peer enroll DIR invited
//
// offer prints {"offer":{"url","code","enrollId"}} first and reads
// {"approve":[six words]} lines from standard input (its end cancels the
// offer). join by code listens for offers and retries the code until one
// matches, at most 10 s; with --server it waits (at most 20 s) for the
// account change to register the device. Both print one
// {"event","payload"} line per listener call and end with
// {"ok":{"account_id","device_id","registered"}} (exit 0) or
// {"err":CommandError} (exit 1). Exit 2: a bad command line.
//
// invite and invited run the BLE plane on the simulated medium of the hub
// that QV_BLE_HUB names. invited prints {"ready":true,"visibleKey"} once its
// plane runs and accepts the first invite it is shown (at most 60 s each for
// the invite and its join); invite arms the BLE offer, prints
// {"offer":{"url","enrollId"}}, invites the device whose BLE token is HEX
// once its sightings list it (at most 20 s) and reads {"approve":[six
// words]} lines as offer does.
#pragma once

#include <string>
#include <vector>

namespace qv::peer {

// argv as main has it, argv[1] being "enroll".
int run_enroll_verb(const std::vector<std::string>& argv);

}  // namespace qv::peer
