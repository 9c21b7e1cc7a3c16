// Offers between two devices of one account on the test account server, each
// a core session of its own, on one stepped clock: the sender's offer reaches
// the sibling's inbox through its heartbeat, and the answer, the silence or
// the cancel comes back to the sender through its status poll.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <condition_variable>
#include <future>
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
  }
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
  void b_beats() {
    const auto beats = b_->account_live_times().last_presence_ping_secs.load();
    clock_.advance(1'000);
    pb_->kick()->publish(++kicks_);
    // The kick settles for 100 ms on the clock before the beat.
    ASSERT_TRUE(advance_until([&] { return b_->account_live_times().last_presence_ping_secs.load() > beats; }, 100));
  }

  nlohmann::json server_offer(const std::string& id) {
    auto listed = server_->get_json("/_test/offers");
    EXPECT_TRUE(listed) << listed.error();
    for (const auto& o : listed.value_or(nlohmann::json::object()).value("offers", nlohmann::json::array())) {
      if (o.value("offer_id", "") == id) return o;
    }
    return nlohmann::json::object();
  }
  std::size_t calls(const std::string& id, const std::string& call) {
    const auto o = server_offer(id);
    const auto list = o.value("calls", nlohmann::json::array());
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), call));
  }
  // Steps the clock by `step_ms` until `pred` holds, giving the sessions a
  // moment after each step; a sleeper that parks after a step is woken by the
  // next one.
  template <class P>
  bool advance_until(P pred, std::uint64_t step_ms, int steps = 40) {
    for (int i = 0; i < steps; ++i) {
      clock_.advance(step_ms);
      for (int j = 0; j < 10; ++j) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return pred();
  }
  // One tick of A's status poll: the clock past its sleep, then its request.
  bool poll_tick(const std::string& id) {
    const std::size_t before = calls(id, "status");
    return advance_until([&] { return calls(id, "status") > before; }, 2'000);
  }

  std::string file_text(CoreSession& core, std::string_view name) {
    return read_store_text(core.data_dir(), name).value_or("<none>");
  }

  std::shared_ptr<RecordingOffers> a_seen_ = std::make_shared<RecordingOffers>();
  std::shared_ptr<RecordingOffers> b_seen_ = std::make_shared<RecordingOffers>();
  std::shared_ptr<SessionPresence> pa_;
  std::shared_ptr<SessionPresence> pb_;
  std::uint64_t kicks_ = 0;
  std::size_t attempts() {
    std::lock_guard lock(sent_mu_);
    return sent_.size();
  }

  std::mutex sent_mu_;
  std::vector<offers::OfferSendJob> sent_;
  std::optional<QvError> send_error_;  // what every attempt ends with; none: delivered
};

TEST_F(OfferNet, AnOfferSurfacesOnceOnTheSiblingAndItsAcceptStartsTheSendToIt) {
  b_online();
  const std::string id = offer(std::nullopt);
  EXPECT_EQ(a_seen_->lines(), std::vector<std::string>{"status " + id + " pending"});
  EXPECT_NE(file_text(*a_, "pending_sends.json").find(R"("target_device":null,"seq":1})"), std::string::npos);

  b_beats();
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming " + id + " notes.txt") == 1; }));
  b_beats();  // still listed by the server: not surfaced again
  EXPECT_EQ(b_seen_->count_prefix("incoming "), 1u);

  ASSERT_TRUE(respond_to_offer(*b_, id, true));
  EXPECT_EQ(file_text(*b_, "answered_offers.json"), "{\"" + id + R"(":{"accept":true,"phase":"PendingServer"}})");
  // A second answer (a click racing another) sends nothing.
  ASSERT_TRUE(respond_to_offer(*b_, id, false));
  EXPECT_EQ(calls(id, "accept") + calls(id, "decline"), 1u);

  ASSERT_TRUE(poll_tick(id));
  ASSERT_TRUE(eventually([&] { return a_seen_->count("status " + id + " accepted") == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sent_mu_);
    return sent_.size() == 1;
  }));
  std::lock_guard lock(sent_mu_);
  EXPECT_EQ(sent_[0].target_device, device_of(*b_));
  EXPECT_EQ(sent_[0].files.at(0).path, dirs_.path() / "notes.txt");
  EXPECT_EQ(accept_device_of_offer(*a_, id), device_of(*b_));
  EXPECT_TRUE(eventually([&] { return file_text(*a_, "pending_sends.json") == "{}"; }));
}

