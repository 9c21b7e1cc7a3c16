// The data rungs: LanDirect (HTTPS to the receiver's LAN data server),
// PeerWifi (the same, dialled on the peer group's network) and the WebRTC
// rung (a data channel negotiated through the signalling server, rebuilt over
// a relay when it dies). Rungs hold nothing that changes: every open makes a
// new data path, and several opens may run at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/ports/transports/data_rung.h"
#include "core/transports/lan/lan_names.h"
#include "core/transports/webrtc_port.h"

namespace qv::transports {

// The open of both LAN rungs: a LanDataPath (bind preference true for
// PeerWifi) whose first exchange, GET {base}/info, proves the pinned
// certificate; any reply status will do, and its connection stays for the
// transfer's first request. A PinFailed failure is logged as a warning first
// ("a data endpoint answered with the WRONG pinned certificate; refusing this
// rung", fields class and detail, the detail cut to 160 characters).
boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> check_data_endpoint_pin(
    ports::RungClass cls, std::string tls_cert_fp, std::string base_url, lan::LanTimeouts timeouts = {});

class LanDataRung final : public ports::DataRung {
 public:
  // `cls` is LanDirect or PeerWifi.
  LanDataRung(ports::RungClass cls, std::string tls_cert_fp, std::string base_url, lan::LanTimeouts timeouts = {});
  ports::RungClass rung_class() const override { return cls_; }
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> open() override;

 private:
  ports::RungClass cls_;
  std::string tls_cert_fp_;
  std::string base_url_;
  lan::LanTimeouts timeouts_;
};

// The state of a new WebRTC data path over `path`.
WebRtcRungState new_rung_state(std::shared_ptr<OpenedWebRtcPath> path, std::chrono::nanoseconds answer_limit);

class WebRtcDataRung final : public ports::DataRung {
 public:
  // `port` may be null (no WebRTC transport installed).
  WebRtcDataRung(std::shared_ptr<WebRtcTransportPort> port, std::shared_ptr<TransportProviderState> state,
                 std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
                 std::chrono::nanoseconds answer_limit);
  ports::RungClass rung_class() const override { return ports::RungClass::ServerP2p; }
  // Renegotiates: Transport "webrtc renegotiate: {error display}" on failure.
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> open() override;
  // Over a relay: Transport "webrtc relay rebuild: {error display}" on failure,
  // after reporting the failure to the session's relay hold.
  boost::asio::awaitable<ports::DataResult<std::shared_ptr<ports::DataPath>>> rebuild_with_relay() override;

 private:
  std::shared_ptr<WebRtcTransportPort> port_;
  std::shared_ptr<TransportProviderState> state_;
  std::shared_ptr<ports::ControlTransport> line_;
  ports::SessionId session_;
  std::chrono::nanoseconds answer_limit_;
};

}  // namespace qv::transports
