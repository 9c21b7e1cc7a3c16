// qv-peer's offer verbs: a device that beats to the account server and
// offers files to its account or a friend, or answers what it is offered.
//
//   qv-peer offer DIR create TO_ACCOUNT FILE... [--device ID] [--wait S]
//   qv-peer offer DIR beat [--answer accept|decline|none] [--wait S] [--download D]
//   (both also take --server URL [--ca FILE] [--beat-ms N])
//
// Both run the heartbeat (every --beat-ms, 20 s by default) and print each
// offer listener call as {"event":NAME,"payload":{...}}. create makes the
// offer and runs until it has ended (delivered, declined, expired,
// cancelled) or S seconds passed (60 by default); its last line is
// {"ok":{"offer_id","status"}} with the last status applied. beat prints its
// receiver's ready line first, runs a receiver into D, answers every offer
// it surfaces as --answer says, and runs for S seconds or until standard
// input closes; its last line is {"ok":null}. Exit 2: a bad command line.
#pragma once

#include <string>
#include <vector>

namespace qv::peer {

// argv as main has it, argv[1] being "offer".
int run_offer_verb(const std::vector<std::string>& argv);

}  // namespace qv::peer