TEST_F(OfferNet, AnOfferAcceptedAfterTheSenderRestartedStillSendsItsFiles) {
  b_online();
  const std::string id = offer(std::nullopt);
  // The sender goes down with the offer pending and comes up again.
  pa_.reset();
  a_.reset();
  a_ = open("a");
  ASSERT_TRUE(a_);
  record_sends(*a_);
  ASSERT_TRUE(a_->offers().pending.with([&](const offers::PendingSends& t) { return offers::find_pending_send(t, id) != nullptr; }));

  post_accept_on_accept(*a_, id);
  ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
  std::lock_guard lock(sent_mu_);
  ASSERT_EQ(sent_[0].files.size(), 1u);
  EXPECT_EQ(sent_[0].files[0].path, dirs_.path() / "notes.txt");
  EXPECT_EQ(sent_[0].files[0].meta.file_name, "notes.txt");
  EXPECT_EQ(sent_[0].files[0].meta.size, 12u);
}

TEST_F(OfferNet, ADeclineEndsTheOfferWithADeclinedRowAndNoMailbox) {
  b_online();
  const std::string id = offer(device_of(*b_));
  b_beats();
  ASSERT_TRUE(eventually([&] { return b_seen_->count_prefix("incoming " + id) == 1; }));
  ASSERT_TRUE(respond_to_offer(*b_, id, false));
  ASSERT_TRUE(poll_tick(id));
  ASSERT_TRUE(eventually([&] { return a_seen_->count("status " + id + " declined") == 1; }));
  ASSERT_TRUE(eventually([&] { return find_history_record(*a_, id).has_value(); }));
  const auto row = *find_history_record(*a_, id);
  EXPECT_EQ(row.status.kind, TransferStatus::Kind::Declined);
  EXPECT_EQ(row.status.by, StatusSide::Peer);
  EXPECT_EQ(a_seen_->count_prefix("fallback "), 0u);
  EXPECT_TRUE(eventually([&] { return file_text(*a_, "pending_sends.json") == "{}"; }));
  EXPECT_EQ(offer_has_ended(*a_, id), offers::OfferEnd::Declined);
}

TEST_F(OfferNet, AnUnansweredOfferExpiresAfterFifteenRequestsAndOnlyADeviceOfferOffersTheMailbox) {
  b_online();
  for (const bool to_device : {true, false}) {
    SCOPED_TRACE(to_device ? "to one device" : "to the account");
    const std::string id = offer(to_device ? std::optional<std::string>(device_of(*b_)) : std::nullopt);
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(poll_tick(id)) << "tick " << i;
    ASSERT_TRUE(eventually([&] { return a_seen_->count("status " + id + " expired") == 1; }));
    // The poll has ended: no sixteenth request.
    EXPECT_TRUE(eventually([&] {
      return a_->offers().book->poll_tasks.with([&](const CappedOrderedMap<JoinHandle>& polls) {
        const auto* h = polls.find(id);
        return h && h->is_finished();
      });
    }));
    EXPECT_EQ(calls(id, "status"), 15u);
    EXPECT_EQ(a_seen_->count("fallback " + id), to_device ? 1u : 0u);
  }
}

