// The bare stream references of the end-to-end bench's side process.
#include "bench/e2e_side_streams.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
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
#include "core/identity/files/read_whole_file.h"

namespace qv::bench_e2e_side {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The data plane's TLS settings on both ends (versions, no tickets, no cache,
// the library's default cipher suites): the reference negotiates what the
// data plane does and differs from it in nothing but what runs over it.
void like_the_data_plane(SSL_CTX* c) {
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
}

// What a sink saw: the bytes after its first read, from that read to the
// last byte, so neither the start of a process nor the handshake is in it.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

namespace {

// Each thread of this process now: its id, name and CPU seconds (user and
// system). The name may hold blanks and parentheses, so a stat's fields are
// counted from its last ')'; utime and stime are the 12th and 13th after it.
struct ThreadCpu {
  std::string name;
  double secs = 0;
};

// A thread by its id and its start time (in clock ticks since boot): an id
// the kernel hands to a later thread is another thread.
using ThreadKey = std::pair<long, unsigned long long>;

std::map<ThreadKey, ThreadCpu> threads_cpu_now() {
  namespace fs = std::filesystem;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<ThreadKey, ThreadCpu> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    const auto bytes = identity::read_whole_file(task.path() / "stat");
    if (!bytes) continue;
    const std::string stat(bytes->begin(), bytes->end());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    // The fields after the name start at the third: utime and stime are the
    // 14th and 15th, the start time the 22nd.
    double ticks = 0;
    unsigned long long start = 0;
    int i = 3;
    for (; i <= 22 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
      if (i == 22) start = std::stoull(field);
    }
    if (i <= 22) continue;
    out[{std::atol(task.path().filename().c_str()), start}] = {stat.substr(open + 1, close - open - 1), ticks / tick};
  }
  return out;
}

}  // namespace

struct ThreadCpuWatch::State {
  std::mutex mu;
  std::map<ThreadKey, ThreadCpu> seen;  // the last look at every thread seen
  std::condition_variable wake;
  bool stop = false;
  std::thread looker;

  void look() {
    auto now = threads_cpu_now();
    std::lock_guard l(mu);
    for (auto& [key, t] : now) seen[key] = std::move(t);
  }
};

ThreadCpuWatch::ThreadCpuWatch() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->looker = std::thread([s] {
    std::unique_lock l(s->mu);
    while (!s->stop) {
      l.unlock();
      s->look();
      l.lock();
      s->wake.wait_for(l, std::chrono::milliseconds(100), [s] { return s->stop; });
    }
  });
}

ThreadCpuWatch::~ThreadCpuWatch() {
  {
    std::lock_guard l(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->looker.join();
}

std::string ThreadCpuWatch::busiest() {
  state_->look();
  std::lock_guard l(state_->mu);
  const ThreadCpu* top = nullptr;
  for (const auto& [key, t] : state_->seen) {
    if (top == nullptr || t.secs > top->secs) top = &t;
  }
  if (top == nullptr) return "none:0";
  std::string name = top->name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return fmt::format("{}:{:.2f}", name, top->secs);
}

struct SinkClock {
  std::uint64_t got = 0;
  std::uint64_t timed = 0;
  std::chrono::steady_clock::time_point first, last;
  void add(std::size_t n) {
    last = std::chrono::steady_clock::now();
    if (got == 0) first = last;
    else timed += n;
    got += n;
  }
  void print(const std::string& more) const {
    std::printf("RESULT bytes=%llu timed=%llu secs=%.4f%s\n", static_cast<unsigned long long>(got),
                static_cast<unsigned long long>(timed), std::chrono::duration<double>(last - first).count(),
                more.c_str());
  }
};

// The application's buffers on both ends: one 4 MiB block and its frame.
constexpr std::size_t kBigBuffer = transfer::kDefaultBlockSize + transfer::kFrameOverhead;

// Runs `body` on this thread to its end.
void run_on_this_thread(asio::io_context& io, asio::awaitable<void> body) {
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// The sink's half: the length, then that many bytes; one byte back. True
// when all came.
asio::awaitable<void> sink_stream(lan::LanTlsStream& s, SinkClock& clock, std::uint64_t& expect, bool& ok) {
  if (co_await s.handshake(lan::LanTlsStream::Role::Server)) co_return;
  auto* len = reinterpret_cast<std::uint8_t*>(&expect);
  for (std::size_t at = 0; at < sizeof expect;) {
    auto [ec, n] = co_await s.read_some({len + at, sizeof expect - at});
    if (ec) co_return;
    at += n;
  }
  std::vector<std::uint8_t> buf(kBigBuffer);
  while (clock.got < expect) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), expect - clock.got));
    auto [ec, n] = co_await s.read_some({buf.data(), want});
    if (ec) co_return;
    clock.add(n);
  }
  const std::uint8_t one = 1;
  ok = !co_await s.write_all({&one, 1});
}

