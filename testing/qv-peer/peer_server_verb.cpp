/*
 * Parses a verb's command line, then runs the verb on a core opened over its data folder and turns
 * the outcome into one JSON line and an exit code. A core that fails to open is reported the same
 * way as a verb that fails, and then neither callback runs.
 */
#include "testing/qv-peer/peer_server_verb.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/domain/command_error.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/core_session.h"
#include "testing/qv-peer/peer_road.h"

namespace qv::peer {

std::optional<ServerVerbArgs> read_server_verb_args(const std::vector<std::string>& argv) {
  if (argv.size() < 4) return std::nullopt;
  ServerVerbArgs a{argv[2], argv[3], {}, {}, {}};
  for (std::size_t i = 4; i < argv.size(); ++i) {
    // An option needs a value after it, else it is an operand: `x --server U --ca` gives server U
    // and operands x and --ca. A repeated option keeps its last value.
    if (argv[i] == "--server" && i + 1 < argv.size()) {
      a.server = argv[++i];
    } else if (argv[i] == "--ca" && i + 1 < argv.size()) {
      a.ca = argv[++i];
    } else {
      a.operands.push_back(argv[i]);
    }
  }
  return a;
}

int run_server_verb(const ServerVerbArgs& a, const std::shared_ptr<LineWriter>& lines,
                    const std::function<void(session::CoreSession&)>& prepare,
                    const std::function<Result<std::string>(session::CoreSession&)>& run) {
  const auto answer = [&](const Result<std::string>& r) {
    if (r) {
      // The result goes in unquoted, so `run` must return valid JSON text.
      lines->write("{\"ok\":" + *r + "}");
      return 0;
    }
    lines->write("{\"err\":" + command_error_object_json(command_error_from_qv_error(r.error())) + "}");
    return 1;
  };
  std::error_code ec;
  std::filesystem::create_directories(a.dir, ec);
  ::chmod(a.dir.c_str(), 0700);
  if (a.ca) platform::set_http_extra_ca_file(*a.ca);
  auto core = open_peer_core(a.dir);
  if (!core) return answer(std::unexpected(core.error()));
  if (a.server) (*core)->signal_url_slot().with([&](auto& u) { u = *a.server; });
  if (prepare) prepare(**core);
  // The answer is written before the wait, which lasts about 10 s at most (1000 × 10 ms) and ends
  // once this function holds the only reference.
  const int code = answer(run(**core));
  // A revocation wipes on a thread of its own: it ends before the process does.
  for (int i = 0; i < 1000 && core->use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return code;
}

}  // namespace qv::peer
