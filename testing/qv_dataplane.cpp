// qv-dataplane: a LAN data server (or a file description) alone, for tests of
// other programs against it.
//
//   qv-dataplane serve [--bind A] [--port N]
//     prints {"listening":"A:P","tls_cert_fp":"<64 hex>"}, then reads JSON
//     lines on stdin and prints one JSON line per answer and per upload event:
//       {"cmd":"register","session":"<32 hex>","key":"<64 hex>","eph":"<base64url or 64 hex>","owner":"..."}
//       {"cmd":"end","session":"..","keep":false}
//       {"cmd":"committed","session":"..","file":"<32 hex>"}
//       {"cmd":"rebind"}   {"cmd":"stop"}
//   qv-dataplane meta FILE [--block-size N]
//     prints the file's FileDesc JSON.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/transfer/file_meta.h"
#include "core/transports/lan/lan_data_server.h"

namespace {

// Answers come from the stdin loop while upload events come from the server, which can report them
// while that loop is blocked waiting for input. Both write to stdout, so this lock keeps each JSON
// object whole on its own line.
std::mutex dp_out_mutex;

// Flushes after every line through std::endl, so a test reading through a pipe sees an answer at
// once instead of when the buffer fills.
void dp_print(const nlohmann::json& j) {
  std::lock_guard lock(dp_out_mutex);
  std::cout << j.dump() << std::endl;
}

nlohmann::json dp_offsets(const qv::transfer::CommittedOffsets& o) {
  return {{"committed_offset", o.committed_offset},
          {"committed_sealed_offset", o.committed_sealed_offset},
          {"committed_block_index", o.committed_block_index},
          {"block_size", o.block_size}};
}

// Admits every prepare and prints every event.
class DpPrintingSink : public qv::ports::UploadSink {
 public:
  // The event is a variant, so at most one branch fills j. Ids are printed as lowercase hex, which
  // lets a test match them to the session it registered.
  void on_event(const qv::ports::UploadEvent& e) override {
    using namespace qv;
    nlohmann::json j;
    if (auto* p = std::get_if<ports::UploadPrepared>(&e)) {
      j = {{"event", "prepared"}, {"session", crypto::hex_lower(p->session_id)}, {"files", p->files.size()}};
    } else if (auto* g = std::get_if<ports::UploadProgress>(&e)) {
      j = {{"event", "progress"},
           {"session", crypto::hex_lower(g->session_id)},
           {"file", crypto::hex_lower(g->file_id)},
           {"offsets", dp_offsets(g->offsets)},
           {"path", g->partial_path.string()}};
    } else if (auto* c = std::get_if<ports::UploadCompleted>(&e)) {
      j = {{"event", "completed"},
           {"session", crypto::hex_lower(c->session_id)},
           {"file", crypto::hex_lower(c->file_id)},
           {"path", c->partial_path.string()},
           {"name", c->file_name}};
    } else if (auto* f = std::get_if<ports::UploadFailed>(&e)) {
      j = {{"event", "failed"},
           {"session", crypto::hex_lower(f->session_id)},
           {"file", crypto::hex_lower(f->file_id)},
           {"message", f->message}};
    }
    // An event that none of the branches matches would leave j unset and print as null.
    dp_print(j);
  }
  qv::Status admit_prepare(const std::vector<qv::transfer::FileMeta>&) override { return {}; }
};

// Length picks the encoding: 64 characters are read only as hex. That is unambiguous, since 64
// base64url characters decode to 48 bytes, while a 32-byte key takes 43 without padding. An absent
// field arrives as an empty string and ends as nullopt, which the caller reports.
std::optional<qv::crypto::ByteArray<32>> dp_key32(const std::string& text) {
  using namespace qv::crypto;
  if (text.size() == 64) return hex_decode_array<32>(text);
  auto b = base64url_decode(text);
  if (!b || b->size() != 32) return std::nullopt;
  ByteArray<32> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Runs until "stop" or end of input; both leave the loop and reach the same server shutdown. A bad
// command gets an error line and the loop goes on.
int dp_serve(const std::string& bind, std::uint16_t port) {
  using namespace qv;
  auto id = identity::generate_self_signed_cert();
  auto started = lan::start_dataplane_server(bind, port, id.cert_der, id.key_der.clone(), crypto::ByteArray<32>{});
  if (!started) {
    dp_print({{"error", format_qv_error(started.error())}});
    return 1;
  }
  auto server = started->server;
  // Prints the bound address, not the requested one: with port 0 the system picks the port, and
  // this line is how the test learns it.
  dp_print({{"listening", started->bound.to_string()}, {"tls_cert_fp", server->tls_cert_fingerprint()}});
  // One sink serves every registered session; the session id in each event tells them apart.
  auto sink = std::make_shared<DpPrintingSink>();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // With exceptions turned off, malformed text yields a discarded value, which is not an object,
    // so it fails the same check as an array or a number.
    nlohmann::json cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_object()) {
      dp_print({{"error", "not a JSON object"}});
      continue;
    }
    const std::string name = cmd.value("cmd", "");
    // Decoded before the command is known; only the branches that need a session check it, so
    // "rebind" and "stop" work without one.
    auto sid = crypto::hex_decode_array<16>(cmd.value("session", ""));
    if (name == "register") {
      auto key = dp_key32(cmd.value("key", ""));
      auto eph = dp_key32(cmd.value("eph", ""));
      if (!sid || !key || !eph) {
        dp_print({{"cmd", name}, {"error", "session, key and eph are required"}});
        continue;
      }
      server->register_session(*sid, *eph);
      server->set_transfer_key(*sid, *key);
      if (cmd.contains("owner")) server->set_session_owner(*sid, cmd.value("owner", ""));
      server->set_event_sink(*sid, sink);
      // Printed after the key, owner and sink are set, so a test that waits for this answer can
      // start uploading with its events being reported.
      dp_print({{"cmd", name}, {"ok", true}});
    } else if (name == "end") {
      if (!sid) {
        dp_print({{"cmd", name}, {"error", "session is required"}});
        continue;
      }
      if (cmd.value("keep", false)) {
        server->end_session_keeping_partials(*sid);
      } else {
        server->end_session(*sid);
      }
      dp_print({{"cmd", name}, {"ok", true}});
    } else if (name == "committed") {
      auto fid = crypto::hex_decode_array<16>(cmd.value("file", ""));
      if (!sid || !fid) {
        dp_print({{"cmd", name}, {"error", "session and file are required"}});
        continue;
      }
      auto o = server->committed_offsets(*sid, *fid);
      // No offsets for the file is a normal answer, given as null rather than as an error.
      dp_print({{"cmd", name}, {"offsets", o ? dp_offsets(*o) : nlohmann::json(nullptr)}});
    } else if (name == "rebind") {
      server->request_rebind();
      dp_print({{"cmd", name}, {"ok", true}});
    } else if (name == "stop") {
      dp_print({{"cmd", name}, {"ok", true}});
      break;
    } else {
      dp_print({{"cmd", name}, {"error", "unknown command"}});
    }
  }
  server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: qv-dataplane serve [--bind A] [--port N] | meta FILE [--block-size N]\n";
    return 2;
  }
  if (args[0] == "serve") {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    // Flags are read in pairs from index 1. A last flag without a value is ignored: "serve --port"
    // has two arguments, 2 < 2 fails, and port stays 0.
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == "--bind") bind = args[i + 1];
      if (args[i] == "--port") port = static_cast<std::uint16_t>(std::stoul(args[i + 1]));
    }
    return dp_serve(bind, port);
  }
  if (args[0] == "meta" && args.size() >= 2) {
    std::uint32_t block = 0;
    // The flag counts only directly after FILE; elsewhere it is ignored and block stays 0.
    if (args.size() >= 4 && args[2] == "--block-size") block = static_cast<std::uint32_t>(std::stoul(args[3]));
    auto m = qv::transfer::file_meta_of(args[1], block);
    if (!m) {
      std::cout << nlohmann::json({{"error", qv::format_qv_error(m.error())}}).dump() << std::endl;
      return 1;
    }
    std::cout << qv::transfer::file_desc_to_json_text(qv::transfer::file_meta_to_desc(*m)) << std::endl;
    return 0;
  }
  // "meta" without a FILE also ends here. Exit code 2 means bad usage, 1 a failed operation.
  std::cerr << "unknown command\n";
  return 2;
}
