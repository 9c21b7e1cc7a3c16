// A notification frame from the signalling server (or anyone on its path),
// as the friend push listener takes it: decoded, turned into the listener's
// event, and a settled offer's reason. Beyond not crashing: a relayed
// payload, an error or a wake-up never reaches the listener, an event
// carries the frame's own type and account fields untouched, and a
// settlement reason is one the offer inbox knows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/session/offers/offer_inbox.h"
#include "core/wires/server_signal/signal_client.h"
#include "core/wires/server_signal/signal_frame.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = qv::wires::decode_signal_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  const qv::wires::Frame copy = *frame;
  auto event = qv::wires::listener_event_of(std::move(*frame));
  if (copy.t == "deliver" || copy.t == "error" || copy.t == "offer_notify" || copy.t == "mailbox_notify") {
    QV_FUZZ_CHECK(!event.has_value());
  }
  if (!event) return 0;
  QV_FUZZ_CHECK(event->t == copy.t);
  QV_FUZZ_CHECK(event->account == copy.account);
  QV_FUZZ_CHECK(event->from_account == copy.from_account);
  QV_FUZZ_CHECK(event->online_devices == copy.online_devices);
  const std::string_view reason = qv::session::offer_settled_reason(event->status);
  QV_FUZZ_CHECK(reason == "cancelled" || reason == "expired" || reason == "settled");
  return 0;
}
