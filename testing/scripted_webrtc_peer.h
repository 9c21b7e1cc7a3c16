// A WebRTC stack a test scripts: peer connections and data channels that do
// what the test says, at once, on the test's thread. Two linked connections
// "connect" once both have applied their remote description: the Offerer's
// channels open, and the Answerer is handed a channel of each label. Messages
// sent on a linked channel reach the other channel's handler.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/transports/webrtc/peer.h"

namespace qv::testing {

namespace rtc = qv::transports::webrtc;

class ScriptedChannel final : public rtc::DataChannel {
 public:
  explicit ScriptedChannel(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  bool is_open() const override { return open_; }
  Status send(crypto::ByteView message) override {
    if (!open_) return fail(ErrorKind::Transport, "webrtc: channel is not open");
    if (refuse_sends) return fail(ErrorKind::Transport, "webrtc: send refused");
    crypto::Bytes m(message.begin(), message.end());
    sent.push_back(m);
    buffered += held_back ? m.size() : 0;
    if (auto p = peer.lock(); p && !held_back) p->deliver(std::move(m));
    return {};
  }
  std::uint64_t buffered_amount() const override { return buffered; }
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override { low_threshold = bytes; }
  void close() override {
    if (!open_) return;
    open_ = false;
    if (on_close_) on_close_();
  }
  void on_message(std::function<void(crypto::Bytes)> fn) override { on_message_ = std::move(fn); }
  void on_open(std::function<void()> fn) override {
    on_open_ = std::move(fn);
    if (open_ && on_open_) on_open_();
  }
  void on_close(std::function<void()> fn) override { on_close_ = std::move(fn); }
  void on_buffered_amount_low(std::function<void()> fn) override { on_low_ = std::move(fn); }

  void open() {
    open_ = true;
    if (on_open_) on_open_();
  }
  void deliver(crypto::Bytes m) {
    if (on_message_) on_message_(std::move(m));
  }
  // The buffered amount drops to `to`; the low event fires when it crosses the threshold.
  void drain(std::uint64_t to = 0) {
    const bool crossed = buffered > low_threshold && to <= low_threshold;
    buffered = to;
    if (crossed && on_low_) on_low_();
  }

  std::weak_ptr<ScriptedChannel> peer;
  std::vector<crypto::Bytes> sent;
  std::uint64_t buffered = 0;
  std::uint64_t low_threshold = 0;
  bool held_back = false;    // sent bytes stay buffered and reach nobody
  bool refuse_sends = false;

 private:
  std::string label_;
  bool open_ = false;
  std::function<void(crypto::Bytes)> on_message_;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::function<void()> on_low_;
};

class ScriptedPeer final : public rtc::PeerConnection {
 public:
  ScriptedPeer(std::vector<transports::IceServer> s, bool relay) : servers(std::move(s)), relay_only(relay) {}

  void on_local_candidate(std::function<void(std::optional<rtc::IceCandidate>)> fn) override {
    std::lock_guard lock(mu_);
    local_candidate_ = std::move(fn);
  }
  void on_ice_connection_state(std::function<void(rtc::IceConnState)> fn) override { ice_state_ = std::move(fn); }
  void on_ice_gathering_state(std::function<void(rtc::IceGatherState)>) override {}
  void on_connection_state(std::function<void(rtc::PcState)>) override {}
  void on_selected_pair(std::function<void(rtc::SelectedPair)>) override {}
  void on_data_channel(std::function<void(std::shared_ptr<rtc::DataChannel>)> fn) override {
    data_channel_ = std::move(fn);
  }
  Result<std::shared_ptr<rtc::DataChannel>> create_data_channel(std::string_view label) override {
    auto ch = std::make_shared<ScriptedChannel>(std::string(label));
    channels.push_back(ch);
    return ch;
  }
  boost::asio::awaitable<Result<std::string>> create_offer() override { co_return sdp("offer"); }
  boost::asio::awaitable<Result<std::string>> create_answer() override { co_return sdp("answer"); }
  boost::asio::awaitable<Status> set_local_description(bool, std::string s) override {
    local_sdp = std::move(s);
    co_return Status{};
  }
  boost::asio::awaitable<Status> set_remote_description(bool, std::string s) override {
    remote_sdps.push_back(std::move(s));
    if (auto p = peer.lock(); p && !p->remote_sdps.empty()) connect(*p);
    co_return Status{};
  }
  Status add_ice_candidate(const rtc::IceCandidate& c) override {
    added.push_back(c);
    return {};
  }
  void close_blocking() override {
    std::unique_lock lock(mu_);
    ++closes;
    closed_cv_.wait(lock, [&] { return !hang_close; });
  }

