// A GstPromise awaited by a coroutine: the stack's thread answers, the
// coroutine waits on its own executor.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/platform/watch.h"
#include "core/transports/webrtc/gst/gst_stack_internal.h"

namespace qv::transports::webrtc::gst {

struct PromiseBox {
  platform::Watch<bool> done{false};
  static void changed(GstPromise*, gpointer data) { (*static_cast<std::shared_ptr<PromiseBox>*>(data))->done.publish(true); }
  static void free(gpointer data) { delete static_cast<std::shared_ptr<PromiseBox>*>(data); }
};

// Emits a signal through `emit` with a new promise and waits for its reply;
// the reply's structure is copied out (null for an empty reply) and the caller
// frees it. Fails Cancelled when the wait is cancelled, Transport "webrtc:
// ..." when the stack does not answer or answers with an error.
template <class Emit>
boost::asio::awaitable<Result<GstStructure*>> await_promise(Emit emit) {
  auto box = std::make_shared<PromiseBox>();
  auto sub = box->done.subscribe();
  GstPromise* p = gst_promise_new_with_change_func(&PromiseBox::changed, new std::shared_ptr<PromiseBox>(box),
                                                   &PromiseBox::free);
  emit(p);
  while (!box->done.get()) {
    if (co_await sub.changed() != platform::WatchWake::Changed) {
      gst_promise_interrupt(p);
      gst_promise_unref(p);
      co_return fail(ErrorKind::Cancelled, "webrtc: cancelled");
    }
  }
  const GstPromiseResult result = gst_promise_wait(p);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(p);
    co_return fail(stack_error("the stack did not answer"));
  }
  const GstStructure* reply = gst_promise_get_reply(p);
  GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
  gst_promise_unref(p);
  if (copy && gst_structure_has_field(copy, "error")) {
    GError* err = nullptr;
    gst_structure_get(copy, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "error";
    if (err) g_error_free(err);
    gst_structure_free(copy);
    co_return fail(stack_error(text));
  }
  co_return copy;
}

}  // namespace qv::transports::webrtc::gst
