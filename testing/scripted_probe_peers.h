// Scripted LAN candidates for probe tests: each address refuses, answers the
// probe, stays silent or does not know the session; every dial is recorded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/socket_endpoint.h"
#include "core/services/nearby/path_probe.h"
#include "testing/fake_control_transport.h"

namespace qv::testing {

// How a scripted candidate behaves when dialled.
enum class ProbePeer { Refuses, Answers, Silent, DoesNotKnowSession };

// The probe handshake of these tests: a ping the peer must answer with a pong.
inline boost::asio::awaitable<Status> ping_handshake(ports::ControlTransport& conn) {
  if (auto s = co_await conn.send(wires::LinkPing{}); !s) co_return s;
  auto answer = co_await conn.recv();
  if (!answer) co_return std::unexpected(answer.error());
  if (wires::control_message_kind(*answer) != wires::ControlKind::LinkPong) {
    co_return fail(ErrorKind::Protocol, "probe: the receiver does not know this session");
  }
  co_return Status{};
}

struct ScriptedPeers {
  std::map<std::string, ProbePeer> peers;
  std::vector<std::string> dialled;
  nearby::ProbeContext context(const WaitClock& clock) {
    nearby::ProbeContext ctx;
    ctx.clock = &clock;
    ctx.handshake = ping_handshake;
    ctx.dial = [this](ports::SocketEndpoint addr) -> boost::asio::awaitable<Result<nearby::ProbeConnection>> {
      const std::string text = nearby::candidate_addr_text(addr);
      dialled.push_back(text);
      auto it = peers.find(text);
      if (it == peers.end() || it->second == ProbePeer::Refuses) co_return fail(ErrorKind::Transport, "connect: refused");
      auto conn = std::make_shared<FakeControlTransport>();
      if (it->second == ProbePeer::Answers) conn->push(wires::ControlMessage{wires::LinkPong{}});
      if (it->second == ProbePeer::DoesNotKnowSession) conn->push(wires::ControlMessage{wires::UnknownPeer{""}});
      co_return conn;
    };
    return ctx;
  }
};

}  // namespace qv::testing