TEST_F(OfferNet, ACancelSendsOneDeleteAndDropsALaterPending) {
  b_online();
  const std::string id = offer(std::nullopt);
  ASSERT_TRUE(cancel_transfer_offer_core(*a_, id));
  EXPECT_EQ(a_seen_->count("status " + id + " cancelled"), 1u);
  ASSERT_TRUE(eventually([&] { return calls(id, "delete") == 1; }));
  EXPECT_FALSE(apply_offer_status(*a_, id, "pending"));
  EXPECT_TRUE(apply_offer_status(*a_, id, "cancelled"));
  EXPECT_EQ(file_text(*a_, "pending_sends.json"), "{}");

  for (const std::string bad : {std::string(), std::string(65, 'a')}) {
    auto refused = cancel_transfer_offer_core(*a_, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "cancel: bad offer id " + bad);
  }
  EXPECT_TRUE(cancel_transfer_offer_core(*a_, std::string(64, 'a')));
}

TEST_F(OfferNet, AnAcceptTheServerRefusesLeavesNoAnswerAndNoPreauthorisation) {
  b_online();
  const std::string id = offer(std::nullopt);
  b_beats();
  ASSERT_TRUE(eventually([&] { return b_seen_->count_prefix("incoming " + id) == 1; }));
  ASSERT_TRUE(server_->inject({{"method", "POST"}, {"path", "/api/v1/transfer/offers/" + id + "/respond"},
                               {"status", 503}, {"times", 1}}));
  auto refused = respond_to_offer(*b_, id, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(file_text(*b_, "answered_offers.json"), "{}");
  EXPECT_FALSE(is_offer_answered(*b_, id));
  // The sender's session of this transfer finds no pre-authorisation: it asks.
  const std::string account = a_->identity().current_account_id()->text();
  const std::string hint = a_->offers().pending.with(
      [&](const offers::PendingSends& t) { return offers::find_pending_send(t, id)->session_hint; });
  auto host = nearby::core_nearby_host(b_);
  EXPECT_FALSE(host->friend_transfer_accepted(account, hint));
  EXPECT_FALSE(offer_account_recently_accepted(*b_, account));
  // The user may answer again; then the transfer's session skips consent.
  ASSERT_TRUE(respond_to_offer(*b_, id, true));
  EXPECT_TRUE(host->friend_transfer_accepted(account, hint));
  EXPECT_TRUE(offer_account_recently_accepted(*b_, account));
}

TEST_F(OfferNet, PostAcceptRetriesTwiceAfterItsBackOffsAndEndsByWhatTheLastAttemptSaid) {
  struct Case {
    const char* name;
    QvError error;
    std::size_t attempts;
    TransferStatus::Kind row;
    std::size_t fallbacks;
  };
  const std::vector<Case> cases = {
      {"a passing failure", {ErrorKind::Transport, "lan control dial timed out"}, 3, TransferStatus::Kind::Failed, 1},
      {"the peer declined", {ErrorKind::Transport, "the transfer was declined: Peer"}, 1, TransferStatus::Kind::Declined, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(sent_mu_);
      sent_.clear();
      send_error_ = c.error;
    }
    // An offer to the account: its expiry offers no mailbox of its own.
    const std::string id = offer(std::nullopt);
    ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
    ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
    if (c.attempts > 1) {
      // 5 s, then 15 s on the clock between the attempts.
      std::uint64_t from = clock_.mono_ms();
      ASSERT_TRUE(advance_until([&] { return attempts() == 2; }, 250));
      EXPECT_GE(clock_.mono_ms() - from, 5'000u);
      EXPECT_LT(clock_.mono_ms() - from, 6'000u);
      from = clock_.mono_ms();
      ASSERT_TRUE(advance_until([&] { return attempts() == 3; }, 1'000));
      EXPECT_GE(clock_.mono_ms() - from, 15'000u);
      EXPECT_LT(clock_.mono_ms() - from, 17'000u);
    }
    ASSERT_TRUE(eventually([&] {
      auto row = find_history_record(*a_, id);
      return row && row->status.kind == c.row;
    }));
    const auto ladder_ended = [&] {
      return a_->offers().book->runs.with([](const std::set<std::string>& r) { return r.empty(); });
    };
    ASSERT_TRUE(eventually(ladder_ended));
    EXPECT_TRUE(eventually([&] { return a_seen_->count("fallback " + id) == c.fallbacks; }));
    EXPECT_EQ(attempts(), c.attempts);
    // A second accept does not run the ladder again.
    ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
    if (c.fallbacks == 1) {
      // A retry that fails again sends no second mailbox notice.
      ASSERT_TRUE(retry_offer_send(*a_, id));
      ASSERT_TRUE(eventually([&] { return attempts() == c.attempts + 1; }));
      ASSERT_TRUE(advance_until([&] { return attempts() == c.attempts + 3; }, 1'000));
      ASSERT_TRUE(eventually(ladder_ended));
      EXPECT_EQ(a_seen_->count("fallback " + id), 1u);
    }
    EXPECT_EQ(attempts(), c.fallbacks == 1 ? c.attempts + 3 : c.attempts);
  }
}

TEST_F(OfferNet, AStuckAttemptIsAbandonedAfterThirtySecondsAndOneWithItsSessionOpenAtTheCeiling) {
  // Shared with the attempts' workers, which an abandoned attempt leaves running.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> started{0};
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  a_->offers().book->send_attempt.with([gate](offers::OfferSendAttempt& seam) {
    seam = [gate](CoreSession&, const offers::OfferSendJob&, const std::shared_ptr<sessions::SendListener>& l) -> Status {
      // From the third on, an attempt has its session open and sends a little.
      if (gate->started.fetch_add(1) >= 2) l->on_bytes_sent(std::string(32, 'e'), "file", 1);
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->released; });
      return fail(ErrorKind::Transport, "released");
    };
  });
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->release(); }
  } release_at_end{gate};
  auto& started = gate->started;

  const std::string stuck = offer(std::nullopt);
  std::uint64_t from = clock_.mono_ms();
  ASSERT_TRUE(post_accept_begin(*a_, stuck, false, false));
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  ASSERT_TRUE(advance_until([&] { return started.load() == 2; }, 1'000, 60));
  // 30 s without progress, then the 5 s pause.
  EXPECT_GE(clock_.mono_ms() - from, 35'000u);
  EXPECT_LT(clock_.mono_ms() - from, 38'000u);

  const std::string sending = offer(std::nullopt);
  // The first offer's ladder goes on with its own attempts meanwhile.
  from = clock_.mono_ms();
  ASSERT_TRUE(post_accept_begin(*a_, sending, false, false));
  ASSERT_TRUE(advance_until([&] {
    auto row = find_history_record(*a_, sending);
    return row && row->status.kind == TransferStatus::Kind::Failed;
  }, 2'000, 80));
  EXPECT_GE(clock_.mono_ms() - from, 120'000u);
  EXPECT_LT(clock_.mono_ms() - from, 126'000u);
  EXPECT_EQ(find_history_record(*a_, sending)->failure_reason.value_or("").find("absolute ceiling") != std::string::npos, true)
      << find_history_record(*a_, sending)->failure_reason.value_or("");

  // The first offer's ladder waits on this clock for its next bound and holds
  // the core meanwhile: let its attempts go and run it to its end, or the
  // core's close would wait on a clock nobody steps any more.
  gate->release();
  ASSERT_TRUE(advance_until([&] {
    auto row = find_history_record(*a_, stuck);
    return row && row->status.kind == TransferStatus::Kind::Failed;
  }, 2'000, 120));
}

TEST_F(OfferNet, AServerlessOfferReachesTheSiblingOverTheLanLine) {
  // B listens on the LAN; A has its control address on record and no server.
  auto receiver = b_listens_on_the_lan();
  ASSERT_TRUE(receiver);
  a_->signal_url_slot().with([](std::optional<std::string>& u) { u = "wss://127.0.0.1:1/ws"; });

  const std::string id = offer(std::nullopt);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(a_seen_->lines(), std::vector<std::string>{"status " + id + " pending"});
  EXPECT_FALSE(a_->offers().book->poll_tasks.with([&](const CappedOrderedMap<JoinHandle>& p) { return p.contains(id); }));
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming " + id + " notes.txt") == 1; })) << ::testing::PrintToString(b_seen_->lines());
  sessions::stop_receiver(receiver);  // before the sessions go
}

// The inbox alone, fed on A directly with offers sealed to its account.
class OfferInbox : public OfferNet {
 protected:
  crypto::Bytes sealed(const offers::OfferPlaintext& p) {
    auto material = identity::keystore_identity_material(a_->keystore()).value();
    return offers::seal_offer_payload(material.account_public, offers::encode_offer_plaintext(p).value()).value();
  }
  offers::OfferPlaintext plain() {
    offers::OfferPlaintext p;
    p.files = {{"a.txt", 3}};
    p.sender_device_id = device_of(*b_);
    p.session_hint = std::string(32, 'c');
    return p;
  }
  void feed(const std::string& id, const crypto::Bytes& blob, std::string from = "") {
    if (from.empty()) from = a_->identity().current_account_id()->text();
    open_sealed_offers(*a_, PendingOfferItem{id, from, blob, -5}, true, true);
  }
  // A friend of A's, as its contact store holds one.
  void friend_with(const std::string& account, bool auto_accept) {
    friends::SyncedContact c;
    c.account_id = account;
    c.level = ContactLevel::Friend;
    c.auto_accept = auto_accept;
    a_->friends().contacts.with([&](friends::ContactStore& s) {
      s.fields[friends::contact_key(account)] = VersionedJsonField{friends::contact_to_sync_value(c), 1, 1, "w"};
    });
  }
  // An answer recorded as a first answer records it, without its legs.
  bool record_test_answer(const std::string& id) {
    return a_->offers().answered.with([&](offers::AnsweredOffers& a) {
      a.insert(id, offers::AnsweredOffer{true, offers::AnswerPhase::PendingServer});
      return true;
    });
  }
};

TEST_F(OfferInbox, WhatIsNeverSurfacedAndWhatIsTriedAgain) {
  const std::string self = device_of(*a_);
  // 47 bytes: undecryptable and never examined again.
  feed("short", crypto::Bytes(47, 0));
  feed("short", sealed(plain()));
  // Another device's offer is not surfaced here, nor marked seen.
  auto other = plain();
  other.target_device = std::string(64, 'e');
  feed("elsewhere", sealed(other));
  auto mine = plain();
  mine.target_device = self;
  feed("elsewhere", sealed(mine));
  // A bad group id drops the group, not the offer.
  auto grouped = plain();
  grouped.group = offers::GroupTag{std::string(15, 'a'), "g"};
  feed("grouped", sealed(grouped));
  // A blocked sender's offer is dropped before it is opened.
  const std::string blocked(64, 'b');
  friends::SyncedContact c;
  c.account_id = blocked;
  c.level = ContactLevel::Blocked;
  a_->friends().contacts.with([&](friends::ContactStore& s) {
    s.fields[friends::contact_key(blocked)] = VersionedJsonField{friends::contact_to_sync_value(c), 1, 1, "w"};
  });
  feed("blocked", sealed(plain()), blocked);
  EXPECT_EQ(a_seen_->lines(), (std::vector<std::string>{"incoming elsewhere a.txt", "incoming grouped a.txt"}));
}

TEST_F(OfferInbox, AFriendWithAutoAcceptAndAFreshGraphIsAnsweredByItself) {
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  const std::string asks(64, '1'), trusted(64, '2');
  friend_with(asks, false);
  friend_with(trusted, true);
  a_->account_live_times().last_friend_reconcile_secs.store(static_cast<std::int64_t>(clock_.unix_ms() / 1000));
  const auto responds = [&](const std::string& id) {
    const auto lines = server_->request_lines();
    return std::count(lines.begin(), lines.end(), "POST /api/v1/transfer/offers/" + id + "/respond");
  };
  feed("waits", sealed(plain()), asks);
  feed("by-itself", sealed(plain()), trusted);
  ASSERT_TRUE(eventually([&] { return responds("by-itself") == 1; }));
  EXPECT_EQ(responds("waits"), 0);
  EXPECT_EQ(a_seen_->count_prefix("incoming "), 2u);
  // The server knows neither offer: the automatic answer is undone, as any failed answer.
  EXPECT_TRUE(eventually([&] { return a_->offers().book->auto_accept_in_flight.load() == 0; }));
  EXPECT_FALSE(is_offer_answered(*a_, "by-itself"));
}

TEST_F(OfferInbox, ARedirectHandsTheRetainedOfferToTheSiblingAndIsRefusedElsewhere) {
  const std::string sibling = device_of(*b_);
  const auto redirect = [&](const std::string& id, bool accept, const std::string& to) -> std::string {
    auto r = respond_to_offer(*a_, id, accept, to);
    return r ? "ok" : r.error().text;
  };
  feed("held", sealed(plain()));
  feed("answered", sealed(plain()));
  ASSERT_TRUE(record_test_answer("answered"));
  struct Case {
    const char* name;
    std::string id;
    bool accept;
    std::string to;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a decline", "held", false, sibling, "a declined offer cannot be redirected to another device"},
      {"answered here", "answered", true, sibling, "offer answered was already answered on this device"},
      {"an unknown device", "held", true, std::string(64, 'e'),
       "redirect destination " + std::string(64, 'e') + " is not another device of this account"},
      {"no destination", "held", true, "", "redirect destination  is not another device of this account"},
      {"never surfaced", "unknown", true, sibling, "no retained offer unknown to redirect"},
      {"no way to the sibling", "held", true, sibling,
       "redirect to " + sibling + " failed: transport error: offer LAN rung would not dial: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(redirect(c.id, c.accept, c.to).starts_with(c.text)) << redirect(c.id, c.accept, c.to);
  }
  EXPECT_FALSE(is_offer_answered(*a_, "held"));
  // This device's own id is a plain local answer, not a redirect: the server
  // leg runs (and the test server knows no such offer).
  EXPECT_TRUE(redirect("held", false, device_of(*a_)).starts_with("offer not found")) << redirect("held", false, device_of(*a_));
}

TEST_F(OfferInbox, ARedirectedOfferSurfacesOnTheSiblingAsDelegated) {
  auto receiver = b_listens_on_the_lan();
  ASSERT_TRUE(receiver);

  auto targeted = plain();
  targeted.target_device = device_of(*a_);
  feed("moved", sealed(targeted));
  ASSERT_TRUE(respond_to_offer(*a_, "moved", true, device_of(*b_)));
  EXPECT_EQ(file_text(*a_, "answered_offers.json"), R"({"moved":{"accept":true,"phase":"PendingServer"}})");
  // B surfaces it although it targets A: a sibling delegated it.
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming moved a.txt") == 1; })) << ::testing::PrintToString(b_seen_->lines());
  sessions::stop_receiver(receiver);
}

TEST_F(OfferInbox, EachAnswerLegIsBoundedOnTheClock) {
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  feed("slow", sealed(plain()));
  struct Case {
    const char* name;
    std::function<void(std::uint16_t hang_port)> arrange;
    std::optional<std::string> to;
    std::uint64_t bound_ms;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the server leg",
       [&](std::uint16_t port) {
         a_->signal_url_slot().with([&](std::optional<std::string>& u) { u = "wss://127.0.0.1:" + std::to_string(port) + "/ws"; });
       },
       std::nullopt, 20'000, "offer respond timed out"},
      // Shorter than the key exchange's own give-up on a silent line (6 s).
      {"the redirect",
       [&](std::uint16_t port) {
         note_address(*a_, *b_, port);
         a_->offers().book->timings.with([](offers::OfferTimings& t) { t.redirect_timeout_ms = 2'000; });
       },
       device_of(*b_), 2'000,
       "redirect to " + device_of(*b_) + " failed: transport error: post-accept send attempt timed out after 2s with no "
       "progress; the offer is still pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener hang;
    c.arrange(hang.port());
    auto answer = std::async(std::launch::async, [&] { return respond_to_offer(*a_, "slow", true, c.to); });
    // Its bound is fixed once the leg calls out.
    ASSERT_TRUE(eventually([&] { return hang.called(); }));
    const auto ready = [&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    // At 80 % of its bound the answer still waits; by its bound it has ended.
    EXPECT_FALSE(advance_until(ready, c.bound_ms / 10, 8));
    ASSERT_TRUE(advance_until(ready, c.bound_ms / 10, 4));
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_FALSE(is_offer_answered(*a_, "slow"));
    EXPECT_EQ(file_text(*a_, "answered_offers.json"), "{}");
  }
}

TEST_F(OfferInbox, AStuckAutomaticAnswerGivesItsSlotBackAfterThirtySeconds) {
  SilentListener hang;
  a_->signal_url_slot().with([&](std::optional<std::string>& u) { u = "wss://127.0.0.1:" + std::to_string(hang.port()) + "/ws"; });
  // The server leg alone would wait longer than the watcher.
  a_->offers().book->timings.with([](offers::OfferTimings& t) { t.respond_timeout_ms = 600'000; });
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  const std::string trusted(64, '2');
  friend_with(trusted, true);
  a_->account_live_times().last_friend_reconcile_secs.store(static_cast<std::int64_t>(clock_.unix_ms() / 1000));
  feed("stuck", sealed(plain()), trusted);
  auto& in_flight = a_->offers().book->auto_accept_in_flight;
  EXPECT_EQ(in_flight.load(), 1u);
  // The watcher's bound is fixed before the answer calls the server.
  ASSERT_TRUE(eventually([&] { return hang.called(); }));
  const std::uint64_t from = clock_.mono_ms();
  ASSERT_TRUE(advance_until([&] { return in_flight.load() == 0; }, 1'000, 40));
  EXPECT_GE(clock_.mono_ms() - from, 30'000u);
  EXPECT_LT(clock_.mono_ms() - from, 32'000u);
  // The abandoned worker still holds its answer: the offer stays answered
  // until the server leg ends.
  EXPECT_TRUE(is_offer_answered(*a_, "stuck"));
}

TEST_F(OfferInbox, TheServersSettledNoticeRetractsThePromptOnceWithItsReason) {
  ASSERT_TRUE(signal_client_or_connect(*a_));
  const auto settle = [&](const std::string& id, const std::string& status) {
    auto pushed = server_->post_json(
        "/_test/signal/push",
        {{"to", device_of(*a_)}, {"frame", {{"v", 1}, {"t", "offer_settled"}, {"offer_id", id}, {"status", status}}}});
    ASSERT_TRUE(pushed) << pushed.error();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cancelled", "cancelled"}, {"canceled", "cancelled"}, {"expired", "expired"}, {"accepted", "settled"}};
  for (const auto& [status, reason] : cases) {
    SCOPED_TRACE(status);
    const std::string id = "by-" + status;
    feed(id, sealed(plain()));
    settle(id, status);
    ASSERT_TRUE(eventually([&] { return a_seen_->count("dismissed " + id + " " + reason) == 1; }))
        << ::testing::PrintToString(a_seen_->lines());
  }
  // A second notice for a retracted prompt retracts nothing more.
  settle("by-cancelled", "cancelled");
  settle("by-accepted", "accepted");
  feed("marker", sealed(plain()));
  settle("marker", "accepted");
  ASSERT_TRUE(eventually([&] { return a_seen_->count("dismissed marker settled") == 1; }));
  EXPECT_EQ(a_seen_->count_prefix("dismissed by-cancelled"), 1u);
  EXPECT_EQ(a_seen_->count_prefix("dismissed by-accepted"), 1u);
}

TEST_F(OfferNet, TheRelayLaneCarriesTheOfferAndTheAnswerTheServerRefused) {
  // Neither device has the other's LAN address; both reach the signalling
  // server, and their receivers serve what it relays.
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  auto ra = receiver_of(*a_);
  auto rb = receiver_of(*b_);
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(signal_client_or_connect(*a_));
  ASSERT_TRUE(signal_client_or_connect(*b_));
  b_online();
  const std::string id = offer(std::nullopt);
  // B hears of it before any beat of its own.
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming " + id + " notes.txt") == 1; }))
      << ::testing::PrintToString(b_seen_->lines());
  ASSERT_TRUE(server_->inject({{"method", "POST"}, {"path", "/api/v1/transfer/offers/" + id + "/respond"},
                               {"status", 503}, {"times", 1}}));
  ASSERT_FALSE(respond_to_offer(*b_, id, true));
  // The answer the server did not take reaches the sender over the relay.
  ASSERT_TRUE(eventually([&] { return a_seen_->count("status " + id + " accepted") == 1; }))
      << ::testing::PrintToString(a_seen_->lines());
  EXPECT_EQ(accept_device_of_offer(*a_, id), device_of(*b_));
  sessions::stop_receiver(ra);
  sessions::stop_receiver(rb);
}

TEST_F(OfferNet, AWakeIsOneSignedPostOfItsKind) {
  push_wake(*a_, "clipboard");
  ASSERT_TRUE(eventually([&] {
    auto listed = server_->get_json("/_test/offers");
    return listed && listed->value("wakes", nlohmann::json::array()).size() == 1;
  }));
  const auto wake = server_->get_json("/_test/offers")->at("wakes").at(0);
  EXPECT_EQ(wake.value("kind", ""), "clipboard");
  EXPECT_EQ(wake.value("device", ""), device_of(*a_));
  // Without a server nothing is sent.
  a_->signal_url_slot().with([](std::optional<std::string>& u) { u.reset(); });
  push_wake(*a_, "clipboard");
  const auto lines = server_->request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /api/v1/push/wake"), 1);
}

TEST_F(OfferInbox, AnUnansweredOfferIsPromptedFourTimesAtMost) {
  const auto blob = sealed(plain());
  for (int prompt = 1; prompt <= 5; ++prompt) {
    SCOPED_TRACE(prompt);
    feed("again", blob);
    const std::size_t expected = prompt <= 4 ? static_cast<std::size_t>(prompt) : 4u;
    EXPECT_EQ(a_seen_->count("incoming again a.txt"), expected);
    if (prompt > 4) break;
    clock_.advance(29'000);
    EXPECT_EQ(a_seen_->count_prefix("dismissed again"), static_cast<std::size_t>(prompt - 1));
    clock_.advance(1'000);
    ASSERT_TRUE(eventually([&] { return a_seen_->count("dismissed again expired") == static_cast<std::size_t>(prompt); }));
  }
  // An answered offer is never dismissed.
  feed("answered", blob);
  ASSERT_TRUE(eventually([&] { return a_seen_->count_prefix("incoming answered") == 1; }));
  dismiss_or_reprompt_offer(*a_, "answered", "cancelled");
  dismiss_or_reprompt_offer(*a_, "answered", "cancelled");
  EXPECT_EQ(a_seen_->count("dismissed answered cancelled"), 1u);
}

}  // namespace offer_net_test_detail
}  // namespace qv::session
