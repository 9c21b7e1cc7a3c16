// The two devices of one account the offer tests run on: each a core session
// of its own on the test account server and one stepped clock, with what
// their offer listeners heard, and a loopback port that never answers.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <condition_variable>
#include <future>
#include <functional>
#include <mutex>

#include "core/domain/versioned_json_fields.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/offer_seal.h"
#include "core/services/nearby/pairing_peers.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "testing/null_receive_listener.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/offers/post_accept.h"
#include "core/session/presence/presence_net_fixture.h"
#include "core/session/presence/session_presence.h"
#include "core/session/store_file.h"
#include "core/session/transfer_history.h"
#include "testing/eventually.h"
#include "testing/offer_road_steps.h"

namespace qv::session {
namespace offer_net_test_detail {

using namespace presence_testing;
using qv::testing::eventually;

// A loopback port that takes connections into its backlog and never answers
// on them: a server or a peer that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  // A connection waits in the backlog.
  bool called() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Every listener call, as one line each.
class RecordingOffers final : public OfferListener {
 public:
  void on_incoming_offer(const IncomingOfferRecord& r) override {
    std::string names;
    for (const auto& f : r.files) names += (names.empty() ? "" : ",") + f.name;
    add("incoming " + r.offer_id + " " + names + (r.group ? " group" : ""));
  }
  void on_offer_status(std::string_view id, std::string_view status) override {
    add("status " + std::string(id) + " " + std::string(status));
  }
  void on_transfer_fallback_available(std::string_view id, std::string_view, std::string_view) override {
    add("fallback " + std::string(id));
  }
  void on_offer_dismissed(std::string_view id, std::string_view reason) override {
    add("dismissed " + std::string(id) + " " + std::string(reason));
    if (when_dismissed) when_dismissed(id, reason);
  }
  // Runs inside the dismissal, as a delivery arriving at that moment would.
  std::function<void(std::string_view, std::string_view)> when_dismissed;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    const auto l = lines();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }
  std::size_t count_prefix(const std::string& prefix) const {
    const auto l = lines();
    return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), [&](const std::string& x) { return x.starts_with(prefix); }));
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class OfferNet : public PresenceNetFixture {
 protected:
  void SetUp() override {
    PresenceNetFixture::SetUp();
    if (HasFatalFailure()) return;
    // Each device's roster lists the other, as after a roster sync.
    ASSERT_TRUE(qv::testing::add_to_test_roster(a_->roster_slot(), a_->identity_context(), *b_->identity().current_self_cert()));
    ASSERT_TRUE(qv::testing::add_to_test_roster(b_->roster_slot(), b_->identity_context(), *a_->identity().current_self_cert()));
    a_->set_offer_listener(a_seen_);
    b_->set_offer_listener(b_seen_);
    pa_ = install_session_presence(*a_);
    pb_ = install_session_presence(*b_);
    record_sends(*a_);
    std::filesystem::create_directories(dirs_.path() / "downloads");
    ASSERT_TRUE(session_set_download_dir(*b_, dirs_.path() / "downloads"));
    std::ofstream(dirs_.path() / "notes.txt") << "twelve bytes";
  }

  // The sender's post-accept send is recorded here; the real one runs
  // between two programs (testing/qv-peer).
  void record_sends(CoreSession& core) {
    core.offers().book->send_attempt.with([&](offers::OfferSendAttempt& seam) {
      seam = [this](CoreSession&, const offers::OfferSendJob& job, const std::shared_ptr<sessions::SendListener>&) -> Status {
        std::lock_guard lock(sent_mu_);
        sent_.push_back(job);
        if (send_error_) return std::unexpected(*send_error_);
        return {};
      };
    });
  }

  // `from` has `to`'s LAN control address on record.
  static void note_address(CoreSession& from, CoreSession& to, std::uint16_t port) {
    auto host = std::dynamic_pointer_cast<nearby::CoreNearbyHost>(nearby::core_nearby_host(from.shared_from_this()));
    ASSERT_TRUE(host);
    host->pairing_peers().note_pairing_peer_address(
        device_of(to), ports::SocketEndpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  // B's receiver on loopback, its control address on A's record; stop it
  // before the sessions go. Null when it did not start.
  std::unique_ptr<sessions::CoreReceiver> b_listens_on_the_lan() {
    auto receiver = receiver_of(*b_);
    if (!receiver || !receiver->control_addr()) return nullptr;
    note_address(*a_, *b_, receiver->control_addr()->port);
    return receiver;
  }
  // A receiver of `core` on loopback, which also serves relayed lanes.
  static std::unique_ptr<sessions::CoreReceiver> receiver_of(CoreSession& core) {
    sessions::ReceiverOptions options;
    options.bind_ip = "127.0.0.1";
    options.data_port = 0;
    options.control_port = 0;
    auto receiver = sessions::start_receiver(core, std::make_shared<qv::testing::NullReceiveListener>(), options);
    EXPECT_TRUE(receiver) << debug_qv_error(receiver.error());
    return receiver ? std::move(*receiver) : nullptr;
  }

  // B beats, so that the server counts it online and a device offer to it is "pending".
  void b_online() {
    ASSERT_TRUE(b_->presence_port()->start_heartbeat());
    ASSERT_TRUE(eventually([&] { return lists(same_account_online(*b_), device_of(*b_)); }));
  }

  std::string offer(std::optional<std::string> target) {
    auto meta = transfer::file_meta_of(dirs_.path() / "notes.txt", transfer::kDefaultBlockSize);
    EXPECT_TRUE(meta);
    CreateOfferRequest r;
    r.to_account = a_->identity().current_account_id()->text();
    r.files.push_back(sessions::SendFile{*meta, dirs_.path() / "notes.txt"});
    r.target_device = std::move(target);
    auto id = create_transfer_offer_core(*a_, std::move(r));
    EXPECT_TRUE(id) << (id ? "" : debug_qv_error(id.error()));
    return id.value_or("");
  }

  // B's next beat, at once.
  void b_beats() { ASSERT_TRUE(qv::testing::beat_now(clock_, *b_, *pb_)); }

  nlohmann::json server_offer(const std::string& id) { return qv::testing::server_offer(*server_, id); }
  std::size_t calls(const std::string& id, const std::string& call) { return qv::testing::offer_calls(*server_, id, call); }
  template <class P>
  bool advance_until(P pred, std::uint64_t step_ms, int steps = 40) {
    return qv::testing::advance_until(clock_, pred, step_ms, steps);
  }
  // One tick of A's status poll: the clock past its sleep, then its request.
  bool poll_tick(const std::string& id) { return qv::testing::poll_tick(clock_, *server_, id); }

  std::string file_text(CoreSession& core, std::string_view name) {
    return read_store_text(core.data_dir(), name).value_or("<none>");
  }

  std::shared_ptr<RecordingOffers> a_seen_ = std::make_shared<RecordingOffers>();
  std::shared_ptr<RecordingOffers> b_seen_ = std::make_shared<RecordingOffers>();
  std::shared_ptr<SessionPresence> pa_;
  std::shared_ptr<SessionPresence> pb_;
  std::size_t attempts() {
    std::lock_guard lock(sent_mu_);
    return sent_.size();
  }

  std::mutex sent_mu_;
  std::vector<offers::OfferSendJob> sent_;
  std::optional<QvError> send_error_;  // what every attempt ends with; none: delivered
};

}  // namespace offer_net_test_detail
}  // namespace qv::session
