// Private to the core road tests on loopback: two core sessions of one
// account in one process, each opened with a provider that keeps what the
// services made through it, and a receive listener that counts.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/transports/transport_provider.h"
#include "testing/account_install.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/text_checks.h"
#include "testing/file_contents.h"

namespace qv::sessions::core_road_test {


namespace fs = std::filesystem;

// Accepts the nearby card of `session_id` on a thread of its own, as the
// user's tap would, once the core's consent registry holds it.
inline void accept_nearby_card_soon(std::weak_ptr<session::CoreSession> core, std::string session_id) {
  std::thread([core = std::move(core), sid = std::move(session_id)] {
    auto c = core.lock();
    if (!c) return;
    auto& registry = session_services(*c)->consents();
    EXPECT_TRUE(::qv::testing::eventually(
        [&] { return accept_nearby_incoming_body(registry, sid, [] { return Status{}; }).has_value(); }));
  }).detach();
}

inline std::string read_all(const fs::path& p) {
  return qv::testing::file_text(p);
}

using qv::testing::count_of;
using qv::testing::eventually;

class CountingReceiveListener final : public ReceiveListener {
 public:
  void on_incoming_session(IncomingSession) override { bump(sessions_); }
  void on_incoming_progress(TransferProgress) override {}
  void on_incoming_file_completed(std::string, std::string, std::string) override { bump(completed_); }
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError e) override {
    std::lock_guard l(mu_);
    ++failed_;
    failures_.push_back(std::move(e));
  }
  void on_transfer_cancelled(std::string, bool) override {}

  int completed() const { return read(completed_); }
  int failed() const { return read(failed_); }
  int sessions() const { return read(sessions_); }
  std::vector<QvError> failures() const {
    std::lock_guard l(mu_);
    return failures_;
  }

 private:
  void bump(int& n) {
    std::lock_guard l(mu_);
    ++n;
  }
  int read(const int& n) const {
    std::lock_guard l(mu_);
    return n;
  }
  mutable std::mutex mu_;
  int sessions_ = 0;
  int completed_ = 0;
  int failed_ = 0;
  std::vector<QvError> failures_;
};

// The core's LAN provider, keeping what the services made through it.
class RecordingProvider final : public transports::TransportProvider {
 public:
  std::shared_ptr<ports::DataRung> lan_direct_rung(std::string fp, std::string base_url) override {
    auto rung = TransportProvider::lan_direct_rung(std::move(fp), std::move(base_url));
    keep(rungs_, rung);
    return rung;
  }
  std::shared_ptr<lan::LanDataPath> lan_data_path(std::string fp, std::string base_url) override {
    auto path = TransportProvider::lan_data_path(std::move(fp), std::move(base_url));
    keep(paths_, std::shared_ptr<ports::DataPath>(path));
    return path;
  }
  Result<lan::DataServerStart> start_dataplane_server(std::string_view bind_addr, std::uint16_t port,
                                                      crypto::Bytes cert_der, crypto::SecretBytes key_der,
                                                      crypto::KeyView default_transfer_key) override {
    auto started = TransportProvider::start_dataplane_server(bind_addr, port, std::move(cert_der), std::move(key_der),
                                                             default_transfer_key);
    if (started) keep(servers_, started->server);
    return started;
  }

  std::vector<std::shared_ptr<ports::DataRung>> rungs() const { return copy(rungs_); }
  std::vector<std::shared_ptr<ports::DataPath>> paths() const { return copy(paths_); }
  std::vector<std::shared_ptr<lan::LanDataServer>> servers() const { return copy(servers_); }

 private:
  template <class T>
  void keep(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& made) {
    std::lock_guard l(mu_);
    list.push_back(made);
  }
  template <class T>
  std::vector<std::shared_ptr<T>> copy(const std::vector<std::weak_ptr<T>>& list) const {
    std::lock_guard l(mu_);
    std::vector<std::shared_ptr<T>> out;
    for (const auto& w : list) out.push_back(w.lock());
    return out;
  }
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<ports::DataRung>> rungs_;
  std::vector<std::weak_ptr<ports::DataPath>> paths_;
  std::vector<std::weak_ptr<lan::LanDataServer>> servers_;
};

