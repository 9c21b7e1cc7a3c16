/*
 * Runs the add-device exchange over real loopback TCP, with the inviter and the joiner as
 * coroutines on one io_context that the test drives from its own thread. The offer task accepts on
 * a port the system picks, the joiner dials it from the offer URL, and recording listeners keep
 * what each side reported so that words and certificates can be compared at the end. A second test
 * binds the same port twice and checks the error text.
 */
#include "core/services/enroll/lan_enroll.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "core/services/enroll/enroll_test_support_internal.h"

namespace qv::enroll {
namespace detail_lan_enroll_net_test {

namespace asio = boost::asio;

// The inviter's user: approves the words the moment they show.
struct ApprovingListener final : EnrollListener {
  explicit ApprovingListener(ApprovalCell& cell) : approval(cell) {}
  ApprovalCell& approval;
  testing::RecordingEnrollListener heard;
  void on_sas_ready(const std::string& id, const std::vector<std::string>& w) override {
    heard.on_sas_ready(id, w);
    // The words are recorded first, so heard has them whatever the approval sets off. The exchange
    // need not be waiting yet, because the cell keeps the words until they are taken.
    approval.submit(w);
  }
  void on_enrollment_completed(const std::string& id, const identity::SignedCertBody& c) override {
    heard.on_enrollment_completed(id, c);
  }
  void on_enrollment_failed(const std::string& id, const QvError& e) override { heard.on_enrollment_failed(id, e); }
  void on_enrollment_aborted(const std::string& id, const std::string& r) override { heard.on_enrollment_aborted(id, r); }
  void on_enrollment_invite(const std::string&, const std::string&, const std::string&, const std::string&) override {}
};

// Port 0 lets the system choose a free port, so the test does not depend on a fixed one being
// unused.
const ports::SocketEndpoint kLoopbackAnyPort{asio::ip::make_address("127.0.0.1"), 0};

TEST(LanEnroll, AJoinerDialsTheOffersListenerAndBothEndWithTheSameWordsAndCertificate) {
  asio::io_context io;
  testing::InviterAccount account;
  auto acceptor = bind_offer_acceptor(io.get_executor(), kLoopbackAnyPort);
  ASSERT_TRUE(acceptor) << acceptor.error().text;
  // The acceptor must report the port the system assigned, not the 0 that was asked for, because
  // the offer URL is built from it.
  ASSERT_NE((*acceptor)->port(), 0);

  auto session = account.offer();
  // Reads the id and public keys from session, so it has to come before session is moved into the
  // cell.
  const AddDeviceUrl offer{ports::SocketAddr{"127.0.0.1", (*acceptor)->port()}, session.enroll_id, session.eph_pub,
                           session.device_pub};
  OfferSessionCell cell{"offer cell lock"};
  cell.with([&](auto& c) { c = std::move(session); });
  ApprovalCell approval;
  std::atomic<bool> stop{false};
  ApprovingListener inviter(approval);
  std::vector<identity::SignedCertBody> roster_added;
  bool offer_ended = false;
  asio::co_spawn(io, run_offer_task(OfferTask{**acceptor, cell, approval, stop, inviter,
                                              [&](const identity::SignedCertBody& c) { roster_added.push_back(c); }}),
                 [&](std::exception_ptr e) {
                   // Rethrowing sends the exception out of run_for, so the test fails at once
                   // instead of waiting for the guard.
                   if (e) std::rethrow_exception(e);
                   offer_ended = true;
                 });

  const auto identity = fresh_enroll_identity();
  testing::RecordingEnrollListener joiner;
  std::vector<identity::SignedCertBody> installed;
  std::optional<Result<JoinOutcome>> joined;
  // The install hook returns the envelope's certificate unchanged, so the one the joiner reports
  // as completed can be compared with installed.
  StreamJoin j{offer, identity, joiner, std::make_shared<JoinAbort>(),
               [&](const EnrollCredentialEnvelope& e) -> asio::awaitable<Result<identity::SignedCertBody>> {
                 installed.push_back(e.cert);
                 co_return e.cert;
               },
               tcp_enroll_dial(), system_wait_clock(), EnrollTimings{}};
  asio::co_spawn(io, run_stream_join(std::move(j)), [&](std::exception_ptr e, Result<JoinOutcome> r) {
    if (e) std::rethrow_exception(e);
    joined = std::move(r);
  });

  // A guard against a hung exchange, not a timing bound.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(joined && offer_ended) && std::chrono::steady_clock::now() < guard) {
    // A run_for that runs out of work leaves the context stopped, and later calls would return at
    // once without this restart.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(joined && offer_ended) << "the exchange did not end";
  ASSERT_TRUE(*joined) << joined->error().text;
  // The sizes are asserted, not just expected, because the comparisons below index element 0.
  ASSERT_EQ(inviter.heard.sas.size(), 1u);
  ASSERT_EQ(joiner.sas.size(), 1u);
  EXPECT_EQ(inviter.heard.sas[0], joiner.sas[0]);
  ASSERT_EQ(installed.size(), 1u);
  ASSERT_EQ(joiner.completed.size(), 1u);
  ASSERT_EQ(inviter.heard.completed.size(), 1u);
  EXPECT_EQ(joiner.completed[0], installed[0]);
  EXPECT_EQ(inviter.heard.completed[0], installed[0]);
  // Since installed holds one element, this also proves that the roster hook ran exactly once.
  EXPECT_EQ(roster_added, installed);
  EXPECT_TRUE(inviter.heard.failed.empty());
  EXPECT_TRUE(joiner.failed.empty());
}

TEST(LanEnroll, AnOfferWhosePortIsTakenFailsNamingThePort) {
  asio::io_context io;
  auto first = bind_offer_acceptor(io.get_executor(), kLoopbackAnyPort);
  ASSERT_TRUE(first) << first.error().text;
  // The first acceptor stays open to the end of the test, so asking for its port again must
  // collide; asking for port 0 again would get another free port.
  const std::uint16_t port = (*first)->port();
  auto second = bind_offer_acceptor(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Transport);
  EXPECT_EQ(second.error().text, "could not open the add-device session on port " + std::to_string(port) +
                                     " — another app or a previous session may still be using it. Close it and try "
                                     "again.");
}

}  // namespace detail_lan_enroll_net_test
}  // namespace qv::enroll
