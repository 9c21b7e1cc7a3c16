// The pairing service as the receiver's router and identity reach it. A
// connection whose first line is a nearby pairing line goes to the LAN
// pairing handler once nearby pairing installed one (it applies the
// visibility gate itself); until then such lines close without a reply. A
// quick-code line is answered by quick share once it installed its answerer,
// and a "quick-send" hello goes to its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/raw_stream.h"

namespace qv::sessions {

class PairingService {
 public:
  explicit PairingService(std::string local_device_id = {}) : local_device_id_("pairing local id lock", std::move(local_device_id)) {}
  std::string local_device_id() const {
    return local_device_id_.with([](const std::string& id) { return id; });
  }
  // Records this device's id (a receiver start does, with its identity).
  void set_local_device_id(std::string id) {
    local_device_id_.with([&](std::string& held) { held = std::move(id); });
  }
  // Forgets the devices whose unpairing was under way: a new receiver
  // identity starts with none.
  void reset_unpair_guard() {
    unpair_guard_.with([](std::set<std::string>& ids) { ids.clear(); });
  }
  // The offer line of an armed quick-share window the code line from
  // `asker` (the connection's source address) opens; none.
  std::optional<std::string> lookup_armed_quick_window(std::string_view line, std::string_view asker) const {
    auto answer = quick_code_.with([](const QuickCodeAnswerer& a) { return a; });
    if (!answer) return std::nullopt;
    return answer(line, asker);
  }
  using QuickCodeAnswerer = std::function<std::optional<std::string>(std::string_view line, std::string_view asker)>;
  void set_quick_code_answerer(QuickCodeAnswerer answerer) {
    quick_code_.with([&](QuickCodeAnswerer& a) { a = std::move(answerer); });
  }
  // Serves a connection whose first line (already read) is a pairing line.
  using LanPairingHandler =
      std::function<boost::asio::awaitable<void>(std::unique_ptr<ports::RawStream>, std::string first_line)>;
  void set_lan_pairing_handler(LanPairingHandler handler) {
    lan_pairing_.with([&](LanPairingHandler& h) { h = std::move(handler); });
  }
  LanPairingHandler lan_pairing_handler() const {
    return lan_pairing_.with([](const LanPairingHandler& h) { return h; });
  }
  // Serves a connection whose first line is a "quick-send" hello.
  void set_quick_pairing_handler(LanPairingHandler handler) {
    quick_pairing_.with([&](LanPairingHandler& h) { h = std::move(handler); });
  }
  LanPairingHandler quick_pairing_handler() const {
    return quick_pairing_.with([](const LanPairingHandler& h) { return h; });
  }
  // A sealed first line that may be a quick-share peer's end of its session:
  // true when a live quick-share key opened it (it is consumed).
  using QuickShareEndAcceptor = std::function<bool(std::string_view line)>;
  void set_quick_share_end_acceptor(QuickShareEndAcceptor acceptor) {
    quick_end_.with([&](QuickShareEndAcceptor& a) { a = std::move(acceptor); });
  }
  bool accept_quick_share_lan_end(std::string_view line) const {
    auto accept = quick_end_.with([](const QuickShareEndAcceptor& a) { return a; });
    return accept && accept(line);
  }
  // True when a "nearby-pair-*" line must be dropped here: nobody serves it.
  bool visibility_gate_drops(std::string_view /*transport*/, std::string_view /*line*/) const {
    return !lan_pairing_handler();
  }
  // Unpairing refuses the local device itself.
  bool may_unpair(std::string_view device_id) const { return device_id != local_device_id(); }

 private:
  NamedMutex<std::string> local_device_id_;
  NamedMutex<std::set<std::string>> unpair_guard_{"unpair guard lock"};
  NamedMutex<LanPairingHandler> lan_pairing_{"lan pairing handler lock"};
  NamedMutex<LanPairingHandler> quick_pairing_{"quick pairing handler lock"};
  NamedMutex<QuickCodeAnswerer> quick_code_{"quick code answerer lock"};
  NamedMutex<QuickShareEndAcceptor> quick_end_{"quick share end acceptor lock"};
};

}  // namespace qv::sessions
