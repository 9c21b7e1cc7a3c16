// The live send to a friend between core sessions of different accounts on
// the test account server and loopback: the friend's device, heard on the
// LAN, takes the files over the friend ladder byte for byte; a device of a
// third account answering at that address is refused by the key exchange
// and receives nothing; a friend's standing auto-accept takes the session
// without asking while the friend graph is fresh.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/friends/friend_live_send.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/friends/friend_requests.h"
#include "core/session/friends/friend_server.h"
#include "core/session/friends/friend_settings.h"
#include "core/services/nearby/ladder/rung_marks.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/file_contents.h"
#include "testing/friend_send_fixture.h"
#include "testing/temp_dir.h"

namespace qv::friends {
namespace detail_friend_live_send_net_test {

namespace fs = std::filesystem;
using sessions::core_road_test::CountingReceiveListener;
using qv::testing::eventually;

// Fixture of three accounts with one core session each, indexed 0 for Anna, 1 for Bert and 2 for
// Cleo. SetUp builds the friendships, a test calls listen to start a receiver, and received_ then
// counts what arrives there. There is room for one receiver at a time, so a test's counts belong
// to the single core it made listen.
class FriendLiveSendNet : public ::testing::Test {
 protected:
  // The server has to be up first, because its port goes into each session's signal URL. A failed
  // ASSERT here leaves some cores_ null, and GoogleTest then skips the test body but still runs
  // TearDown.
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    // Each name serves both as the session's directory below the temporary directory and as the
    // account's name.
    const char* names[] = {"Anna", "Bert", "Cleo"};
    for (int i = 0; i < 3; ++i) {
      session::CoreSessionOptions o;
      o.scratch_parent = dirs_.path() / "scratch";
      auto opened = session::open_core_session(dirs_.path() / names[i], o);
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      cores_[i] = std::move(*opened);
      ASSERT_TRUE(accounts::create_account(*cores_[i], names[i]).has_value());
      // The slot is filled before register_device_on_server runs, since that call has to find the
      // server.
      cores_[i]->signal_url_slot().with([&](std::optional<std::string>& u) { u = "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; });
      auto registered = accounts::register_device_on_server(*cores_[i]);
      ASSERT_TRUE(registered.has_value()) << registered.error().text;
      // A folder for each core lets a test tell from the path alone who received a file.
      ASSERT_TRUE(session::session_set_download_dir(*cores_[i], downloads(i)));
    }
    // Anna is a friend of Bert and of Cleo; Bert and Cleo are strangers.
    for (int i : {1, 2}) {
      // The order matters: Bert or Cleo asks, Anna accepts, and only then does the asking side
      // refresh and see a friendship that is already settled.
      ASSERT_TRUE(request_friendship(*cores_[i], account_of(*cores_[0])).has_value());
      ASSERT_TRUE(answer_friend_request(*cores_[0], account_of(*cores_[i]), true).has_value());
      // The refresh alone makes Anna's devices known, so they are admitted;
      // each takes their sessions without asking.
      ASSERT_TRUE(refresh_friends(*cores_[i]).has_value());
      ASSERT_TRUE(set_friend_auto_accept_core(*cores_[i], account_of(*cores_[0]), true).has_value());
    }
  }
  // The receiver was started on one of the cores, so it goes first. The cores go here rather than
  // with the members, while the server is still running.
  void TearDown() override {
    receiver_.reset();
    for (auto& c : cores_) c.reset();
  }

  // Both id helpers dereference an optional, so the core must have its account and device. They
  // return a copy of the text, which stays usable after the core is closed.
  static std::string account_of(session::CoreSession& core) { return core.identity().current_account_id()->text(); }
  static std::string device_of(session::CoreSession& core) { return core.identity().current_device_id()->text(); }
  fs::path downloads(int i) { return dirs_.path() / fmt::format("downloads-{}", i); }

  // Core `i` listens on loopback; Anna hears `device` on the LAN at its control line.
  void listen(int i, const std::string& device) {
    // The listening core gets a host with default options; only Anna's host below is told about
    // ports and peers.
    install_core_nearby_host(*cores_[i], std::make_shared<nearby::CoreNearbyHost>(cores_[i]));
    received_ = std::make_shared<CountingReceiveListener>();
    auto rx = sessions::start_receiver(*cores_[i], received_, sessions::core_road_test::loopback_options());
    ASSERT_TRUE(rx) << rx.error().text;
    receiver_ = std::move(*rx);
    nearby::CoreNearbyHostOptions o;
    // Both ports are read from the running receiver, so Anna's host can be built only after
    // start_receiver has succeeded.
    o.peer_data_port = receiver_->data_addr()->port;
    auto host = std::make_shared<nearby::CoreNearbyHost>(cores_[0], o);
    // The device id and the address are independent inputs. Passing Bert's id while Cleo's core
    // listens is how the refusal test makes the wrong device answer.
    host->pairing_peers().note_pairing_peer_address(
        device, ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), receiver_->control_addr()->port));
    install_core_nearby_host(*cores_[0], host);
  }

