// One side of the end-to-end bench, in a process of its own so that its peak
// resident memory and its CPU time are its own (bench/e2e_bench.cpp starts two
// of them, on loopback or in two network namespaces).
//
// The core's road, between two data folders of one account:
//   qv_e2e_side provision DIR NAME / join DIR_FROM DIR_TO NAME
//       the two data folders (the test programs' provisioning, unchanged).
//   qv_e2e_side road-receive DATA_DIR DOWNLOAD BIND_IP
//       opens the core session of DATA_DIR and starts its receiver (account
//       variant) on BIND_IP with DOWNLOAD as its download folder; prints
//       "READY <control port> <data port>", receives until standard input
//       closes, then prints "RESULT files=<verified> failed=<n> cpu=<s> rss=<MiB>".
//   qv_e2e_side road-send DATA_DIR CONTROL_IP CONTROL_PORT DATA_PORT LIST
//       opens the core session of DATA_DIR, describes every file named in
//       LIST (one path a line), and per 4,096 files (the most one session
//       holds) opens a send session to the control address and runs the
//       transfer; prints "RESULT secs=<transfer> open=<opening> sessions=<n>
//       bytes=<n> cpu=<s> rss=<MiB>" (the CPU of the opening and the transfer
//       alone; the process's own peak resident memory).
//
// The session functions alone, against a scripted control line (what the
// road adds shows against it):
//   qv_e2e_side session-receive BIND_IP SCRATCH DOWNLOAD SESSIONS
//       the project's LAN data server with a ReceiveSink, and a scripted
//       control line; prints "READY <control port> <data port>", serves
//       SESSIONS send sessions one after another and prints "RESULT files=<n> failed=<n> cpu=<s>
//       rss=<MiB>".
//   qv_e2e_side session-send CONTROL_IP CONTROL_PORT DATA_PORT DATA_DIR LIST
//       describes the files, runs the handshake, new_sender_session and
//       start_transfer_blocking per 4,096 files and prints the same RESULT
//       as road-send.
//   Both ends derive the account and the two devices from fixed seeds, so
//   two processes agree on them without talking first.
//
// The bare TLS references (bench/bare_tls_reference.cpp), each sink timing
// the bytes after its first read, from that read to its last byte, and
// printing "READY <port>" once it listens and at its end "RESULT bytes=<n>
// timed=<n> secs=<s>":
//   qv_e2e_side tls-sink BIND_IP / tls-source IP PORT BYTES
//       the project's LanTlsStream with the data plane's TLS settings, 4 MiB
//       application buffers on both ends; the source writes the length and
//       BYTES, the sink reads them, answers one byte and adds
//       "cipher=<suite> version=<protocol> cpu=<s>" to its RESULT; the
//       source prints "RESULT cpu=<s>" (each end's CPU for the stream, its
//       handshake included, the certificate's making not).
//   qv_e2e_side tcp-sink BIND_IP / tcp-source IP PORT BYTES
//       the same over plain TCP: no TLS, the same buffers.
//   qv_e2e_side openssl-sink BIND_IP DIR SUITE / openssl-source IP PORT SUITE BYTES
//       openssl s_server and s_client (TLS 1.3, SUITE) moving BYTES from the
//       client's standard input to the server's standard output; the sink
//       keeps the server's certificate and key in DIR while it starts.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "bench/e2e_side_streams.h"
#include "bench/side_process.h"

#include "core/identity/state/self_signed_tls.h"
#include "core/platform/posix/posix_file_access.h"
#include "core/platform/runtime/runtime_test_support.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/receiver/receive_sink.h"
#include "core/services/sessions/sender/handshake_test_peer_internal.h"
#include "core/services/sessions/sender/send_start.h"
#include "core/session/core_session.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/prepare_limits.h"
#include "core/transports/lan/lan_data_server.h"
#include "core/transports/lan/lan_tls_stream.h"
#include "core/transports/lan/localsend/lan_data_path.h"
#include "core/transports/lan/tls_identity.h"
#include "testing/device_provision.h"
#include "testing/fake_host_key_store.h"
#include "testing/null_receive_listener.h"
#include "testing/qv-peer/peer_road.h"

