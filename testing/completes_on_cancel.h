// A step that had already finished when its cancel came: it stays pending
// until a cancel reaches it, then completes with its value all the same, the
// completion queued behind the handler that cancelled. That is what a read
// looks like whose bytes arrived in the same scheduler turn as the timer that
// cancels it, with the timer's handler run first; no real time passes.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::testing {

template <class T>
boost::asio::awaitable<T> completes_on_cancel(T value) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [value = std::move(value)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (!slot.is_connected()) return;  // nothing can cancel it: it never completes
        auto ex = asio::get_associated_executor(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        slot.assign([held, slot, ex, value = std::move(value)](asio::cancellation_type) mutable {
          if (!*held) return;  // a second cancel
          asio::post(ex, [h = std::move(**held), slot, value = std::move(value)]() mutable {
            slot.clear();
            std::move(h)(std::move(value));
          });
          held->reset();
        });
      },
      asio::use_awaitable);
}

}  // namespace qv::testing