// The source's half: the length and `bytes` from one large buffer, then the
// sink's one byte.
asio::awaitable<void> source_stream(lan::LanTlsStream& s, std::uint64_t bytes, bool& ok) {
  if (co_await s.handshake(lan::LanTlsStream::Role::Client)) co_return;
  if (co_await s.write_all({reinterpret_cast<const std::uint8_t*>(&bytes), sizeof bytes})) co_return;
  const std::vector<std::uint8_t> chunk(kBigBuffer, 0x5a);
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
    if (co_await s.write_all({chunk.data(), n})) co_return;
    left -= n;
  }
  std::uint8_t one = 0;
  auto [ec, n] = co_await s.read_some({&one, 1});
  ok = !ec && n == 1;
}

// The sinks' one connection: listens on a free port of `bind_ip`, says
// "READY <port>", accepts once.
tcp::socket accept_one(asio::io_context& io, const std::string& bind_ip) {
  tcp::acceptor acc(io, {asio::ip::make_address(bind_ip), 0});
  std::printf("READY %u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  tcp::socket sock(io);
  acc.accept(sock);
  sock.set_option(tcp::no_delay(true));
  return sock;
}

tcp::socket connect_to(asio::io_context& io, const std::string& ip, std::uint16_t port) {
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address(ip), port});
  sock.set_option(tcp::no_delay(true));
  return sock;
}

int run_tls_sink(const std::string& bind_ip) {
  auto id = identity::generate_self_signed_cert();
  auto ck = lan::build_server_tls_identity(id.cert_der, id.key_der.view());
  if (!ck) return 2;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  like_the_data_plane(ctx.get());
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_use_certificate(ctx.get(), (*ck)->cert);
  SSL_CTX_use_PrivateKey(ctx.get(), (*ck)->key);
  asio::io_context io;
  tcp::socket sock = accept_one(io, bind_ip);
  lan::LanTlsStream s(sock, ctx.get());
  SinkClock clock;
  std::uint64_t expect = 0;
  bool ok = false;
  const double cpu0 = cpu_seconds();
  run_on_this_thread(io, sink_stream(s, clock, expect, ok));
  clock.print(fmt::format(" cipher={} version={} cpu={:.3f}", SSL_get_cipher(s.native_handle()),
                          SSL_get_version(s.native_handle()), cpu_seconds() - cpu0));
  return ok && clock.got == expect ? 0 : 1;
}

int run_tls_source(const std::string& ip, std::uint16_t port, std::uint64_t bytes) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  like_the_data_plane(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  asio::io_context io;
  tcp::socket sock = connect_to(io, ip, port);
  lan::LanTlsStream s(sock, ctx.get());
  bool ok = false;
  const double cpu0 = cpu_seconds();
  run_on_this_thread(io, source_stream(s, bytes, ok));
  std::printf("RESULT cpu=%.3f\n", cpu_seconds() - cpu0);
  return ok ? 0 : 1;
}

// Plain TCP, the floor under every TLS figure: the same length, bytes and
// one byte back as the project's stream, from and into buffers as large as
// its, without TLS.
int run_tcp_sink(const std::string& bind_ip) {
  asio::io_context io;
  tcp::socket sock = accept_one(io, bind_ip);
  boost::system::error_code ec;
  std::uint64_t expect = 0;
  asio::read(sock, asio::buffer(&expect, sizeof expect), ec);
  if (ec) return 1;
  std::vector<std::uint8_t> buf(kBigBuffer);
  SinkClock clock;
  while (clock.got < expect) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), expect - clock.got));
    const std::size_t n = sock.read_some(asio::buffer(buf.data(), want), ec);
    if (ec) break;
    clock.add(n);
  }
  const std::uint8_t one = 1;
  const bool ok = !ec && asio::write(sock, asio::buffer(&one, 1), ec) == 1;
  clock.print("");
  return ok && clock.got == expect ? 0 : 1;
}