namespace qv::bench_e2e_side {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using sessions::handshake_test::TestAccount;
using sessions::handshake_test::TestDevice;

// This process's own peak resident memory in MiB, from the kernel's record
// of its address space since exec: the rusage a parent reads counts the
// spawning process's peak too, when that was higher.
double own_peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

crypto::Ed25519KeyPair seeded_key(std::uint8_t b) {
  crypto::ByteArray<32> seed;
  seed.fill(b);
  return crypto::ed25519_keypair_from_secret(seed);
}

struct Devices {
  TestAccount account;
  TestDevice sender;
  TestDevice receiver;
};

TestDevice enrol_seeded(const TestAccount& account, std::uint8_t seed, std::string name) {
  TestDevice d;
  d.key = seeded_key(seed);
  identity::CertBody body;
  body.aid = account.key.public_key;
  body.did = d.key.public_key;
  body.name = std::move(name);
  body.type = "desktop";
  body.enrolled = 1'700'000'000'000;
  d.cert = identity::sign_device_cert(body, account.key.seed.key());
  return d;
}

Devices seeded_devices() {
  Devices d;
  d.account.key = seeded_key(0x11);
  d.sender = enrol_seeded(d.account, 0x22, "bench sender");
  d.receiver = enrol_seeded(d.account, 0x33, "bench receiver");
  return d;
}

class QuietSendListener final : public sessions::SendListener {
 public:
  void on_progress(sessions::TransferProgress) override {}
  void on_path_dropped(std::string, std::string) override {}
  void on_send_note(std::string) override {}
  void on_path_restored(std::string, std::string, std::uint64_t) override {}
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string) override {}
  void on_session_failed(std::string, QvError e) override { std::cerr << "send failed: " << e.text << "\n"; }
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_send_note_pair(std::string, std::string) override {}
  void on_transfer_cancelled(std::string, bool) override {}
};

// The ReceiveSink first (it moves a verified file into the download folder),
// then what the scripted control line answers "file-verified" from.
class VerifiedFiles final : public ports::UploadSink {
 public:
  explicit VerifiedFiles(std::shared_ptr<ports::UploadSink> inner) : inner_(std::move(inner)) {}
  void on_event(const ports::UploadEvent& e) override {
    inner_->on_event(e);
    std::lock_guard l(mu_);
    if (auto* c = std::get_if<ports::UploadCompleted>(&e)) done_.insert(crypto::hex_lower(c->file_id));
    if (std::holds_alternative<ports::UploadFailed>(e)) ++failed_;
  }
  Status admit_prepare(const std::vector<transfer::FileMeta>& files) override { return inner_->admit_prepare(files); }
  bool done(const std::string& fid) {
    std::lock_guard l(mu_);
    return done_.contains(fid);
  }
  std::pair<std::size_t, int> counts() {
    std::lock_guard l(mu_);
    return {done_.size(), failed_};
  }

 private:
  std::shared_ptr<ports::UploadSink> inner_;
  std::mutex mu_;
  std::set<std::string> done_;
  int failed_ = 0;
};