  // Writes a file of exactly `size` bytes to the outbox and pairs its path with its metadata. The
  // content depends on the size alone, so two files of equal size hold the same bytes and differ
  // by name only.
  sessions::SendFile file(const std::string& name, std::size_t size) {
    const fs::path path = dirs_.path() / "outbox" / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // Byte i is (i * 131 + 17) mod 256, which gives 17, 148, 23 and so on. As 131 is odd, all 256
    // values occur before the pattern repeats, so a short shift or a lost byte shows up in a
    // comparison.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
    // Closing flushes the stream; otherwise file_meta_of could read a file that is still short.
    out.close();
    auto meta = transfer::file_meta_of(path, transfer::kDefaultBlockSize);
    EXPECT_TRUE(meta.has_value());
    // Missing metadata has already failed the EXPECT, and value_or keeps the helper from
    // dereferencing an empty result.
    return sessions::SendFile{meta.value_or(transfer::FileMeta{}), path};
  }

  session::CoreSession& anna() { return *cores_[0]; }
  session::CoreSession& bert() { return *cores_[1]; }
  session::CoreSession& cleo() { return *cores_[2]; }

  // Members are destroyed in reverse order, so the key store and the temporary directory, declared
  // first, outlast the server, the cores and the receiver that use them.
  qv::testing::ScopedHostKeyStore keyring_{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir dirs_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<session::CoreSession> cores_[3];
  std::shared_ptr<CountingReceiveListener> received_;
  std::unique_ptr<sessions::CoreReceiver> receiver_;
};

// Covers the road where the friend must consent, which needs the auto-accept from SetUp switched
// off. It checks the receiver's count, the bytes on disk and what Anna's offer listener was told.
TEST_F(FriendLiveSendNet, FilesReachTheFriendsDeviceHeardOnTheLanByteIdentical) {
  // Without a standing auto-accept Bert is asked.
  ASSERT_TRUE(set_friend_auto_accept_core(bert(), account_of(anna()), false).has_value());
  listen(1, device_of(bert()));
  const auto sent_file = file("notes.bin", 300'000);
  auto starts = std::make_shared<qv::testing::RecordingFriendSendStarts>();
  anna().set_offer_listener(starts);
  auto listener = std::make_shared<sessions::send_test::RecordingListener>();
  FriendSendRequest request;
  request.account = account_of(bert());
  request.files = {sent_file};
  request.listener = listener;
  // A fixed id lets the test know the session's text before the send starts, and the accepting
  // helper needs that text to find its card.
  request.session_id.fill(0x5a);
  request.session_hint = "hint-of-this-send";
  // Taken now because the request is moved into the send below.
  const std::string session_text = crypto::hex_lower(request.session_id);
  // Bert taps accept on the card the session shows.
  sessions::core_road_test::accept_nearby_card_soon(cores_[1], session_text);
  auto sent = send_to_friend_core(anna(), std::move(request));
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  EXPECT_EQ(*sent, std::nullopt);  // live, not an offer
  // Completion is counted on the receiving side, so it is polled for rather than read once after
  // the send returns.
  ASSERT_TRUE(eventually([&] { return received_->completed() == 1; }));
  EXPECT_EQ(received_->failed(), 0);
  EXPECT_EQ(qv::testing::file_text(downloads(1) / "notes.bin"), qv::testing::file_text(sent_file.path));
  // The recorded line holds the account, the session, the road, the number of files and the total
  // bytes, here one file of 300000 bytes.
  EXPECT_EQ(starts->lines(), std::vector<std::string>{account_of(bert()) + " " + session_text + " live 1 300000"});
}

// Runs two sends against the same receiver and changes only the age of Bert's last friend refresh.
// Auto-accept stays on in both rounds, so the age alone decides whether he has to be asked.
TEST_F(FriendLiveSendNet, AStandingAutoAcceptTakesTheSessionUnaskedOnlyWhileTheFriendGraphIsFresh) {
  struct Case {
    const char* name;
    std::int64_t reconciled_ago_secs;
    bool asked;
  };
  const Case cases[] = {
      {"refreshed just now", 0, false},
      {"last refreshed 1000 s ago", 1000, true},
  };
  listen(1, device_of(bert()));
  int done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now_secs = static_cast<std::int64_t>(bert().clock().unix_ms() / 1000);
    // Overwriting the stored time ages the graph without waiting. With a clock at 5,000,000 ms,
    // now_secs is 5000 and the second case stores 4000.
    bert().account_live_times().last_friend_reconcile_secs.store(now_secs - c.reconciled_ago_secs);
    // A new name each round keeps the second comparison from reading the first round's file, whose
    // bytes are the same.
    const std::string name = fmt::format("standing-{}.bin", done);
    const auto sent_file = file(name, 70'000);
    FriendSendRequest request;
    request.account = account_of(bert());
    request.files = {sent_file};
    request.listener = std::make_shared<sessions::send_test::RecordingListener>();
    request.session_id.fill(static_cast<std::uint8_t>(0x60 + done));
    request.session_hint = fmt::format("hint-of-send-{}", done);
    // In the fresh case nobody answers a card, so a completed session there can only come from the
    // standing auto-accept.
    if (c.asked) sessions::core_road_test::accept_nearby_card_soon(cores_[1], crypto::hex_lower(request.session_id));
    auto sent = send_to_friend_core(anna(), std::move(request));
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    // The receiver's count runs on over both rounds, so it is awaited as 1 in the first and 2 in
    // the second.
    ++done;
    ASSERT_TRUE(eventually([&] { return received_->completed() == done; }));
    EXPECT_EQ(qv::testing::file_text(downloads(1) / name), qv::testing::file_text(sent_file.path));
  }
  EXPECT_EQ(received_->failed(), 0);
}

TEST_F(FriendLiveSendNet, ADeviceOfAThirdAccountAnsweringForTheFriendIsRefused) {
  // Bert's device is heard at an address where Cleo's device answers; Cleo
  // takes friend sessions from Anna, so only Anna's check of the answering
  // certificate under Bert's pinned key stands in the way.
  listen(2, device_of(bert()));
  // Account and device both name Bert, yet the address noted for that device leads to Cleo's
  // receiver.
  auto sent = send_to_friend_device_core(anna(), account_of(bert()), {file("secret.bin", 5'000)},
                                         std::make_shared<sessions::send_test::RecordingListener>(), device_of(bert()));
  ASSERT_FALSE(sent.has_value());
  // The kind matters: a dial that found nobody would fail too, but CertInvalid shows that a device
  // answered and its certificate was turned down.
  EXPECT_EQ(sent.error().kind, ErrorKind::CertInvalid);
  EXPECT_EQ(sent.error().text, "cert aid does not match expected account pubkey");
  EXPECT_EQ(received_->completed(), 0);
  // Cleo's folder is checked as well as the count, so a file written without a completed session
  // would also fail the test.
  EXPECT_FALSE(fs::exists(downloads(2) / "secret.bin"));
}

// No receiver is started here, and the exact texts show that each refusal comes from checking the
// arguments and not from a failed connection.
TEST_F(FriendLiveSendNet, AnEmptyListAndADeviceOutsideTheFriendsListAreRefusedBeforeAnyDial) {
  auto none = send_to_friend_device_core(anna(), account_of(bert()), {}, nullptr, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "send_to_friend: no files");
  // Bert and Cleo are each friends with Anna but not with each other, so a shared friend does not
  // make an account reachable.
  auto stranger = send_to_friend_device_core(bert(), account_of(cleo()), {file("x.bin", 10)}, nullptr, std::nullopt);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(stranger.error().text, fmt::format("account {} is not a friend", account_of(cleo())));
  // The account is a valid friend this time; only the device, which belongs to Cleo, does not fit
  // it.
  auto other = send_to_friend_device_core(anna(), account_of(bert()), {file("y.bin", 10)}, nullptr, device_of(cleo()));
  ASSERT_FALSE(other.has_value());
  // Both sides are cut to 80 characters, so the test leaves open whatever the message says after
  // that point.
  EXPECT_EQ(other.error().text.substr(0, 80),
            fmt::format("device {} is not available for friend {}", device_of(cleo()), account_of(bert())).substr(0, 80));
}

TEST_F(FriendLiveSendNet, AFriendThatIsClosedCannotTakeALiveSendAndTheMailboxTakesItInstead) {
  // The id is copied first because bert() dereferences cores_[1], which is null after the reset.
  const std::string bert_account = account_of(bert());
  cores_[1].reset();
  const auto note = file("note.txt", 1234);
  auto live = send_to_friend_device_core(anna(), bert_account, {note}, nullptr, std::nullopt);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().kind, ErrorKind::Transport);
  EXPECT_EQ(live.error().text,
            "friend " + bert_account + " is not reachable right now (offline) — retry, or send via the mailbox");
  // The same file goes out again, now by the road that does not need the friend to be online.
  auto left = send_to_friend_via_mailbox_core(anna(), bert_account, {note}, nullptr, {}, std::nullopt);
  ASSERT_TRUE(left.has_value()) << left.error().text;
  auto dump = server_->get_json("/_test/mailbox?blocks=count");
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ((*dump)["items"].size(), 1u);
}

TEST_F(FriendLiveSendNet, WithoutAServerConnectionAKnownFriendIsUnreachableAndItsSendKeyMarkedFalse) {
  // Anna learnt Bert's devices in a refresh before she lost her server.
  ASSERT_TRUE(refresh_friends(anna()).has_value());
  // Emptying the slot takes the server away from Anna's session while the friend devices she has
  // learnt stay known.
  anna().signal_url_slot().with([](std::optional<std::string>& u) { u.reset(); });
  auto host = nearby::core_nearby_host(cores_[0]);
  // Starting from 7 makes the final check meaningful, because the 0 found there must have been
  // written by this send.
  host->rung_marks()->mark(account_of(bert()), 7);  // a mark of an earlier send is forgotten first

  auto sent = send_to_friend_device_core(anna(), account_of(bert()), {file("n.txt", 10)}, nullptr, std::nullopt);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::Transport);
  EXPECT_EQ(sent.error().text, "this device has no server connection, so friend " + account_of(bert()) +
                                   " cannot be reached from here — turn internet on and retry");
  // A stored 0 is not the same as no mark: get would return an empty optional for an account
  // without one.
  EXPECT_EQ(host->rung_marks()->get(account_of(bert())), std::optional<std::uint8_t>(0));
}

// An accepted offer's attempt: a live send that opened its session marks the
// attempt as having reached data and registers the session with it; one the
// supervisor has given up opens nothing more, and the friend receives nothing.
TEST_F(FriendLiveSendNet, AnAttemptLearnsItsSessionAndAnAbandonedOneStartsNone) {
  // One receiver serves both rounds, so in the abandoned case a willing friend is listening and
  // the refusal comes from the attempt alone.
  listen(1, device_of(bert()));
  const auto sent_file = file("notes.bin", 5'000);
  struct Case {
    const char* name;
    bool abandoned_first;
    bool sent;
    session::AttemptPhase phase_after;
  };
  const Case cases[] = {
      {"a live attempt", false, true, session::AttemptPhase::SessionRegistered},
      {"an abandoned attempt", true, false, session::AttemptPhase::Abandoned},
  };
  std::uint8_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempt = std::make_shared<session::PostAcceptAttempt>();
    // Abandoning before the send puts the attempt in its final phase early. The returned session
    // is ignored, as none has been registered yet.
    if (c.abandoned_first) (void)attempt->abandon();
    FriendSendRequest request;
    request.account = account_of(bert());
    request.files = {sent_file};
    request.listener = std::make_shared<sessions::send_test::RecordingListener>();
    // Incrementing first gives the rounds ids filled with 1 and 2, so the second cannot be
    // mistaken for a repeat of the first session.
    request.session_id.fill(++round);
    request.user_initiated = false;
    request.attempt = attempt;
    const std::string session_text = crypto::hex_lower(request.session_id);
    // Counts are compared with this value because the first round leaves one completed session
    // behind; the second round must still find 1.
    const int before = received_->completed();
    auto sent = send_to_friend_core(anna(), std::move(request));
    EXPECT_EQ(sent.has_value(), c.sent) << (sent ? "" : sent.error().text);
    if (!sent) EXPECT_EQ(sent.error().text, "post-accept attempt abandoned \xE2\x80\x94 its data session is not started");
    EXPECT_EQ(attempt->phase(), c.phase_after);
    if (c.sent) {
      EXPECT_TRUE(eventually([&] { return received_->completed() == before + 1; }));
      // Abandoning an attempt that has registered its session returns that session's id, which
      // shows that the right one was registered.
      EXPECT_EQ(attempt->abandon(), session_text);
    } else {
      EXPECT_EQ(received_->completed(), before);
    }
  }
}

}  // namespace detail_friend_live_send_net_test
}  // namespace qv::friends
