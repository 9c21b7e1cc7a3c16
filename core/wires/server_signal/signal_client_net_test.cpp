/*
 * Drives the signalling client against a scripted server over a real connection, with its timeouts
 * and backoff measured on a clock the test steps by hand. The fixture runs an io_context on a
 * thread of its own. The test body blocks on futures from that context, while the server's script
 * plays the other end of the exchange. Steps are tied together by waiting until a deadline is
 * armed, or until the server has counted a connection, before time moves on. Helpers that block on
 * a future must be called from the test's thread, because on the runtime thread they would wait
 * for themselves.
 */
#include "core/wires/server_signal/signal_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/platform/net_cost/net_cost.h"
#include "testing/log_capture.h"
#include "testing/scripted_signal_server.h"
#include "testing/stepped_clock.h"

namespace qv::wires {
namespace {

namespace asio = boost::asio;
using qv::testing::ScriptedSignalConn;
using qv::testing::ScriptedSignalServer;

class FixedCost final : public platform::NetCostProvider {
 public:
  // The cost is atomic because a test can change it from its own thread while the client's runtime
  // reads it.
  explicit FixedCost(std::uint8_t c) : cost(c) {}
  std::uint8_t current_cost() override { return cost.load(); }
  std::atomic<std::uint8_t> cost;
};

// A device on a runtime thread of its own, its bounds on a stepped clock.
class SignalClientNet : public ::testing::Test {
 protected:
  // The thread starts in the body, when all members exist: keys_ and device_id_ are declared after
  // runner_, so a thread started in the initialiser list would run beside their construction.
  SignalClientNet() : keys_(crypto::generate_ed25519_keypair()) {
    device_id_ = crypto::hex_lower(crypto::sha256_digest(keys_.public_key));
    runner_ = std::thread([this] { io_.run(); });
  }
  // The order matters. Stopping the client ends its waits, and io_.stop() makes run() return even
  // if coroutines are still suspended. After the join nothing runs on the context, so the members
  // can be destroyed without a race. Leaving out the join would terminate the process, as a
  // joinable std::thread may not be destroyed.
  ~SignalClientNet() override {
    if (client_) client_->stop();
    work_.reset();
    io_.stop();
    runner_.join();
    // The provider is registered outside the fixture, so one left in place would carry over into
    // the next test.
    platform::register_net_cost_provider(nullptr);
    (void)platform::current_network_cost();
  }

  SignalClientOptions options() {
    SignalClientOptions o;
    o.clock = &clock_;
    o.random = [] { return std::optional<std::uint32_t>(0); };  // the sleep is half the backoff
    return o;
  }

  // The seed is passed as a view into keys_, a member, so it stays valid for as long as the
  // coroutine can run. Returning the future rather than the result lets a test step the clock
  // while the attempt is still pending.
  std::future<Result<std::shared_ptr<SignalClient>>> start_connect(const std::string& url) {
    return asio::co_spawn(io_, SignalClient::connect(io_.get_executor(), url, device_id_, keys_.seed.view(), options()),
                          asio::use_future);
  }
  Result<std::shared_ptr<SignalClient>> connect(const std::string& url) {
    auto r = start_connect(url).get();
    // Kept only on success, which gives the destructor a client to stop; after a failed attempt
    // client_ stays as it was.
    if (r) client_ = *r;
    return r;
  }
  Status send(std::string to, crypto::Bytes bytes) {
    // send_to_peer takes views of both arguments. They stay valid because this call blocks until
    // the coroutine has finished, and the parameters live until then.
    return asio::co_spawn(io_, client_->send_to_peer(to, bytes), asio::use_future).get();
  }
  // Steps the clock to `at` (from now) once a wait for exactly that deadline is armed.
  ::testing::AssertionResult step_to(std::uint64_t at) {
    // Advancing before the coroutine has armed its wait would make it compute its deadline from
    // the later time, and it would then sleep past the moment the test expects.
    if (!clock_.wait_for_sleeper(at)) return ::testing::AssertionFailure() << "nobody sleeps until " << at;
    // The subtraction is unsigned, so the deadline must not lie behind the clock.
    clock_.advance(at - clock_.mono_ms());
    return ::testing::AssertionSuccess();
  }

