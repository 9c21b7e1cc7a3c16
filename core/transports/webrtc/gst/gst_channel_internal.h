// DataChannel over a GstWebRTCDataChannel.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/transports/webrtc/gst/gst_stack_internal.h"
#include "core/transports/webrtc/peer.h"

namespace qv::transports::webrtc::gst {

// The channel's handlers, read by the stack's callbacks on its own threads.
struct ChannelSlots {
  std::mutex mu;
  std::function<void(crypto::Bytes)> message;
  std::function<void()> open;
  std::function<void()> close;
  std::function<void()> low;

  template <class F>
  F get(F ChannelSlots::*member) {
    std::lock_guard lock(mu);
    return this->*member;
  }
};

class GstChannel final : public DataChannel {
 public:
  // Takes a reference of its own; disconnects its handlers when it goes.
  explicit GstChannel(GstWebRTCDataChannel* ch);
  ~GstChannel() override;

  std::string label() const override;
  bool is_open() const override;
  Status send(crypto::ByteView message) override;
  std::uint64_t buffered_amount() const override;
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
  void close() override;

  void on_message(std::function<void(crypto::Bytes)> fn) override { set(&ChannelSlots::message, std::move(fn)); }
  void on_open(std::function<void()> fn) override;
  void on_close(std::function<void()> fn) override { set(&ChannelSlots::close, std::move(fn)); }
  void on_buffered_amount_low(std::function<void()> fn) override { set(&ChannelSlots::low, std::move(fn)); }

 private:
  template <class F>
  void set(F ChannelSlots::*member, F fn) {
    std::lock_guard lock(slots_->mu);
    slots_.get()->*member = std::move(fn);
  }

  GstWebRTCDataChannel* ch_;
  std::shared_ptr<ChannelSlots> slots_ = std::make_shared<ChannelSlots>();
};

}  // namespace qv::transports::webrtc::gst
