#include "core/services/enroll/enroll_link_wire.h"

#include <utility>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/async_mutex.h"
#include "core/services/enroll/enroll_error.h"
#include "core/wires/control/control_checks.h"
#include "core/wires/control/control_codec.h"

namespace qv::enroll {
namespace detail_enroll_link_wire {
constexpr std::string_view kLinkLog = "qv::svc::enroll";
}  // namespace detail_enroll_link_wire

struct EnrollLinkWire::Stash {
  AsyncMutex lock;
  std::optional<Result<wires::ControlMessage>> held;
};

EnrollLinkWire::EnrollLinkWire(std::shared_ptr<ports::ControlTransport> link, crypto::ByteArray<16> lane)
    : link_(std::move(link)), lane_(lane), stash_(std::make_unique<Stash>()) {}

EnrollLinkWire::~EnrollLinkWire() = default;

namespace detail_enroll_link_wire {

boost::asio::awaitable<Status> send_line(std::shared_ptr<ports::ControlTransport> link, std::string lane,
                                         std::string_view kind, Result<std::string> line) {
  if (!line) co_return std::unexpected(std::move(line.error()));
  wires::ControlMessage msg = wires::LinkEnroll{lane, std::move(*line)};
  auto measured = wires::encode_control_line(msg);
  if (!measured) co_return enroll_fail(EnrollErrorKind::Internal, "enroll encode: " + measured.error().text);
  const std::size_t bytes = measured->size();
  if (bytes > wires::kLinkEnrollLineCap) {
    log::warn(kLinkLog, "enroll line refused before the write: over the link-enroll cap",
              {{"invite", true}, {"lane", lane}, {"kind", kind}, {"bytes", bytes}, {"cap", wires::kLinkEnrollLineCap}});
    co_return enroll_fail(EnrollErrorKind::Link,
                          fmt::format("link-enroll {}: {} bytes exceeds {}", kind, bytes, wires::kLinkEnrollLineCap));
  }
  auto sent = co_await link->send(std::move(msg));
  if (!sent) co_return sent;
  log::info(kLinkLog, "enroll line sent over the link", {{"invite", true}, {"lane", lane}, {"kind", kind}, {"bytes", bytes}});
  co_return Status{};
}

}  // namespace detail_enroll_link_wire

// Not a coroutine: the line is encoded at the call.
boost::asio::awaitable<Status> send_enroll_line_over_link(EnrollLinkWire& w, const EnrollWireMessage& m) {
  return detail_enroll_link_wire::send_line(w.link_, crypto::hex_lower(w.lane_), enroll_message_kind(m),
                                            encode_enroll_line(m));
}

boost::asio::awaitable<Result<EnrollWireMessage>> receive_link_enroll(EnrollLinkWire& w) {
  using detail_enroll_link_wire::kLinkLog;
  auto guard = co_await w.stash_->lock.lock();
  const std::string lane = crypto::hex_lower(w.lane_);
  for (;;) {
    std::optional<Result<wires::ControlMessage>> held = std::exchange(w.stash_->held, std::nullopt);
    if (!held) held.emplace(co_await w.link_->recv());
    Result<wires::ControlMessage> got = std::move(*held);
    if (!got) co_return std::unexpected(std::move(got.error()));
    auto* le = std::get_if<wires::LinkEnroll>(&*got);
    if (le == nullptr) {
      log::debug(kLinkLog, "skipping a line that is not link-enroll on an invite lane",
                 {{"invite", true}, {"lane", lane}, {"kind", wires::control_message_type_name(*got)}});
      continue;
    }
    auto m = decode_enroll_line(le->line);
    if (!m) {
      co_return enroll_fail(EnrollErrorKind::Malformed,
                            fmt::format("enroll decode failed ({})", enroll_decode_class_name(m.error().cls)));
    }
    log::info(kLinkLog, "enroll line received over the link",
              {{"invite", true}, {"lane", lane}, {"kind", enroll_message_kind(*m)}});
    co_return std::move(*m);
  }
}

boost::asio::awaitable<void> wait_link_failed(EnrollLinkWire& w) {
  {
    auto guard = co_await w.stash_->lock.lock();
    if (!w.stash_->held) w.stash_->held = co_await w.link_->recv();
    if (!*w.stash_->held) co_return;
  }
  // A message is waiting for the next receive: the link is alive, so this
  // watch never fires; it ends only when its waiter cancels it.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace qv::enroll