  qv::testing::SteppedClock clock_;  // outlives the coroutines the io_context still holds
  asio::io_context io_;
  // Keeps run() from returning while no coroutine is queued, such as before the first connect.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  crypto::Ed25519KeyPair keys_;
  std::string device_id_;
  std::shared_ptr<SignalClient> client_;
};

// One row of the handshake table: what the server does, and how connect() must end. The kind is
// not looked at when text is null, so the rows that register fill it with an arbitrary value.
struct RegistrationCase {
  const char* name;
  std::function<void(ScriptedSignalConn&, const std::string& authority)> script;
  ErrorKind kind;
  const char* text;  // nullptr: registers
};

class SignalRegistration : public SignalClientNet, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(SignalRegistration, EndsAsTheServerAnswers) {
  const auto& c = GetParam();
  ScriptedSignalServer server([&](ScriptedSignalConn& conn) {
    c.script(conn, conn.host_header());
    // Holds the connection after the script, so the result comes from what the script sent and not
    // from the server hanging up.
    conn.hold();
  });
  auto r = connect(server.url());
  if (c.text == nullptr) {
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE((*r)->is_registered());
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, c.kind);
  EXPECT_EQ(r.error().text, c.text);
}

// Takes the client's register frame first, since the challenge answers it. The nonce goes into the
// JSON unescaped, so it must not contain quotes or backslashes.
void challenge_with(ScriptedSignalConn& c, std::string_view nonce) {
  (void)c.read_frame();
  c.write_text(std::string(R"({"v":1,"t":"challenge","nonce":")") + std::string(nonce) + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalRegistration,
    ::testing::Values(
        RegistrationCase{"registers",
                         [](ScriptedSignalConn& c, const std::string& authority) { c.register_client(authority); },
                         ErrorKind::Internal, nullptr},
        RegistrationCase{"ping_before_challenge_answered",
                         [](ScriptedSignalConn& c, const std::string& authority) {
                           c.ping();
                           c.register_client(authority);
                           EXPECT_GE(c.pongs_seen(), 1);  // the Pong came before the proof
                         },
                         ErrorKind::Internal, nullptr},
        RegistrationCase{"error_instead_of_challenge",
                         [](ScriptedSignalConn& c, const std::string&) {
                           (void)c.read_frame();
                           c.write_text(R"({"v":1,"t":"error","code":"x"})");
                         },
                         ErrorKind::Protocol, "signal expected challenge, got \"error\""},
        RegistrationCase{"deliver_instead_of_registered",
                         [](ScriptedSignalConn& c, const std::string&) {
                           // These 24 characters decode to 16 bytes, one more than the refused
                           // case of 15, so the handshake goes on to the proof and the second
                           // answer is what gets tested.
                           challenge_with(c, "AAAAAAAAAAAAAAAAAAAAAA==");
                           (void)c.read_frame();
                           // The rejection text is made of a code and a message. This frame has
                           // neither, which leaves the two spaces at the end of the expected text.
                           c.write_text(R"({"v":1,"t":"deliver"})");
                         },
                         ErrorKind::CertInvalid, "signal registration rejected:  "},
        RegistrationCase{"nonce_of_15_bytes",
                         [](ScriptedSignalConn& c, const std::string&) { challenge_with(c, "AAAAAAAAAAAAAAAAAAAA"); },
                         ErrorKind::Protocol, "signal challenge nonce too short: 15 bytes"},
        RegistrationCase{"empty_nonce",
                         [](ScriptedSignalConn& c, const std::string&) { challenge_with(c, ""); },
                         ErrorKind::Protocol, "signal challenge nonce too short: 0 bytes"},
        RegistrationCase{"proof_checked_for_another_authority",
                         [](ScriptedSignalConn& c, const std::string&) { c.register_client("127.0.0.1:1"); },
                         ErrorKind::CertInvalid, "signal registration rejected: bad_proof proof does not verify"},
        RegistrationCase{"closed_during_handshake",
                         [](ScriptedSignalConn& c, const std::string&) {
                           (void)c.read_frame();
                           c.close();
                         },
                         ErrorKind::Transport, "signal stream closed during handshake"},
        RegistrationCase{"challenge_of_wrong_version",
                         [](ScriptedSignalConn& c, const std::string&) {
                           (void)c.read_frame();
                           // The type is right but the nonce is missing as well; the expected
                           // error shows that the version is checked first.
                           c.write_text(R"({"v":2,"t":"challenge"})");
                         },
                         ErrorKind::Protocol, "signal frame unsupported version v=2"}),
    [](const ::testing::TestParamInfo<RegistrationCase>& i) { return std::string(i.param.name); });

TEST_F(SignalClientNet, RegisterCarriesTheKeyAndTheHostHeaderTheAuthority) {
  std::promise<std::pair<nlohmann::json, std::string>> seen;
  ScriptedSignalServer server([&](ScriptedSignalConn& c) {
    auto reg = c.read_frame();
    seen.set_value({reg.value_or(nlohmann::json()), c.host_header()});
  });
  (void)connect(server.url());
  auto [reg, host] = seen.get_future().get();
  // The whole object is compared, so an extra field fails too. The order of keys on the wire does
  // not matter, because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(reg.dump(), nlohmann::json({{"v", 1},
                                        {"t", "register"},
                                        {"device_id", device_id_},
                                        {"payload", crypto::base64_encode(keys_.public_key)}})
                            .dump());
  EXPECT_EQ(host, server.authority());
}

