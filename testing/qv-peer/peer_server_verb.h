// What qv-peer's verbs against the account server share: the command line
// `qv-peer GROUP DIR VERB [ARG...] [--server URL] [--ca FILE]`, the data
// folder's core, and the last line {"ok":RESULT} (exit 0) or
// {"err":CommandError} (exit 1).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "testing/qv-peer/peer_lines.h"

namespace qv::session {
class CoreSession;
}

namespace qv::peer {

struct ServerVerbArgs {
  std::filesystem::path dir;
  std::string verb;
  std::vector<std::string> operands;
  std::optional<std::string> server;
  std::optional<std::filesystem::path> ca;
};

// argv as main has it (argv[1] the group); none without DIR and VERB.
std::optional<ServerVerbArgs> read_server_verb_args(const std::vector<std::string>& argv);

// Opens the core of `a.dir` (made when missing, mode 0700) with the server
// and CA set, runs `prepare` then `run`, and prints the answer line. Waits
// for threads the run left holding the core (a revocation's wipe).
int run_server_verb(const ServerVerbArgs& a, const std::shared_ptr<LineWriter>& lines,
                    const std::function<void(session::CoreSession&)>& prepare,
                    const std::function<Result<std::string>(session::CoreSession&)>& run);

}  // namespace qv::peer