int run_tcp_source(const std::string& ip, std::uint16_t port, std::uint64_t bytes) {
  asio::io_context io;
  tcp::socket sock = connect_to(io, ip, port);
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(&bytes, sizeof bytes), ec);
  const std::vector<std::uint8_t> chunk(kBigBuffer, 0x5a);
  for (std::uint64_t left = bytes; !ec && left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
    asio::write(sock, asio::buffer(chunk.data(), n), ec);
    left -= n;
  }
  std::uint8_t one = 0;
  return !ec && asio::read(sock, asio::buffer(&one, 1), ec) == 1 ? 0 : 1;
}

// A port on `ip` nothing listens on now (s_server prints its port only when
// it also prints its session, mixed into the bytes it hands on).
std::uint16_t free_port(const std::string& ip) {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address(ip), 0});
  return a.local_endpoint().port();
}

// Whether a socket of this namespace listens on `port` (IPv4).
bool listening_on(std::uint16_t port) {
  std::ifstream tcp_table("/proc/net/tcp");
  const auto local = fmt::format(":{:04X}", port);
  std::string line;
  std::getline(tcp_table, line);  // the heading
  while (std::getline(tcp_table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address.ends_with(local) && state == "0A") return true;
  }
  return false;
}

// openssl's own server, killed with this process (setpriv), its standard
// output (the bytes it reads, nothing else with -quiet) read here; its read
// buffer large (-read_buf), its fastest setting here.
int run_openssl_sink(const std::string& bind_ip, const std::filesystem::path& dir, const std::string& suite) {
  auto id = identity::generate_self_signed_cert();
  const auto cert = dir / "openssl-sink-cert.der";
  const auto key = dir / "openssl-sink-key.der";
  std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(id.cert_der.data()),
                                              static_cast<std::streamsize>(id.cert_der.size()));
  {
    std::ofstream k(key, std::ios::binary);
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    k.write(reinterpret_cast<const char*>(id.key_der.view().data()), static_cast<std::streamsize>(id.key_der.size()));
  }
  const auto port = free_port(bind_ip);
  bench::Side server({"setpriv", "--pdeathsig", "KILL", "openssl", "s_server", "-quiet", "-naccept", "1", "-accept",
                      fmt::format("{}:{}", bind_ip, port), "-cert", cert.string(), "-key", key.string(), "-keyform",
                      "DER", "-tls1_3", "-ciphersuites", suite, "-no_ticket", "-read_buf", "1048576"},
                     dir / "openssl-s_server.err");
  for (int i = 0; i < 1000 && !listening_on(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove(cert);
  std::filesystem::remove(key);
  if (!listening_on(port)) return 2;
  std::printf("READY %u\n", port);
  std::fflush(stdout);
  const int from = server.output_fd();
  ::fcntl(from, F_SETPIPE_SZ, 1 << 20);
  std::vector<char> buf(1 << 20);
  SinkClock clock;
  for (ssize_t n; (n = ::read(from, buf.data(), buf.size())) > 0;) clock.add(static_cast<std::size_t>(n));
  const bool ok = server.wait();
  clock.print("");
  return ok ? 0 : 1;
}

// openssl's own client, its standard input fed BYTES from here.
int run_openssl_source(const std::string& ip, std::uint16_t port, const std::string& suite, std::uint64_t bytes) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that ended early shows in its exit, not here
  bench::Side client({"openssl", "s_client", "-quiet", "-no_ign_eof", "-connect", fmt::format("{}:{}", ip, port),
                      "-tls1_3", "-ciphersuites", suite});
  const int to = client.input_fd();
  ::fcntl(to, F_SETPIPE_SZ, 1 << 20);
  const std::vector<char> chunk(1 << 20, 0x5a);
  bool wrote = true;
  for (std::uint64_t left = bytes; wrote && left > 0;) {
    const auto n = ::write(to, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)));
    wrote = n > 0;
    if (wrote) left -= static_cast<std::uint64_t>(n);
  }
  client.close_input();
  return client.wait() && wrote ? 0 : 1;
}

}  // namespace qv::bench_e2e_side
