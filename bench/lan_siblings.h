// Two core sessions of one account on loopback, each in the other's roster,
// the second with a receiver whose control and data ports the first's LAN
// book holds: the benches of what siblings do over the LAN alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/services/nearby/pairing_peers.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "testing/account_install.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

namespace qv::bench {

// Ids one thread hears, for another to wait on (at most 10 s each).
class HeardIds {
 public:
  void add(std::string id) {
    std::lock_guard lock(mu_);
    ids_.insert(std::move(id));
    cv_.notify_all();
  }
  bool wait_for(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ids_.contains(id); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> ids_;
};

// The ids the sibling surfaced, for the loop to wait on.
class Surfaced final : public OfferListener {
 public:
  void on_incoming_offer(const IncomingOfferRecord& r) override { ids_.add(r.offer_id); }
  bool wait_for(const std::string& id) { return ids_.wait_for(id); }

 private:
  HeardIds ids_;
};

// Files the sibling completed, by name, for the loop to wait on.
class Completed final : public sessions::ReceiveListener {
 public:
  void on_incoming_session(sessions::IncomingSession) override {}
  void on_incoming_progress(sessions::TransferProgress) override {}
  void on_incoming_file_completed(std::string, std::string, std::string name) override {
    std::lock_guard lock(mu_);
    names_.push_back(std::move(name));
    cv_.notify_all();
  }
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError) override {}
  void on_transfer_cancelled(std::string, bool) override {}
  std::size_t count() {
    std::lock_guard lock(mu_);
    return names_.size();
  }
  // A file saved under the name `name`.
  bool wait_for_name(const std::string& name) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(names_.begin(), names_.end(),
                         [&](const std::string& saved) { return std::filesystem::path(saved).filename() == name; });
    });
  }
  bool wait_past(std::size_t seen) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return names_.size() > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};


struct Siblings {
  qv::testing::ScopedHostKeyStore keyring{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir tmp;
  std::shared_ptr<session::CoreSession> alpha, beta;
  std::unique_ptr<sessions::CoreReceiver> rx;
  std::shared_ptr<Surfaced> surfaced = std::make_shared<Surfaced>();
  std::shared_ptr<Completed> completed = std::make_shared<Completed>();
  bool ok = false;
  std::string error = "the cores did not open";

  std::shared_ptr<session::CoreSession> open(const std::string& name) {
    session::CoreSessionOptions o;
    o.scratch_parent = tmp.path() / "scratch";
    auto core = session::open_core_session(tmp.path() / name, o);
    return core ? *core : nullptr;
  }
  static bool introduce(session::CoreSession& to, session::CoreSession& whom) {
    auto cert = whom.identity().current_self_cert();
    if (!cert || !to.roster()) return false;
    auto added = to.roster()->add_cert(*cert, 1, 1'700'000'000'000);
    return added && *added;
  }
  Siblings() {
    crypto::ByteArray<32> seed;
    seed.fill(0x43);
    alpha = open("alpha");
    beta = open("beta");
    if (!alpha || !beta) return;
    error = "no account";
    if (!qv::testing::install_test_account(alpha->identity_context(), seed, "alpha")) return;
    if (!qv::testing::enroll_test_device(alpha->identity_context(), beta->identity_context(), "beta")) return;
    error = "the cores did not open again with their account";
    alpha.reset();
    beta.reset();
    alpha = open("alpha");
    beta = open("beta");
    if (!alpha || !beta || !introduce(*alpha, *beta) || !introduce(*beta, *alpha)) return;
    error = "no receiver";
    beta->set_offer_listener(surfaced);
    if (!session::session_set_download_dir(*beta, tmp.path() / "downloads")) return;
    sessions::ReceiverOptions o;
    o.bind_ip = "127.0.0.1";
    o.data_port = 0;
    o.control_port = 0;
    auto r = sessions::start_receiver(*beta, completed, o);
    if (!r) return;
    rx = std::move(*r);
    // Alpha's host reaches beta's data plane on its port.
    nearby::CoreNearbyHostOptions ho;
    ho.peer_data_port = rx->data_addr()->port;
    auto host = std::make_shared<nearby::CoreNearbyHost>(alpha, ho);
    nearby::install_core_nearby_host(*alpha, host);
    host->pairing_peers().note_pairing_peer_address(
        beta_id(), ports::SocketEndpoint(boost::asio::ip::make_address("127.0.0.1"), rx->control_addr()->port));
    ok = true;
  }
  ~Siblings() {
    if (rx) sessions::stop_receiver(rx);
  }
  std::string beta_id() const { return beta->identity().current_device_id()->text(); }
  std::string account() const { return alpha->identity().current_account_id()->text(); }
};

}  // namespace qv::bench