// Loopback only, every port chosen by the system.
inline ReceiverOptions loopback_options() {
  ReceiverOptions o;
  o.bind_ip = "127.0.0.1";
  o.data_port = 0;
  o.control_port = 0;
  return o;
}

class CoreRoadNet : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::ByteArray<32> seed;
    seed.fill(0x41);
    alpha_ = open("alpha");
    beta_ = open("beta");
    ASSERT_TRUE(alpha_ && beta_);
    ASSERT_TRUE(qv::testing::install_test_account(alpha_->identity_context(), seed, "alpha"));
    ASSERT_TRUE(qv::testing::enroll_test_device(alpha_->identity_context(), beta_->identity_context(), "beta"));
    // Opened again as a new process would, with each in the other's roster.
    alpha_.reset();
    beta_.reset();
    alpha_ = open("alpha");
    beta_ = open("beta");
    ASSERT_TRUE(alpha_ && beta_);
    introduce(*alpha_, *beta_);
    introduce(*beta_, *alpha_);
    ASSERT_TRUE(session::session_set_download_dir(*beta_, root_ / "beta-downloads"));
  }

  std::shared_ptr<session::CoreSession> open(const std::string& name) {
    session::CoreSessionOptions o;
    o.scratch_parent = root_ / "scratch";
    o.transport_provider = providers_[name] = std::make_shared<RecordingProvider>();
    auto core = session::open_core_session(root_ / name, o);
    EXPECT_TRUE(core) << (core ? "" : core.error().text);
    return core ? *core : nullptr;
  }

  // Opens `name` again as a new process would, its LAN watcher's waits
  // shortened so a test sees the watcher probe within milliseconds.
  std::shared_ptr<session::CoreSession> reopen_with_short_lan_watch(const std::string& name) {
    session::CoreSessionOptions o;
    o.scratch_parent = root_ / "scratch";
    o.transport_provider = providers_[name] = std::make_shared<RecordingProvider>();
    o.session_timeouts.lan_watch_base = std::chrono::milliseconds(10);
    o.session_timeouts.lan_watch_cap = std::chrono::milliseconds(40);
    auto core = session::open_core_session(root_ / name, o);
    EXPECT_TRUE(core) << (core ? "" : core.error().text);
    return core ? *core : nullptr;
  }

  static void introduce(session::CoreSession& to, session::CoreSession& whom) {
    auto cert = whom.identity().current_self_cert();
    ASSERT_TRUE(cert && to.roster());
    auto added = to.roster()->add_cert(*cert, 1, 1'700'000'000'000);
    ASSERT_TRUE(added && *added);
  }

  static std::string device_id(session::CoreSession& core) { return core.identity().current_device_id()->text(); }

  static LanSendTarget target_of(const CoreReceiver& rx, std::optional<std::string> expected) {
    LanSendTarget t;
    t.control_addr = ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), rx.control_addr()->port);
    t.expected_device_id = std::move(expected);
    t.data_port = rx.data_addr()->port;
    return t;
  }

  fs::path write_file(const std::string& name, std::size_t size) {
    const fs::path p = root_ / "outbox" / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
    return p;
  }

  qv::testing::ScopedHostKeyStore keyring_{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
  std::shared_ptr<session::CoreSession> alpha_;
  std::shared_ptr<session::CoreSession> beta_;
  // Each core's provider, by its folder's name (the last open's).
  std::map<std::string, std::shared_ptr<RecordingProvider>> providers_;
};

// Whether some log event carries `text` in its fields.
inline bool logged_field(const qv::testing::LogCapture& logs, std::string_view text) {
  for (const auto& e : logs.events()) {
    if (e.fields.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::sessions::core_road_test
