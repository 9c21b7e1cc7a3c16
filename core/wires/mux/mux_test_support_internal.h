// A mux link over a fake carrier on a test's io_context, driven by poll().
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/wires/mux/mux_link.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"

namespace qv::mux::test {

inline wire::LaneId sid_n(std::uint8_t n) {
  wire::LaneId id{};
  id[0] = 0xa0;
  id[15] = n;
  return id;
}
inline std::string sid_hex(std::uint8_t n) { return crypto::hex_lower(sid_n(n)); }
inline wires::ControlMessage cancel_for(std::uint8_t n, std::string reason = "r") {
  return wires::Cancel{.session_id = sid_hex(n), .reason = std::move(reason)};
}

struct MuxFixture {
  boost::asio::io_context io;
  std::shared_ptr<qv::testing::FakeControlTransport> carrier = std::make_shared<qv::testing::FakeControlTransport>();
  std::shared_ptr<MuxLink> link = open_mux_link(io.get_executor(), carrier);
  qv::testing::LogCapture logs;

  void drive() {
    io.restart();
    io.poll();
  }
  // Pushes inbound lines and lets the reader route them.
  void inbound(Result<wires::ControlMessage> m) {
    carrier->push(std::move(m));
    drive();
  }
  // Starts `a`; its value lands in the returned slot once it completes
  // (shared, so a wait left pending writes into nothing freed).
  template <class T>
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
    drive();
    return out;
  }
  // A receive that completes now, or none.
  template <class T>
  std::optional<Result<wires::ControlMessage>> recv_now(T& line) {
    return *start(line.recv());
  }
  // What a send fails with now (Internal "sent" when it succeeded).
  template <class T>
  QvError co_send_error(T& line, wires::ControlMessage m = wires::LinkPing{}) {
    auto r = start(line.send(std::move(m)));
    if (!*r) return QvError(ErrorKind::Internal, "still sending");
    if (**r) return QvError(ErrorKind::Internal, "sent");
    return (**r).error();
  }
  std::shared_ptr<MuxLane> wait_now() {
    auto out = start(mux_link_wait(*link));
    return *out ? **out : nullptr;
  }
  std::size_t logged(std::string_view message, std::string_view field_text) const {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.message == message && e.fields.find(field_text) != std::string::npos;
    return n;
  }
};

}  // namespace qv::mux::test
