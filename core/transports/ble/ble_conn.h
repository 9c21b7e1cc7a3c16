// The two halves of one BLE link as the router keeps them: `BleConn`, the
// inbound half (reassembly, where finished lines go, the peer's MTU advert,
// the liveness time), and `BleRawConn` (ports::BleRawConnection), the write
// handle that `BleLink::write_line` cuts lines into frames through. Both
// share the link's frame budget cell and its write turn.
//
// BleConn lives in the router's "ble conns" table and is touched only under
// "ble conns lock". A BleRawConn is a shared handle any task may hold; its
// fields are fixed at creation except the budget cell (atomic), the
// message-id counter (atomic) and the reader lock (asynchronous).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/runtime/async_mutex.h"
#include "core/transports/ble/line_channel.h"
#include "core/wires/ble/ble_frame.h"
#include "core/services/sessions/receiver/opening_line.h"

namespace qv::ble {

class BleLink;

// The per-link frame budget (bytes per frame, header included).
using BudgetCell = wires::FrameBudgetCell;

// Serialises whole lines on one link; shared by the BleConn and every raw
// conn of the link.
struct WriteTurn {
  std::mutex mu;
};

enum class CompatTag : std::uint8_t { NoAdvert = 0, NoCompat = 1, WithCompat = 2 };

// The peer's first seal-salt advert on the link, held for the control seal.
using SealSaltPeek = sessions::SealSaltPeek;

struct BleConn {
  std::shared_ptr<LineChannel> lines;  // the raw-line sink; closed when the record goes
  LineSender sender;
  wires::BleFrameReassembler reassembly;
  std::optional<SealSaltPeek> seal_salt;
  std::optional<std::uint64_t> last_inbound_ms;  // monotonic
  std::shared_ptr<BudgetCell> budget;
  std::shared_ptr<WriteTurn> turn;
  std::uint64_t gen = 0;
  // The peer's MTU advert.
  std::uint16_t peer_rx_mtu = 0;
  std::optional<std::array<std::uint8_t, 16>> link_nonce;
  CompatTag compat_tag = CompatTag::NoAdvert;
  std::uint32_t compat = 0;
  std::uint16_t local_mtu = 0;

  explicit BleConn(std::shared_ptr<LineChannel> ch) : lines(ch), sender(std::move(ch)) {}
};

}  // namespace qv::ble

namespace qv::ports {

class BleRadio;

// The write handle of one link (the BLE link's BleRawConn).
class BleRawConnection {
 public:
  BleRawConnection(std::string conn_id, std::shared_ptr<BleRadio> radio, std::weak_ptr<ble::BleLink> link,
                   std::shared_ptr<ble::BudgetCell> budget, std::shared_ptr<ble::WriteTurn> turn,
                   std::uint64_t gen, std::shared_ptr<ble::LineChannel> lines, std::uint16_t first_msg_id)
      : conn_id_(std::move(conn_id)),
        radio_(std::move(radio)),
        link_(std::move(link)),
        budget_(std::move(budget)),
        turn_(std::move(turn)),
        gen_(gen),
        lines_(std::move(lines)),
        next_msg_id_(first_msg_id) {}

  const std::string& conn_id() const { return conn_id_; }
  std::uint64_t gen() const { return gen_; }
  std::size_t budget() const { return budget_->get(); }
  const std::shared_ptr<BleRadio>& radio() const { return radio_; }
  const std::weak_ptr<ble::BleLink>& link() const { return link_; }
  ble::WriteTurn& turn() const { return *turn_; }
  // Takes the next message id, wrapping from 65535 to 0.
  std::uint16_t take_msg_id() { return next_msg_id_.fetch_add(1); }
  // The next inbound line of the link; none once the link's record is gone.
  // Readers queue on the link's reader lock, one at a time.
  boost::asio::awaitable<std::optional<std::string>> recv_line();
  // Whether another reader holds the line channel now.
  bool reader_busy();

 private:
  std::string conn_id_;
  std::shared_ptr<BleRadio> radio_;
  std::weak_ptr<ble::BleLink> link_;
  std::shared_ptr<ble::BudgetCell> budget_;
  std::shared_ptr<ble::WriteTurn> turn_;
  std::uint64_t gen_;
  std::shared_ptr<ble::LineChannel> lines_;
  std::atomic<std::uint16_t> next_msg_id_;
  AsyncMutex reader_;
};

}  // namespace qv::ports