  // The stack gathered `c`.
  void gather(const rtc::IceCandidate& c) {
    std::function<void(std::optional<rtc::IceCandidate>)> fn;
    {
      std::lock_guard lock(mu_);
      fn = local_candidate_;
    }
    if (fn) fn(c);
  }
  void ice(rtc::IceConnState s) {
    if (ice_state_) ice_state_(s);
  }
  // The peer announced a channel with this label (already open).
  std::shared_ptr<ScriptedChannel> announce(const std::string& label) {
    auto ch = std::make_shared<ScriptedChannel>(label);
    ch->open();
    if (data_channel_) data_channel_(ch);
    return ch;
  }
  void release_close() {
    {
      std::lock_guard lock(mu_);
      hang_close = false;
    }
    closed_cv_.notify_all();
  }
  int close_count() {
    std::lock_guard lock(mu_);
    return closes;
  }

  const std::vector<transports::IceServer> servers;
  const bool relay_only;
  std::weak_ptr<ScriptedPeer> peer;
  std::vector<std::shared_ptr<ScriptedChannel>> channels;
  std::optional<std::string> local_sdp;
  std::vector<std::string> remote_sdps;
  std::vector<rtc::IceCandidate> added;
  bool hang_close = false;
  bool connect_on_descriptions = true;

 private:
  static std::string sdp(const char* what) {
    return std::string("v=0\r\ns=") + what + "\r\na=mid:0\r\na=candidate:1 1 UDP 1 192.168.1.2 9 typ host\r\n"
           "a=end-of-candidates\r\n";
  }
  // Both ends applied their remote description: the Offerer's channels open
  // and each reaches the Answerer, linked.
  void connect(ScriptedPeer& other) {
    if (!connect_on_descriptions || !other.connect_on_descriptions) return;
    ScriptedPeer& offerer = channels.empty() ? other : *this;
    ScriptedPeer& answerer = channels.empty() ? *this : other;
    for (auto& ch : offerer.channels) {
      auto theirs = answerer.announce(ch->label());
      ch->peer = theirs;
      theirs->peer = ch;
      ch->open();
    }
  }

  std::mutex mu_;
  std::condition_variable closed_cv_;
  int closes = 0;
  std::function<void(std::optional<rtc::IceCandidate>)> local_candidate_;
  std::function<void(rtc::IceConnState)> ice_state_;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> data_channel_;
};

// A factory of scripted peers that keeps each one it built; the second of
// every two it builds is linked with the first.
struct ScriptedPeerFactory {
  std::vector<std::shared_ptr<ScriptedPeer>> built;
  rtc::PeerFactory factory() {
    return [this](std::vector<transports::IceServer> servers,
                  bool relay_only) -> boost::asio::awaitable<Result<std::shared_ptr<rtc::PeerConnection>>> {
      auto p = std::make_shared<ScriptedPeer>(std::move(servers), relay_only);
      built.push_back(p);
      if (built.size() % 2 == 0) {
        auto& first = built[built.size() - 2];
        first->peer = p;
        p->peer = first;
      }
      co_return std::shared_ptr<rtc::PeerConnection>(p);
    };
  }
};

}  // namespace qv::testing
