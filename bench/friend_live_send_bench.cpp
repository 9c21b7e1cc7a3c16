// A live send to a friend against a send to an own device, measured in the
// same run on loopback: 1 GiB from the start of the call to the file whole
// in the receiver's download folder. The friend send runs its route (the
// friend's keys from the test account server, the signalling check), the
// friend ladder and the friend's consent (answered at once by a thread that
// stands in for the user); the own-device send runs the same-account ladder.
// The counter `ratio` is the own-device send's time over the friend send's
// (1.0: the friend road costs nothing more).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/domain/crypto/hex.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/session_types/null_send_listener.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/friends/friend_live_send.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_requests.h"
#include "core/session/friends/friend_server.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "testing/account_install.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/null_receive_listener.h"
#include "testing/temp_dir.h"
#include "bench/median.h"

namespace detail_friend_live_send_bench {

using namespace qv;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// 1,073,741,824 bytes. It has to stay a multiple of the 1 MiB chunk in `write_file`: the file
// grows by whole chunks, and `arrived` wants exactly this size.
constexpr std::uint64_t kFileSize = 1ull << 30;

// Null on failure, so callers test the pointer. The state lives under `root / name`, which lets a
// later call with the same name open the same core again.
std::shared_ptr<session::CoreSession> open_core(const fs::path& root, const std::string& name) {
  session::CoreSessionOptions o;
  o.scratch_parent = root / "scratch";
  auto core = session::open_core_session(root / name, o);
  return core ? *core : nullptr;
}

// The receiver on loopback and the sender's host that hears it there.
struct Listening {
  // Held by the caller, so the receiver lives on after `listen` returns and through the rounds.
  std::unique_ptr<sessions::CoreReceiver> rx;
};
// Call it once both cores have their accounts: the receiver's device id keys the address noted
// below. The receiver starts first because the sender's host is built from the ports it got.
bool listen(const std::shared_ptr<session::CoreSession>& receiver, const std::shared_ptr<session::CoreSession>& sender,
            const fs::path& downloads, Listening& out) {
  if (!session::session_set_download_dir(*receiver, downloads)) return false;
  sessions::ReceiverOptions o;
  o.bind_ip = "127.0.0.1";
  // Port 0 leaves the choice to the system, so two receivers can run in one process. The real
  // ports are read back after the start.
  o.data_port = 0;
  o.control_port = 0;
  auto rx = sessions::start_receiver(*receiver, std::make_shared<qv::testing::NullReceiveListener>(), o);
  if (!rx) return false;
  out.rx = std::move(*rx);
  nearby::CoreNearbyHostOptions ho;
  ho.peer_data_port = out.rx->data_addr()->port;
  auto host = std::make_shared<nearby::CoreNearbyHost>(sender, ho);
  host->pairing_peers().note_pairing_peer_address(
      receiver->identity().current_device_id()->text(),
      ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), out.rx->control_addr()->port));
  nearby::install_core_nearby_host(*sender, host);
  return true;
}

fs::path write_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  // 131 is odd, so the bytes run through all 256 values before repeating: 17, 148, 23 (279 & 0xff)
  // and so on.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 131 + 17) & 0xff);
  for (std::uint64_t done = 0; done < kFileSize; done += chunk.size()) out.write(chunk.data(), std::streamsize(chunk.size()));
  return p;
}

