/*
 * Wraps the GStreamer peer stack so that incoming data channel messages are counted and one of
 * them is damaged. The build callback wraps each peer connection it gets, the peer wraps the
 * channels it creates or is handed, and the channel filters what it receives. The wrappers made
 * for one provider share one FlipCount, so the count runs on across its channels and connections.
 * Other calls go straight to the wrapped object.
 */
#include "testing/qv-peer/peer_flip_channel.h"

#include <atomic>
#include <thread>

#include "core/services/nearby/webrtc/webrtc_sender_prepare.h"
#include "core/transports/webrtc/gst/gst_peer.h"
#include "core/transports/webrtc/transport.h"

namespace qv::peer {

namespace detail_peer_flip_channel {

namespace rtc = transports::webrtc;

// Shared by the wrappers of one provider. nth and damage are set before the first wrapper exists
// and only read afterwards; seen is atomic, so callbacks on different threads still draw distinct
// numbers.
struct FlipCount {
  // Messages are numbered from 1, so the default 0 matches none of them.
  std::uint64_t nth = 0;
  ChannelDamage damage = ChannelDamage::FlipBit;
  std::atomic<std::uint64_t> seen{0};
  // Whether the message goes on to the receiver.
  bool pass(crypto::Bytes& m, const std::shared_ptr<rtc::DataChannel>& channel) {
    // fetch_add returns the count before this message: with nth 3, the third message reads 2, and
    // 2 + 1 matches. The test is for equality, so the fourth and later ones pass untouched.
    if (seen.fetch_add(1) + 1 != nth) return true;
    if (damage == ChannelDamage::FlipBit) {
      // A 5-byte message has byte 2 changed, 0x41 becoming 0x40, and its length stays. An empty
      // one has no byte to flip but has still used up its number, so no later message is damaged
      // in its place.
      if (!m.empty()) m[m.size() / 2] ^= 0x01;
      return true;
    }
    // Not from inside the stack's own message callback.
    std::thread([channel] { channel->close(); }).detach();
    // The message is dropped here whether or not the close has happened yet. The detached thread
    // holds its own shared_ptr, which keeps the channel alive until close returns.
    return false;
  }
};

class FlippingChannel final : public rtc::DataChannel {
 public:
  FlippingChannel(std::shared_ptr<rtc::DataChannel> inner, std::shared_ptr<FlipCount> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  std::string label() const override { return inner_->label(); }
  bool is_open() const override { return inner_->is_open(); }
  // Outgoing messages are neither counted nor damaged; only the receiving side is.
  Status send(crypto::ByteView message) override { return inner_->send(message); }
  std::uint64_t buffered_amount() const override { return inner_->buffered_amount(); }
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override { inner_->set_buffered_amount_low_threshold(bytes); }
  void close() override { inner_->close(); }
  void on_message(std::function<void(crypto::Bytes)> fn) override {
    // Captures the count and the inner channel, not this, so the handler stays valid after the
    // wrapper is gone. pass takes the message by reference, so fn gets the flipped bytes.
    inner_->on_message([count = count_, inner = inner_, fn = std::move(fn)](crypto::Bytes m) {
      if (count->pass(m, inner)) fn(std::move(m));
    });
  }
  void on_open(std::function<void()> fn) override { inner_->on_open(std::move(fn)); }
  void on_close(std::function<void()> fn) override { inner_->on_close(std::move(fn)); }
  void on_buffered_amount_low(std::function<void()> fn) override { inner_->on_buffered_amount_low(std::move(fn)); }

 private:
  std::shared_ptr<rtc::DataChannel> inner_;
  std::shared_ptr<FlipCount> count_;
};

class FlippingPeer final : public rtc::PeerConnection {
 public:
  FlippingPeer(std::shared_ptr<rtc::PeerConnection> inner, std::shared_ptr<FlipCount> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  void on_local_candidate(std::function<void(std::optional<rtc::IceCandidate>)> fn) override {
    inner_->on_local_candidate(std::move(fn));
  }
  void on_ice_connection_state(std::function<void(rtc::IceConnState)> fn) override {
    inner_->on_ice_connection_state(std::move(fn));
  }
  void on_ice_gathering_state(std::function<void(rtc::IceGatherState)> fn) override {
    inner_->on_ice_gathering_state(std::move(fn));
  }
  void on_connection_state(std::function<void(rtc::PcState)> fn) override { inner_->on_connection_state(std::move(fn)); }
  void on_selected_pair(std::function<void(rtc::SelectedPair)> fn) override { inner_->on_selected_pair(std::move(fn)); }
  // Channels opened by the remote side arrive here and must be wrapped as well, or their messages
  // would bypass the count.
  void on_data_channel(std::function<void(std::shared_ptr<rtc::DataChannel>)> fn) override {
    inner_->on_data_channel([count = count_, fn = std::move(fn)](std::shared_ptr<rtc::DataChannel> ch) {
      fn(std::make_shared<FlippingChannel>(std::move(ch), count));
    });
  }
  Result<std::shared_ptr<rtc::DataChannel>> create_data_channel(std::string_view label) override {
    auto ch = inner_->create_data_channel(label);
    // A failed creation is handed on as it is; there is no channel to wrap.
    if (!ch) return ch;
    return std::shared_ptr<rtc::DataChannel>(std::make_shared<FlippingChannel>(std::move(*ch), count_));
  }
  boost::asio::awaitable<Result<std::string>> create_offer() override { return inner_->create_offer(); }
  boost::asio::awaitable<Result<std::string>> create_answer() override { return inner_->create_answer(); }
  boost::asio::awaitable<Status> set_local_description(bool offer, std::string sdp) override {
    return inner_->set_local_description(offer, std::move(sdp));
  }
  boost::asio::awaitable<Status> set_remote_description(bool offer, std::string sdp) override {
    return inner_->set_remote_description(offer, std::move(sdp));
  }
  Status add_ice_candidate(const rtc::IceCandidate& c) override { return inner_->add_ice_candidate(c); }
  void close_blocking() override { inner_->close_blocking(); }

 private:
  std::shared_ptr<rtc::PeerConnection> inner_;
  std::shared_ptr<FlipCount> count_;
};

}  // namespace detail_peer_flip_channel

std::shared_ptr<transports::TransportProvider> channel_damaging_transports(std::uint64_t nth_message,
                                                                          ChannelDamage damage) {
  using namespace detail_peer_flip_channel;
  auto count = std::make_shared<FlipCount>();
  count->nth = nth_message;
  count->damage = damage;
  rtc::PeerFactory stack = rtc::gst::gst_peer_factory();
  rtc::WebrtcEnv env;
  // The coroutine reads count after the co_await through the closure itself, so env.build must
  // outlive each call that is still running.
  env.build = [stack, count](std::vector<transports::IceServer> servers,
                             bool relay_only) -> boost::asio::awaitable<Result<std::shared_ptr<rtc::PeerConnection>>> {
    auto pc = co_await stack(std::move(servers), relay_only);
    if (!pc) co_return std::unexpected(std::move(pc.error()));
    co_return std::shared_ptr<rtc::PeerConnection>(std::make_shared<FlippingPeer>(std::move(*pc), count));
  };
  auto webrtc = std::make_shared<rtc::WebrtcTransport>(std::move(env), &nearby::webrtc_sender_prepare);
  return std::make_shared<transports::TransportProvider>(std::move(webrtc));
}

}  // namespace qv::peer