int run_receive(const std::string& bind_ip, const std::filesystem::path& scratch, const std::filesystem::path& download,
                int sessions_to_serve) {
  Devices dev = seeded_devices();
  TestDevice& me = dev.receiver;
  auto tls = identity::generate_self_signed_cert();
  lan::DataServerOptions o;
  o.temp_root = scratch;
  auto started = lan::start_dataplane_server(bind_ip, 0, tls.cert_der, tls.key_der.clone(), crypto::ByteArray<32>{}, o);
  if (!started) {
    std::cerr << "data server: " << started.error().text << "\n";
    return 2;
  }
  auto server = started->server;
  me.tls_fp_hex = server->tls_cert_fingerprint();
  auto runtime = runtime_test::make_runtime();
  tcp::acceptor acceptor(runtime->executor(), {asio::ip::make_address(bind_ip), 0});

  std::vector<session::TransferHistoryRecord> rows;
  std::mutex rows_mu;
  std::vector<std::shared_ptr<VerifiedFiles>> sinks;
  std::printf("READY %u %u\n", acceptor.local_endpoint().port(), started->bound.port);
  std::fflush(stdout);
  const double cpu0 = cpu_seconds();
  for (int served = 0; served < sessions_to_serve; ++served) {
    std::shared_ptr<VerifiedFiles> sink;
    transfer::SessionIdBytes sid{};
    sessions::handshake_test::ReceiverScript script;
    script.on_session_key = [&](const sessions::SessionId& id, const crypto::X25519PublicKey& eph,
                                const crypto::SecretBytes& key) {
      sid = id;
      server->register_session(id, eph);
      server->set_transfer_key(id, key.key());
      auto record = std::make_shared<sessions::ReceiveSessionRecord>(download, id,
                                                                     std::make_shared<qv::testing::NullReceiveListener>());
      auto history = std::make_shared<sessions::ReceiveHistory>(
          record->session_id_text, sessions::ReceiveHistoryPeer{dev.sender.device_id(), {}, "bench sender"},
          sessions::HistoryPathClass::LanDirect, [&](session::TransferHistoryRecord r) -> Status {
            std::lock_guard l(rows_mu);
            rows.push_back(std::move(r));
            return {};
          });
      sink = std::make_shared<VerifiedFiles>(std::make_shared<sessions::ReceiveSink>(record, history, nullptr));
      server->set_event_sink(id, sink);
    };
    script.serve = [&](const wires::ControlMessage& m) {
      std::vector<wires::ControlMessage> out;
      if (const auto* q = std::get_if<wires::ProgressQuery>(&m)) {
        auto fid = sessions::decode_hex_id16(q->file_id).value();
        auto co = server->committed_offsets(sid, fid).value_or(transfer::CommittedOffsets{});
        out.push_back(wires::Progress{q->session_id, q->file_id, co.committed_offset, co.committed_sealed_offset,
                                      co.committed_block_index});
        if (sink && sink->done(q->file_id)) out.push_back(wires::FileVerified{q->session_id, q->file_id});
      }
      return out;
    };
    auto view = std::make_shared<sessions::handshake_test::ReceiverView>();
    std::promise<void> ended;
    auto ended_f = ended.get_future();
    asio::co_spawn(acceptor.get_executor(),
                   sessions::handshake_test::run_receiver(acceptor, me, dev.sender.key.public_key, std::move(script),
                                                          view),
                   [&](std::exception_ptr) { ended.set_value(); });
    ended_f.wait();
    if (sink) sinks.push_back(sink);
    server->end_session(sid);
  }
  const double cpu = cpu_seconds() - cpu0;
  std::size_t files = 0;
  int failed = 0;
  for (auto& s : sinks) {
    auto [f, bad] = s->counts();
    files += f;
    failed += bad;
  }
  server->stop();
  std::printf("RESULT files=%zu failed=%d cpu=%.3f rss=%.1f\n", files, failed, cpu, own_peak_rss_mib());
  return failed == 0 ? 0 : 1;
}

class LanConnector final : public sessions::DataConnector {
 public:
  Result<std::shared_ptr<ports::DataPath>> connect(std::string fp, std::string url) override {
    return std::shared_ptr<ports::DataPath>(lan::new_lan_data_path(std::move(fp), std::move(url)));
  }
};

// The paths LIST names, one a line.
std::vector<std::filesystem::path> paths_in(const std::filesystem::path& list) {
  std::vector<std::filesystem::path> paths;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.emplace_back(line);
  }
  return paths;
}

// What a sending side measured, summed over its sessions.
struct SendTotals {
  double secs = 0;  // the transfers, each from its start to its last verification
  double open = 0;  // opening the sessions (dial, handshake, path pick where there is one)
  std::size_t sessions = 0;
  std::uint64_t bytes = 0;
  // The core road's alone: opening the core session, describing the files,
  // closing the core session after the last send.
  double core = 0, describe = 0, close = 0;

  // busiest: ThreadCpuWatch::busiest() of the run, or empty.
  std::string busiest;