// With the error code overload a file that isn't there yet gives false and doesn't throw. Length
// is the sole test.
bool arrived(const fs::path& p) {
  std::error_code ec;
  return fs::file_size(p, ec) == kFileSize && !ec;
}
bool wait_arrived(const fs::path& p) {
  const auto until = Steady::now() + std::chrono::seconds(300);
  while (!arrived(p)) {
    if (Steady::now() > until) return false;
    // The poll step bounds the timing error: about 0.2 ms plus scheduling delay, on both roads
    // alike.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void BM_FriendLiveSendVsOwnDeviceSend(benchmark::State& state) {
  // The key store, the directory and the server are declared before the cores and receivers, so
  // they are destroyed after them.
  qv::testing::ScopedHostKeyStore keyring{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir tmp;
  auto server = qv::testing::TestAccountServer::start();
  if (!server) return state.SkipWithError(server.error().c_str());
  const std::string signal = "wss://127.0.0.1:" + std::to_string((*server)->port()) + "/ws";

  // Two accounts, friends, each with a registered device.
  auto anna = open_core(tmp.path(), "anna"), bert = open_core(tmp.path(), "bert");
  if (!anna || !bert) return state.SkipWithError("cores");
  for (auto* c : {&anna, &bert}) {
    if (!accounts::create_account(**c, c == &anna ? "Anna" : "Bert")) return state.SkipWithError("account");
    (*c)->signal_url_slot().with([&](std::optional<std::string>& u) { u = signal; });
    if (!accounts::register_device_on_server(**c)) return state.SkipWithError("register");
  }
  const std::string anna_id = anna->identity().current_account_id()->text();
  const std::string bert_id = bert->identity().current_account_id()->text();
  // The `||` chain keeps the order: bert asks, anna accepts, bert refreshes. A failed step ends
  // the chain.
  if (!friends::request_friendship(*bert, anna_id) || !friends::answer_friend_request(*anna, bert_id, true) ||
      !friends::refresh_friends(*bert))
    return state.SkipWithError("friendship");
  auto fs_server = friends::open_friend_server(*bert);
  // Done ahead for bert alone. Anna's fetch of bert's keys belongs to the route and so falls
  // inside the timed send.
  if (!fs_server || !friends::follow_friend_keys(*bert, *fs_server, anna_id)) return state.SkipWithError("keys");

  // Two devices of one account.
  auto alpha = open_core(tmp.path(), "alpha"), beta = open_core(tmp.path(), "beta");
  crypto::ByteArray<32> seed;
  seed.fill(0x41);
  if (!alpha || !beta || !qv::testing::install_test_account(alpha->identity_context(), seed, "alpha") ||
      !qv::testing::enroll_test_device(alpha->identity_context(), beta->identity_context(), "beta"))
    return state.SkipWithError("own devices");
  // Both sessions are dropped before the reopening. A plain assignment would open the directory
  // while the old session still held it.
  alpha.reset();
  beta.reset();
  alpha = open_core(tmp.path(), "alpha");
  beta = open_core(tmp.path(), "beta");
  // Crosswise: alpha's roster gets beta's certificate, then beta's gets alpha's.
  for (auto [to, whom] : {std::pair{alpha, beta}, std::pair{beta, alpha}}) {
    auto cert = whom->identity().current_self_cert();
    if (!cert || !to->roster() || !to->roster()->add_cert(*cert, 1, 1'700'000'000'000)) return state.SkipWithError("roster");
  }

  // Comes after the reopening, since `listen` installs the host on the session object itself.
  Listening at_bert, at_beta;
  if (!listen(bert, anna, tmp.path() / "bert-in", at_bert) || !listen(beta, alpha, tmp.path() / "beta-in", at_beta))
    return state.SkipWithError("receivers");
  const fs::path file = write_file(tmp.path() / "out" / "big.bin");
  // Described once, outside the timing. Both sends take copies, so it stays usable in every round.
  auto described = sessions::describe_send_files({file});
  if (!described) return state.SkipWithError("describe");

  std::vector<double> friend_ms, own_ms;
  std::uint8_t round = 0;
  for (auto _ : state) {
    // The friend send, its card accepted as soon as it shows.
    friends::FriendSendRequest request;
    request.account = bert_id;
    request.files = *described;
    request.listener = std::make_shared<sessions::NullSendListener>();
    // A new id each round: all bytes 1 in the first, all 2 in the second.
    request.session_id.fill(++round);
    request.session_hint = "bench";
    // Taken before `request` is moved into the send.
    const std::string sid = crypto::hex_lower(request.session_id);
    std::atomic<bool> done{false};
    // Started before the send, which needs the consent answered while it runs. Accepting is
    // retried until the card is there, and `done` ends the loop if none ever shows.
    std::thread user([&] {
      auto& registry = sessions::session_services(*bert)->consents();
      while (!done && !sessions::accept_nearby_incoming_body(registry, sid, [] { return Status{}; })) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const fs::path at_friend = tmp.path() / "bert-in" / "big.bin";
    auto start = Steady::now();
    auto sent = friends::send_to_friend_core(*anna, std::move(request));
    // A failed send skips the wait of up to 300 seconds.
    const bool whole = sent && wait_arrived(at_friend);
    friend_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    // Set and joined before the early returns below: destroying a joinable thread would terminate
    // the process.
    done = true;
    user.join();
    if (!sent) return state.SkipWithError(sent.error().text.c_str());
    if (!whole) return state.SkipWithError("the friend's copy did not arrive");
    // A leftover copy would make `wait_arrived` succeed at once in the next round.
    fs::remove(at_friend);

    // The own-device send of the same file.
    const fs::path at_own = tmp.path() / "beta-in" / "big.bin";
    start = Steady::now();
    nearby::OwnDeviceSend own;
    own.peer = beta->identity().current_device_id()->text();
    own.files = *described;
    own.listener = std::make_shared<sessions::NullSendListener>();
    // The clock covers both steps here, the ladder that yields the handle and the transfer started
    // on it.
    auto handle = nearby::run_nearby_send_ladder(nearby::core_nearby_host(alpha), std::move(own));
    if (!handle) return state.SkipWithError(handle.error().text.c_str());
    auto started = sessions::start_core_transfer(*alpha, *handle, sessions::CoreTransferRequest{*described});
    if (!started || !wait_arrived(at_own)) return state.SkipWithError("the own device's copy did not arrive");
    own_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    fs::remove(at_own);
  }
  state.counters["friend_ms"] = qv::bench::median_of(friend_ms);
  state.counters["own_device_ms"] = qv::bench::median_of(own_ms);
  // Own 900 ms against friend 1000 ms gives 0.9, so below 1.0 the friend road is slower. The
  // medians are taken separately, not per round.
  state.counters["ratio"] = qv::bench::median_of(own_ms) / qv::bench::median_of(friend_ms);
}
// Three rounds make the median the middle value. The benchmark's own time spans both sends of a
// round; the counters tell them apart.
BENCHMARK(BM_FriendLiveSendVsOwnDeviceSend)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace detail_friend_live_send_bench
