// A simulated AWDL platform for tests and test hosts: the AwdlPlatform the
// macOS adapter implements, with its observable rules, over TCP on whatever
// network joins the two devices (a veth pair the test made, or loopback).
//
// - Service name "qv-" + 32 hex digits, drawn once. Adverts are files in a
//   medium folder both ends share (one file per service name holding
//   "ip:port"), browsed by polling it every 100 ms.
// - Armed with both adoption tokens (empty counts as absent), it listens,
//   advertises and browses. Of two devices that see each other the one whose
//   name sorts lower dials; the other accepts only while it sees a lower name,
//   holds a peer token and has no link, and says so with one byte: the
//   dialler's link is up only once that byte came. A link that goes down puts its peer
//   in the tried set and the dial choice runs again after the re-dial bound
//   (the next untried name, all again once every one was tried).
// - A link that comes up becomes the PlatformStream in the given slot
//   (closing the stream that was there); a link that goes down or is released
//   empties the slot. Framing and back-pressure: framed_tcp_link.h.
//
// All work runs on the executor given; the three port calls may come from any
// thread. Log target qv::platform::sim (the adapter's texts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/platform/awdl/platform_stream_slot.h"
#include "core/platform/peer_wifi/peer_wifi_platform.h"
#include "core/platform/wait_clock.h"
#include "core/transports/awdl_mux/awdl_timeouts.h"

namespace qv::testing::awdl_sim {

struct SimAwdlConfig {
  std::filesystem::path medium;             // the shared advert folder (created when missing)
  std::string listen_ip = "127.0.0.1";      // this device's address on the link network
  platform::PlatformStreamSlot* slot = &platform::platform_stream_slot();
  const WaitClock* clock = &system_wait_clock();
  awdl_mux::AwdlTimeouts timeouts;
  std::string service_name;                 // empty: "qv-" + 32 random hex digits
};

class SimAwdlPlatform final : public platform::AwdlPlatform {
 public:
  struct State;
  SimAwdlPlatform(boost::asio::any_io_executor ex, SimAwdlConfig config);
  ~SimAwdlPlatform() override;

  void begin_formation(std::string local_token, std::string peer_token) override;
  void arm() override;
  void disarm() override;

  const std::string& service_name() const;
  // Listener and browser exist (tests).
  bool running() const;
  // Names of the peers being advertised now, as last browsed (tests).
  std::size_t peers_seen() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::testing::awdl_sim
