// qv-peer's friends verbs: one friends operation of the core against the
// account server, on the data folder DIR (made when missing).
//
//   qv-peer friends DIR VERB [ARG...] [--server URL] [--ca FILE]
//
// VERB: claim NAME, resolve NAME, refresh, snapshot, unfriend ID, block ID,
// unblock ID, label ID [NICK [PRESET]], auto-accept ID on|off, acl ID [IDS...]
// (sets the list when ids are given; prints the list the server holds),
// devices ID, requests. Friend rows print as
// [{"account_id","handle","online","auto_accept"},…]. The last line is
// {"ok":RESULT} (exit 0) or {"err":CommandError} (exit 1). Exit 2: a bad
// command line.
#pragma once

#include <string>
#include <vector>

namespace qv::peer {

// argv as main has it, argv[1] being "friends".
int run_friends_verb(const std::vector<std::string>& argv);

}  // namespace qv::peer