TEST_F(SignalClientNet, NoRegistrationWithinTheLimit) {
  ScriptedSignalServer server([](ScriptedSignalConn& c) { c.hold(); });
  auto pending = start_connect(server.url());
  // The clock moves only when stepped, so the time read here is still the time at which the
  // attempt began.
  ASSERT_TRUE(step_to(clock_.mono_ms() + 10'000));
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "signal connect " + server.url() + ": no registration within 10s");
}

TEST_F(SignalClientNet, OfflineDeviceOpensNoConnection) {
  platform::register_net_cost_provider(std::make_shared<FixedCost>(3));
  qv::testing::LogCapture log;
  ScriptedSignalServer server([](ScriptedSignalConn& c) { c.hold(); });
  auto r = connect(server.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "signal connect " + server.url() + ": offline: this device reports no route to the internet");
  EXPECT_EQ(log.count("signal connect skipped: offline: this device reports no route to the internet"), 1u);
  // The error alone would not show that the check comes before the dial; the count of zero does.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SignalClientNet, StopDuringTheDialEndsItAtOnce) {
  std::atomic<int> n{0};
  ScriptedSignalServer server([&](ScriptedSignalConn& c) {
    if (n++ == 0) {
      c.register_client(c.host_header());
      return;  // the connection drops
    }
    c.hold();  // the next registration never gets its challenge
  });
  ASSERT_TRUE(connect(server.url()).has_value());
  // The first backoff is 500 ms and a random value of 0 halves it, hence 250.
  ASSERT_TRUE(step_to(clock_.mono_ms() + 250));  // the first backoff, jitter 0
  ASSERT_TRUE(server.wait_connections(2));
  // Without this wait, stop() could arrive before the second attempt is under way, and the test
  // would not cover stopping in the middle of a handshake.
  ASSERT_TRUE(clock_.wait_for_sleeper(clock_.mono_ms() + 10'000));  // the attempt's limit is armed
  client_->stop();
  // The held connection closes without the clock moving.
  EXPECT_TRUE(server.wait_scripts_done(2));
  EXPECT_EQ(server.connections(), 2);
}

// The task of a stopped client lets go of its connection while its runtime
// still runs, and says when it has: what holds the client past that runtime's
// end (a relayed line) then holds no connection whose end would reach the
// runtime's freed state. A runtime of its own here, ended before the client.
TEST_F(SignalClientNet, AStoppedClientsTaskLetsGoOfItsConnectionBeforeItsRuntimeEnds) {
  ScriptedSignalServer server([](ScriptedSignalConn& c) {
    c.register_client(c.host_header());
    c.hold();
  });
  // Held by pointer so that the context can be destroyed before the client.
  auto own = std::make_unique<asio::io_context>();
  auto work = asio::make_work_guard(*own);
  std::thread runner([&] { own->run(); });
  auto connected = asio::co_spawn(*own, SignalClient::connect(own->get_executor(), server.url(), device_id_,
                                                              keys_.seed.view(), options()),
                                  asio::use_future)
                       .get();
  ASSERT_TRUE(connected) << connected.error().text;
  std::shared_ptr<SignalClient> client = *connected;
  // A bound of zero only polls: the task must still be running here, or the check after stop()
  // would prove nothing.
  EXPECT_FALSE(client->wait_ended(std::chrono::milliseconds(0)));
  client->stop();
  // This bound is real time, not the stepped clock, and is used up only when the task fails to
  // end.
  EXPECT_TRUE(client->wait_ended(std::chrono::seconds(30)));
  work.reset();
  own->stop();
  runner.join();
  own.reset();
  // With the connection still held, this drop ended it on the gone runtime.
  client.reset();
  EXPECT_TRUE(server.wait_scripts_done(1));
}

TEST_F(SignalClientNet, UnansweredPingGivesUpAfterTwoWindowsAndRegistersAgain) {
  std::atomic<int> n{0};
  std::promise<bool> pinged;
  ScriptedSignalServer server([&](ScriptedSignalConn& c) {
    c.register_client(c.host_header());
    // Only the first connection reports, because setting the promise again on the second would
    // throw.
    if (n++ == 0) pinged.set_value(c.wait_ping_unanswered());
    c.hold();
  });
  qv::testing::LogCapture log;
  ASSERT_TRUE(connect(server.url()).has_value());
  const auto t0 = clock_.mono_ms();
  ASSERT_TRUE(step_to(t0 + 25'000));
  // Confirms that the ping went out in the first window before the second one is allowed to pass.
  // The timeline is a ping at 25 s, giving up at 50 s, and a new dial 250 ms later.
  EXPECT_TRUE(pinged.get_future().get());
  ASSERT_TRUE(step_to(t0 + 50'000));
  ASSERT_TRUE(step_to(t0 + 50'250));
  ASSERT_TRUE(server.wait_connections(2));
  EXPECT_EQ(log.count("no WS traffic for two keepalive windows \xE2\x80\x94 treating the connection as half-open and "
                      "reconnecting"),
            1u);
}

TEST_F(SignalClientNet, BackoffDoublesToItsCapWhileTheServerRefuses) {
  std::atomic<bool> refuse{true};
  std::atomic<int> n{0};
  ScriptedSignalServer server([&](ScriptedSignalConn& c) {
    if (n++ == 0) {
      c.register_client(c.host_header());
      return;
    }
    if (refuse.load()) {
      (void)c.read_frame();
      c.write_text(R"({"v":1,"t":"error"})");
      return;
    }
    c.register_client(c.host_header());
    c.hold();
  });
  qv::testing::LogCapture log;
  ASSERT_TRUE(connect(server.url()).has_value());
  // Holds the backoff before jitter. The sleeps are half of it: 250, 500, 1000, 2000, 4000, 8000
  // and 15000 ms. After 16000 the doubling would give 32000, which the cap cuts to 30000.
  std::uint64_t backoff = 500;
  std::vector<std::string> retries;
  for (int attempt = 0; attempt < 7; ++attempt) {
    ASSERT_TRUE(step_to(clock_.mono_ms() + backoff / 2)) << attempt;
    // The first registration is connection 1, so attempt 0 is connection 2.
    ASSERT_TRUE(server.wait_connections(attempt + 2));
    backoff = std::min<std::uint64_t>(backoff * 2, 30'000);
    // Once the next backoff is armed, the refused attempt is over, so the send below meets a
    // client between attempts.
    ASSERT_TRUE(clock_.wait_for_sleeper(clock_.mono_ms() + backoff / 2)) << attempt;
    EXPECT_FALSE(send("peer", {1}).has_value());
  }
  for (const auto& e : log.events()) {
    if (e.message.starts_with("signal re-registration FAILED")) {
      // Keeps the text from this field to the end. The logged value is the whole next backoff, not
      // the halved sleep, so the first retry reads 1 second although the wait is 500 ms.
      retries.push_back(e.fields.substr(e.fields.find("retry_in_secs=")));
    }
  }
  EXPECT_EQ(retries, (std::vector<std::string>{"retry_in_secs=1", "retry_in_secs=2", "retry_in_secs=4",
                                               "retry_in_secs=8", "retry_in_secs=16", "retry_in_secs=30",
                                               "retry_in_secs=30"}));
  auto down = send("peer", {1});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text, "signal: not connected");
  refuse.store(false);
  ASSERT_TRUE(step_to(clock_.mono_ms() + backoff / 2));
  // One first registration, seven refused attempts and this one make nine.
  ASSERT_TRUE(server.wait_connections(9));
  // The server counts a connection before its handshake is done, so the second registration is
  // polled for in real time, up to about five seconds.
  for (int i = 0; i < 1000 && client_->registrations() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(client_->registrations(), 2u);
}

TEST_F(SignalClientNet, SendFrameCapIsInclusive) {
  std::promise<std::size_t> got;
  ScriptedSignalServer server([&](ScriptedSignalConn& c) {
    c.register_client(c.host_header());
    auto text = c.read_text();
    got.set_value(text ? text->size() : 0);
    c.hold();
  });
  ASSERT_TRUE(connect(server.url()).has_value());
  // {"v":1,"t":"send","to":"d","payload":"…"} is 40 bytes around the base64.
  const crypto::Bytes payload(49'122, 7);
  // 49122 bytes encode to 65496 base64 characters, and the 40 around them make exactly 65536. The
  // second letter in the peer name adds the one byte that goes over. This send comes first, so had
  // the frame been written, the server would have read it in place of the one that fits.
  auto over = send("dd", payload);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text, "signal frame 65537 exceeds 65536 byte cap");
  ASSERT_TRUE(send("d", payload).has_value());
  EXPECT_EQ(got.get_future().get(), 65'536u);
}

// Frame events wait for the session in a queue of frame_event_queue_max: one
// more is dropped with a warning, and the reader reads on.
TEST_F(SignalClientNet, AFullFrameEventQueueDropsTheNextEventAndReadsOn) {
  const std::size_t cap = SignalTimings{}.frame_event_queue_max;
  std::promise<void> listening;
  ScriptedSignalServer server([&](ScriptedSignalConn& c) {
    c.register_client(c.host_header());
    // The events must not be sent before the listener is set, or they would not reach the queue.
    listening.get_future().wait();
    // The inclusive bound sends one event more than fits, numbered 0 to cap.
    for (std::size_t i = 0; i <= cap; ++i) {
      c.write_text(R"({"v":1,"t":"friend_removed","account":")" + std::to_string(i) + "\"}");
    }
    c.write_text(R"({"v":1,"t":"offer_notify"})");  // read after every event before it
    c.hold();
  });
  ASSERT_TRUE(connect(server.url()).has_value());
  ASSERT_EQ(cap, 1'024u);
  auto events = std::make_shared<SignalFrameEventQueue>(client_->timings().frame_event_queue_max);
  auto notify = std::make_shared<platform::Watch<std::uint64_t>>(0);
  client_->set_frame_listener(events);
  client_->set_offer_notify(notify);
  qv::testing::LogCapture logs;
  // Released only after the listener, the notification and the log capture are in place, so
  // neither an event nor the warning can be missed.
  listening.set_value();
  for (int i = 0; i < 2000 && notify->get() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(notify->get(), 0u) << "the reader stopped at the full queue";
  EXPECT_TRUE(client_->is_registered());
  EXPECT_EQ(events->size(), cap);
  EXPECT_EQ(logs.count("signal frame event dropped: the listener's queue is full"), 1u);
  // The dropped one is the last: the queue holds the first cap in order.
  auto first = asio::co_spawn(io_, events->pop(), asio::use_future).get();
  ASSERT_TRUE(first.item);
  EXPECT_EQ(first.item->account, "0");
}

}  // namespace
}  // namespace qv::wires
