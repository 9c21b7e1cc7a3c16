// Tests only: the steps an offer takes between core sessions on the test
// account server and one stepped clock: the clock stepped until something
// holds, a device's heartbeat beating at once, the sender's status poll
// asking once more, the offer's calls as the server counts them, and a
// receiver on loopback that the sender hears on the LAN.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/services/sessions/core_road/core_receiver.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/presence/session_presence.h"
#include "testing/account_server.h"
#include "testing/stepped_clock.h"

namespace qv::testing {

// Steps `clock` by `step_ms` until `pred` holds. After each step the sessions
// get a moment, and the next step waits (up to a 2 s guard) until what the
// step woke sleeps again: a timer re-armed from the clock after a later step
// would end that much late.
template <class P>
bool advance_until(SteppedClock& clock, P pred, std::uint64_t step_ms, int steps = 40) {
  if (pred()) return true;
  for (int i = 0; i < steps; ++i) {
    const std::size_t sleeping = clock.sleepers();
    clock.advance(step_ms);
    for (int j = 0; j < 10; ++j) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int j = 0; j < 200 && !clock.wait_settled(sleeping, std::chrono::milliseconds(10)); ++j) {
      if (pred()) return true;
    }
  }
  return pred();
}

// `core`'s heartbeat runs and its first beat has been answered, so that a
// later beat_now is one that follows what the test did since.
inline bool heartbeat_started(session::CoreSession& core, session::SessionPresence& presence) {
  if (!presence.start_heartbeat()) return false;
  for (int i = 0; i < 1000 && core.account_live_times().last_presence_ping_secs.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return core.account_live_times().last_presence_ping_secs.load() != 0;
}

// `core`'s next beat, at once: a kick, which settles for 100 ms on the clock.
inline bool beat_now(SteppedClock& clock, session::CoreSession& core, session::SessionPresence& presence) {
  const auto beats = core.account_live_times().last_presence_ping_secs.load();
  clock.advance(1'000);
  presence.kick()->publish(presence.kick()->get() + 1);
  return advance_until(clock, [&] { return core.account_live_times().last_presence_ping_secs.load() > beats; }, 100);
}

// The server's record of offer `id`; an empty object when it has none.
inline nlohmann::json server_offer(const TestAccountServer& server, const std::string& id) {
  auto listed = server.get_json("/_test/offers");
  EXPECT_TRUE(listed) << listed.error();
  for (const auto& o : listed.value_or(nlohmann::json::object()).value("offers", nlohmann::json::array())) {
    if (o.value("offer_id", "") == id) return o;
  }
  return nlohmann::json::object();
}

// How many `call`s ("status", "accept", "delete", …) the server took for offer `id`.
inline std::size_t offer_calls(const TestAccountServer& server, const std::string& id, const std::string& call) {
  const auto list = server_offer(server, id).value("calls", nlohmann::json::array());
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), call));
}

// One tick of the sender's status poll: the clock past its sleep, then its request.
inline bool poll_tick(SteppedClock& clock, const TestAccountServer& server, const std::string& id) {
  const std::size_t before = offer_calls(server, id, "status");
  return advance_until(clock, [&] { return offer_calls(server, id, "status") > before; }, 2'000);
}

// `receiver` takes sessions on loopback, told to `listener`, and `sender`
// hears `receiver`'s device on the LAN at its control line. Null (the test
// failed) when it cannot listen; stop it before the sessions go.
inline std::unique_ptr<sessions::CoreReceiver> receive_heard_on_lan(session::CoreSession& sender,
                                                                    const std::shared_ptr<session::CoreSession>& receiver,
                                                                    std::shared_ptr<sessions::ReceiveListener> listener) {
  nearby::install_core_nearby_host(*receiver, std::make_shared<nearby::CoreNearbyHost>(receiver));
  sessions::ReceiverOptions options;
  options.bind_ip = "127.0.0.1";
  options.data_port = 0;
  options.control_port = 0;
  auto rx = sessions::start_receiver(*receiver, std::move(listener), options);
  EXPECT_TRUE(rx) << (rx ? "" : rx.error().text);
  if (!rx || !(*rx)->control_addr() || !(*rx)->data_addr()) return nullptr;
  nearby::CoreNearbyHostOptions o;
  o.peer_data_port = (*rx)->data_addr()->port;
  auto host = std::make_shared<nearby::CoreNearbyHost>(sender.shared_from_this(), o);
  host->pairing_peers().note_pairing_peer_address(
      receiver->identity().current_device_id()->text(),
      ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), (*rx)->control_addr()->port));
  nearby::install_core_nearby_host(sender, host);
  return std::move(*rx);
}

}  // namespace qv::testing