  void print(double cpu) const {
    std::printf("RESULT secs=%.4f open=%.4f sessions=%zu bytes=%llu cpu=%.3f rss=%.1f core=%.4f describe=%.4f "
                "close=%.4f busiest=%s\n",
                secs, open, sessions, static_cast<unsigned long long>(bytes), cpu, own_peak_rss_mib(), core, describe,
                close, busiest.empty() ? "none:0" : busiest.c_str());
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run_session_send(const std::string& ip, std::uint16_t control_port, std::uint16_t data_port,
                     const std::filesystem::path& data_dir, const std::filesystem::path& list) {
  const Devices dev = seeded_devices();
  auto manifest = sessions::describe_send_files(paths_in(list));
  if (!manifest) {
    std::cerr << "describe: " << manifest.error().text << "\n";
    return 2;
  }
  SendTotals totals;
  for (const auto& f : *manifest) totals.bytes += f.meta.size;
  auto host = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped(host);
  auto core_session = session::open_core_session(data_dir, {});
  if (!core_session) {
    std::cerr << "core session: " << core_session.error().text << "\n";
    return 2;
  }
  auto runtime = runtime_test::make_runtime();
  sessions::GuidanceRegistry guidance;
  sessions::SendCore core;
  core.runtime = runtime;
  core.transports = (*core_session)->transport_provider();
  core.observer = std::make_shared<sessions::CoreTransferObserver>(core.transports);
  core.files = std::make_shared<platform::PosixFileAccess>();
  core.guidance = &guidance;
  core.record_history = [&](const session::SendHistoryArgs& a) { session::record_send_history(**core_session, a); };

  // One send session holds at most 4,096 files: a longer list goes as
  // several sessions one after another, each with its own handshake.
  const auto addr = asio::ip::make_address(ip);
  const double cpu0 = cpu_seconds();
  for (std::size_t at = 0; at < manifest->size(); at += transfer::kMaxPrepareFiles) {
    const std::size_t end = std::min(manifest->size(), at + transfer::kMaxPrepareFiles);
    const auto opening = std::chrono::steady_clock::now();
    auto req = sessions::handshake_test::request_from(dev.sender, dev.account, {addr, control_port}, {addr, data_port},
                                                      std::make_shared<sessions::handshake_test::TestLanDialer>(),
                                                      std::make_shared<LanConnector>());
    auto outcome = runtime->block_on(sessions::sender_handshake(std::move(req)));
    if (!outcome) {
      std::cerr << "handshake: " << outcome.error().text << "\n";
      return 2;
    }
    sessions::SendSessionHandle handle = sessions::new_sender_session(
        core, std::move(*outcome), std::make_shared<QuietSendListener>(), ports::SocketEndpoint(addr, data_port));
    totals.open += seconds_since(opening);
    sessions::StartRequest start;
    start.core = &core;
    start.handle = &handle;
    start.manifest.assign(manifest->begin() + static_cast<std::ptrdiff_t>(at),
                          manifest->begin() + static_cast<std::ptrdiff_t>(end));
    const auto started = std::chrono::steady_clock::now();
    auto sent = sessions::start_transfer_blocking(std::move(start));
    totals.secs += seconds_since(started);
    ++totals.sessions;
    handle = sessions::SendSessionHandle();
    if (!sent) {
      std::cerr << "send: " << sent.error().text << "\n";
      return 1;
    }
  }
  totals.print(cpu_seconds() - cpu0);
  return 0;
}

// The core's road: the receiver of a data folder's core session, counting
// what its listener reports (the lines qv-peer would print, not written).
int run_road_receive(const std::filesystem::path& data_dir, const std::filesystem::path& download,
                     const std::string& bind_ip) {
  ThreadCpuWatch watch;
  std::atomic<std::size_t> verified{0};
  std::atomic<int> failed{0};
  auto lines = std::make_shared<peer::LineWriter>([&](const std::string& line) {
    if (line.find(R"("event":"incoming_file_completed")") != std::string::npos) ++verified;
    if (line.find(R"("event":"incoming_session_failed")") != std::string::npos) ++failed;
  });
  peer::ReceiveArgs args;
  args.data_dir = data_dir;
  args.download_dir = download;
  args.bind_ip = bind_ip;
  args.data_port = 0;
  args.control_port = 0;
  auto receiver = peer::PeerReceiver::start(args, lines, /*visible=*/false);
  if (!receiver) {
    std::cerr << "receiver: " << format_qv_error(receiver.error()) << "\n";
    return 2;
  }
  std::printf("READY %u %u\n", (*receiver)->control_port(), (*receiver)->data_port());
  std::fflush(stdout);
  const double cpu0 = cpu_seconds();
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  const double cpu = cpu_seconds() - cpu0;
  receiver->reset();
  std::printf("RESULT files=%zu failed=%d cpu=%.3f rss=%.1f busiest=%s\n", verified.load(), failed.load(), cpu,
              own_peak_rss_mib(), watch.busiest().c_str());
  return failed == 0 ? 0 : 1;
}

// The core's road on the sending side, as qv-peer send --addr runs it, one
// session per 4,096 files.
int run_road_send(const std::filesystem::path& data_dir, const std::string& ip, std::uint16_t control_port,
                  std::uint16_t data_port, const std::filesystem::path& list) {
  ThreadCpuWatch watch;
  const auto t0 = std::chrono::steady_clock::now();
  auto core = peer::open_peer_core(data_dir);
  if (!core) {
    std::cerr << "core session: " << format_qv_error(core.error()) << "\n";
    return 2;
  }
  SendTotals totals;
  totals.core = seconds_since(t0);
  const auto described = std::chrono::steady_clock::now();
  auto manifest = peer::describe_files(**core, paths_in(list));
  if (!manifest) {
    std::cerr << "describe: " << format_qv_error(manifest.error()) << "\n";
    return 2;
  }
  totals.describe = seconds_since(described);
  sessions::LanSendTarget target;
  target.control_addr = ports::SocketEndpoint(asio::ip::make_address(ip), control_port);
  target.data_port = data_port;
  auto quiet = std::make_shared<peer::LineWriter>([](const std::string&) {});
  const double cpu0 = cpu_seconds();
  for (std::size_t at = 0; at < manifest->size(); at += transfer::kMaxPrepareFiles) {
    const std::size_t end = std::min(manifest->size(), at + transfer::kMaxPrepareFiles);
    std::vector<sessions::SendFile> part(manifest->begin() + static_cast<std::ptrdiff_t>(at),
                                         manifest->begin() + static_cast<std::ptrdiff_t>(end));
    auto sent = peer::send_described(**core, target, std::move(part), std::make_shared<peer::JsonSendListener>(quiet));
    if (!sent) {
      std::cerr << "send: " << format_qv_error(sent.error()) << "\n";
      return 1;
    }
    totals.secs += sent->secs;
    totals.open += sent->open_secs;
    totals.bytes += sent->bytes;
    ++totals.sessions;
  }
  const double cpu = cpu_seconds() - cpu0;
  const auto closing = std::chrono::steady_clock::now();
  core->reset();
  totals.close = seconds_since(closing);
  totals.busiest = watch.busiest();
  totals.print(cpu);
  return 0;
}

}  // namespace qv::bench_e2e_side

int main(int argc, char** argv) {
  using namespace qv::bench_e2e_side;
  if (const int made = qv::testing::run_provision_verb("qv_e2e_side", argc, argv); made >= 0) return made;
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto port = [](const std::string& text) { return static_cast<std::uint16_t>(std::stoul(text)); };
  if (a.size() == 4 && a[0] == "road-receive") return run_road_receive(a[1], a[2], a[3]);
  if (a.size() == 6 && a[0] == "road-send") return run_road_send(a[1], a[2], port(a[3]), port(a[4]), a[5]);
  if (a.size() == 5 && a[0] == "session-receive") return run_receive(a[1], a[2], a[3], std::stoi(a[4]));
  if (a.size() == 6 && a[0] == "session-send") return run_session_send(a[1], port(a[2]), port(a[3]), a[4], a[5]);
  if (a.size() == 2 && a[0] == "tls-sink") return run_tls_sink(a[1]);
  if (a.size() == 4 && a[0] == "tls-source") return run_tls_source(a[1], port(a[2]), std::stoull(a[3]));
  if (a.size() == 2 && a[0] == "tcp-sink") return run_tcp_sink(a[1]);
  if (a.size() == 4 && a[0] == "tcp-source") return run_tcp_source(a[1], port(a[2]), std::stoull(a[3]));
  if (a.size() == 4 && a[0] == "openssl-sink") return run_openssl_sink(a[1], a[2], a[3]);
  if (a.size() == 5 && a[0] == "openssl-source") return run_openssl_source(a[1], port(a[2]), a[3], std::stoull(a[4]));
  std::fprintf(stderr, "usage: see the head of bench/e2e_side.cpp\n");
  return 64;
}
