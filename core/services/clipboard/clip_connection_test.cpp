/*
 * Runs the serving and the dialing side of a clipboard connection against each other over a fake
 * line pair and a stepped clock, and checks what each side accepts, refuses or gives up waiting
 * for. ClipLineRig owns both hosts and the single io_context. A test adjusts the hosts, spawns the
 * coroutines, then drives the context until nothing is ready and reads the outcome from plain
 * optionals and recorded events. Changes to B's callbacks must come before serve(), which copies
 * the host; the service behind it is shared, so its state can still be changed later.
 */
#include "core/services/clipboard/clip_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>


#include "core/domain/crypto/labels.h"
#include "core/services/clipboard/clip_seal.h"
#include "core/services/clipboard/recording_clip_listener_internal.h"
#include "core/services/nearby/kex/kex_test_devices_internal.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::clipboard {
namespace {

using nearby::kex_test::credentials_of;
using nearby::kex_test::TestAccountKeys;

using clip_test::RecordingClipListener;

// Two devices of one account on one line: A dials, B serves (the admission's
// read of the clipboard-hello included), a third sibling C exists.
struct ClipLineRig {
  TestAccountKeys account;
  std::shared_ptr<nearby::KexCredentials> a = account.device("A");
  std::shared_ptr<nearby::KexCredentials> b = account.device("B");
  std::shared_ptr<nearby::KexCredentials> c = account.device("C");
  // Members are initialised in declaration order, and host_of() uses the credentials and this
  // clock's address, so these stay above the hosts. Standing before io also keeps the clock alive
  // while io destroys coroutines still suspended on it.
  testing::SteppedClock clock;
  boost::asio::io_context io;
  std::shared_ptr<testing::FakeControlTransport> a_end, b_end;
  std::shared_ptr<RecordingClipListener> b_events = std::make_shared<RecordingClipListener>();
  ClipPeerHost a_host = host_of(a);
  ClipPeerHost b_host = host_of(b);
  std::set<std::string> revoked_by_b, revoked_by_a;
  // Empty for as long as the coroutine is still running, so an empty `served` is how the tests
  // tell that the connection is open.
  std::optional<Status> served;
  std::optional<Result<ClipWire>> opened;
  std::vector<std::pair<std::string, std::optional<ports::SocketAddr>>> rearmed_by_b;
  static inline const ports::SocketAddr kLineFrom{"192.168.7.2", 40'123};

  ClipLineRig() {
    testing::FakeTransportFlags flags;
    flags.lan = true;
    flags.peer = kLineFrom;
    // The callbacks capture `this`, so a rig must stay at one address and not be copied or moved.
    b_host.rearm_dial_hint = [this](const std::string& peer, const std::optional<ports::SocketAddr>& from) {
      rearmed_by_b.emplace_back(peer, from);
    };
    std::tie(a_end, b_end) = testing::fake_line_pair(flags);
    b_host.service->set_listener(b_events);
    // The set is read at each call, so a test can revoke a device after construction just by
    // inserting its id.
    b_host.is_revoked = [this](const std::string& id) { return revoked_by_b.contains(id); };
    a_host.is_revoked = [this](const std::string& id) { return revoked_by_a.contains(id); };
  }

  ClipPeerHost host_of(const std::shared_ptr<nearby::KexCredentials>& who) {
    ClipPeerHost h;
    h.service = std::make_shared<ClipboardService>();
    h.service->apply_enabled(true);
    h.credentials = credentials_of(who);
    h.clock = &clock;
    return h;
  }

  static boost::asio::awaitable<Status> admit_then_serve(ClipPeerHost host,
                                                         std::shared_ptr<ports::ControlTransport> line) {
    // serve_clip_connection expects a line whose clipboard-hello has already been consumed, so
    // this read stands in for the admission step. Passing the line on with the hello unread would
    // put the wrong message first in the exchange.
    auto first = co_await line->recv();
    if (!first || !std::holds_alternative<wires::ClipboardHello>(*first)) {
      co_return fail(ErrorKind::Protocol, "the line did not open with clipboard-hello");
    }
    auto serving = serve_clip_connection(std::move(host), std::move(line));
    co_return co_await std::move(serving);
  }

  void serve() { testing::spawn_awaitable(io, admit_then_serve(b_host, b_end), served); }
  void dial(std::string target) { testing::spawn_awaitable(io, open_clip_wire(a_host, a_end, std::move(target)), opened); }
  // Runs ready handlers in rounds until a round runs none. restart() is needed because poll()
  // leaves the context stopped once it runs out of work, and a stopped context runs nothing. A
  // coroutine waiting on the stepped clock has no ready handler, so this returns instead of
  // blocking; the 50 rounds bound an exchange that never settles.
  void drive() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // Opens the connection A to B.
  ClipWire connect() {
    serve();
    dial(b->device_id);
    drive();
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
    EXPECT_TRUE(opened && opened->has_value()) << (opened && !*opened ? opened->error().text : "not done");
    // Moves the wire out, so `opened` still holds a value afterwards but its contents are spent.
    return std::move(**opened);
  }
  void send(ClipWire& wire, wires::ControlMessage m) {
    std::optional<Status> sent;
    testing::spawn_awaitable(io, push_on_wire(a_host, *wire.line, std::move(m)), sent);
    // Besides finishing the send, this lets B handle the message, so a test can check B's events
    // as soon as send() returns.
    drive();
    ASSERT_TRUE(sent && sent->has_value());
  }
  void push(ClipWire& wire, const ClipRecord& clip) {
    auto update = seal_clip_update(clip, wire.kex_secret.key());
    ASSERT_TRUE(update.has_value());
    send(wire, std::move(*update));
  }
};

ClipRecord text_from(const std::string& origin, std::int64_t ts, std::string text) {
  ClipRecord r;
  // Every clip made here shares this id, 32 lower-case hex digits; tests tell clips apart by
  // origin, timestamp and text.
  r.clip_id = "00112233445566778899aabbccddeeff";
  r.origin_device = origin;
  r.ts_ms = ts;
  r.text = std::move(text);
  return r;
}

TEST(ClipConnection, ATextPushedByASiblingIsAcceptedAndTold) {
  ClipLineRig rig;
  auto wire = rig.connect();
  EXPECT_EQ(wire.peer_device, rig.b->device_id);
  // Stamped from the receiver's own clock, so the timestamp cannot be what gets the clip refused.
  const auto now = static_cast<std::int64_t>(rig.clock.unix_ms());
  rig.push(wire, text_from(rig.a->device_id, now, "from A"));
  EXPECT_EQ(rig.b_events->of<clipboard_events::Text>(),
            (std::vector<clipboard_events::Text>{{"00112233445566778899aabbccddeeff", rig.a->device_id, "from A"}}));
  EXPECT_FALSE(rig.served.has_value());  // the connection stays open
}

TEST(ClipConnection, TheServingSideRearmsTheProvenPeersDialHintFromTheLinesAddress) {
  ClipLineRig rig;
  auto wire = rig.connect();
  using Rearm = std::pair<std::string, std::optional<ports::SocketAddr>>;
  EXPECT_EQ(rig.rearmed_by_b, (std::vector<Rearm>{{rig.a->device_id, ClipLineRig::kLineFrom}}));
}

TEST(ClipConnection, AThrowingDialHintJobIsLoggedAndTheConnectionGoesOn) {
  ClipLineRig rig;
  // Replaced before connect(), because the serving coroutine works on a copy of b_host taken when
  // it is spawned.
  rig.b_host.rearm_dial_hint = [](const std::string&, const std::optional<ports::SocketAddr>&) {
    throw std::runtime_error("registry gone");
  };
  testing::LogCapture logs;
  auto wire = rig.connect();
  EXPECT_EQ(logs.count("a client callback panicked"), 1u);
  rig.push(wire, text_from(rig.a->device_id, static_cast<std::int64_t>(rig.clock.unix_ms()), "after the throw"));
  EXPECT_EQ(rig.b_events->of<clipboard_events::Text>().size(), 1u);
  EXPECT_FALSE(rig.served.has_value());
}

TEST(ClipConnection, WhatADroppedUpdateLeavesOpenAndWhatEndsTheConnection) {
  ClipLineRig rig;
  auto wire = rig.connect();
  const auto now = static_cast<std::int64_t>(rig.clock.unix_ms());
  // Relayed from another sibling: dropped, the connection goes on.
  rig.push(wire, text_from(rig.c->device_id, now, "relayed"));
  // A file clip whose id could not name a folder: dropped.
  ClipRecord upper;
  upper.clip_id = "00112233445566778899AABBCCDDEEFF";
  upper.origin_device = rig.a->device_id;
  upper.kind = ClipKind::Files;
  upper.ts_ms = now;
  // One default entry, so the clip does hold a file and its id is left as the reason for the drop.
  upper.files = std::vector<transfer::FileMeta>{transfer::FileMeta{}};
  rig.push(wire, upper);
  // An update of a kind this build does not know: dropped.
  ClipBody odd{"link", "x", std::nullopt, std::nullopt};
  std::string body;
  ASSERT_TRUE(encode_clip_body(odd, body).has_value());
  // The associated data repeats the id, origin and timestamp sent in the message below, so the
  // envelope opens and only the unknown kind can cause the drop.
  auto sealed = seal_clip_body(wire.kex_secret.key(), crypto::as_bytes(body),
                               clip_update_aad("odd", rig.a->device_id, now));
  ASSERT_TRUE(sealed.has_value());
  rig.send(wire, wires::ClipboardUpdate{"odd", rig.a->device_id, now, sealed->nonce, sealed->sealed});
  EXPECT_TRUE(rig.b_events->of<clipboard_events::Text>().empty());
  EXPECT_TRUE(rig.b_events->of<clipboard_events::FilesPending>().empty());
  EXPECT_FALSE(rig.served.has_value());
  // Arrives after three dropped updates and is still delivered, which proves that none of them
  // ended the connection or took the place of the current clip.
  rig.push(wire, text_from(rig.a->device_id, now + 1, "still open"));
  ASSERT_EQ(rig.b_events->of<clipboard_events::Text>().size(), 1u);

  // Sealed under another connection's key: the connection ends.
  crypto::ByteArray<32> other{};
  // Any key other than the one from the exchange will do; the update is otherwise well formed and
  // newer than the last one.
  other.fill(9);
  auto foreign = seal_clip_update(text_from(rig.a->device_id, now + 2, "foreign"), other);
  ASSERT_TRUE(foreign.has_value());
  rig.send(wire, std::move(*foreign));
  ASSERT_TRUE(rig.served.has_value());
  // The connection ends with success, not an error: a frame that fails to open is a normal end for
  // the serving side.
  EXPECT_TRUE(rig.served->has_value());
  EXPECT_EQ(rig.b_events->of<clipboard_events::Text>().size(), 1u);
}

TEST(ClipConnection, TheDialingSideChecksWhoAnswered) {
  struct Case {
    const char* what;
    bool target_c;     // dial B's line believing it leads to C
    bool b_revoked;  // A's account view revokes B
  };
  // Matches the 16-character cut of device ids in the error texts.
  const auto cut = [](const std::string& id) { return id.substr(0, 16); };
  const Case cases[] = {
      {"another sibling answered", true, false},
      {"the answerer is revoked", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipLineRig rig;
    if (c.b_revoked) rig.revoked_by_a.insert(rig.b->device_id);
    rig.serve();
    // The line leads to B in both cases. With `target_c` set A merely expects C, so the key
    // exchange succeeds and the identity check afterwards is what fails.
    rig.dial(c.target_c ? rig.c->device_id : rig.b->device_id);
    rig.drive();
    ASSERT_TRUE(rig.opened.has_value());
    ASSERT_FALSE(rig.opened->has_value());
    EXPECT_EQ(rig.opened->error().kind, ErrorKind::VerificationFailed);
    const std::string want = c.target_c ? "clipboard: dialed " + cut(rig.c->device_id) + " but " +
                                              cut(rig.b->device_id) + " answered"
                                        : "clipboard: " + cut(rig.b->device_id) + " is revoked on this account";
    EXPECT_EQ(rig.opened->error().text, want);
  }
}

TEST(ClipConnection, ARevokedSiblingIsRefusedBeforeTheExchange) {
  ClipLineRig rig;
  rig.revoked_by_b.insert(rig.a->device_id);
  rig.serve();
  rig.dial(rig.b->device_id);
  rig.drive();
  ASSERT_TRUE(rig.served.has_value());
  // Refusing a revoked peer also counts as a successful end of serving.
  EXPECT_TRUE(rig.served->has_value());
  // Nothing was answered, and its dial hint stays as it was.
  EXPECT_TRUE(rig.b_end->sent().empty());
  EXPECT_TRUE(rig.rearmed_by_b.empty());
}

TEST(ClipConnection, SilenceEndsTheConnectionBeforeAndAfterTheHello) {
  {
    ClipLineRig rig;
    rig.serve();
    // Puts the hello straight into B's inbox. Nobody dials, so B passes admission and then waits
    // for a session-hello that never comes.
    rig.b_end->push(wires::ClipboardHello{});
    rig.drive();
    // Waits until B sleeps on exactly this deadline; advancing earlier would move the clock before
    // the timer is armed. The steps of 19,999 and 1 ms then pin the limit at 20,000 ms from both
    // sides.
    ASSERT_TRUE(rig.clock.wait_for_sleeper(rig.clock.mono_ms() + 20'000));
    rig.clock.advance(19'999);
    rig.drive();
    EXPECT_FALSE(rig.served.has_value());
    rig.clock.advance(1);
    rig.drive();
    ASSERT_TRUE(rig.served.has_value());
    ASSERT_FALSE(rig.served->has_value());
    EXPECT_EQ(rig.served->error(),
              QvError(ErrorKind::Transport, "clipboard: no session-hello from peer (silent peer / stalled link)"));
  }
  {
    ClipLineRig rig;
    auto wire = rig.connect();
    // The clock has not moved during connect(), so the idle limit runs from the current time.
    // Unlike silence before the exchange, reaching it ends with success.
    const auto armed = rig.clock.mono_ms() + 45'000;
    ASSERT_TRUE(rig.clock.wait_for_sleeper(armed));
    rig.clock.advance(44'999);
    rig.drive();
    EXPECT_FALSE(rig.served.has_value());
    rig.clock.advance(1);
    rig.drive();
    ASSERT_TRUE(rig.served.has_value());
    EXPECT_TRUE(rig.served->has_value());
  }
}

TEST(ClipConnection, APullIsAnsweredWithTheLatestClipUpToItsCap) {
  struct Case {
    const char* what;
    bool enabled;
    long extra;  // the encoded answer's length over 122,880
    bool carries;
  };
  const Case cases[] = {
      {"at the cap", true, 0, true},
      {"over the cap", true, 1, false},
      {"sharing off", false, -1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipLineRig rig;
    auto wire = rig.connect();
    ClipRecord latest = text_from(rig.a->device_id, 5, "");
    std::string probe;
    ASSERT_TRUE(encode_pull_reply(latest, probe).has_value());
    // Fills the text so that the encoded answer hits the wanted length exactly. If the empty clip
    // encodes to 200 bytes, the text is 122,680 long at the cap and 122,681 one over. This relies
    // on each 'x' adding one byte to the encoding.
    latest.text = std::string(static_cast<std::size_t>(122'880 - static_cast<long>(probe.size()) + c.extra), 'x');
    // Set directly in the service, past the acceptance checks, so the timestamp of 5 does not
    // matter. The running connection sees it because its host copy shares the service.
    rig.b_host.service->latest.with([&](std::optional<ClipRecord>& l) { l = latest; });
    if (!c.enabled) rig.b_host.service->state.with([](ClipState& s) { s.enabled = false; });
    // A pull has an empty body; what it proves is the key and, through the associated data, the
    // asking device.
    auto sealed = seal_clip_body(wire.kex_secret.key(), {},
                                 clip_device_aad(crypto::labels::kClipboardPull, rig.a->device_id));
    ASSERT_TRUE(sealed.has_value());
    rig.send(wire, wires::ClipboardPull{sealed->nonce, sealed->sealed});
    const auto sent = rig.b_end->sent();
    ASSERT_FALSE(sent.empty());
    // Points into the local `sent`, which must outlive it. The last message is the one to look at,
    // as B's exchange messages come before it.
    const auto* reply = std::get_if<wires::ClipboardPullReply>(&sent.back());
    ASSERT_NE(reply, nullptr);
    auto padded = open_clip_envelope(wire.kex_secret.key(), reply->nonce, reply->sealed,
                                     clip_device_aad(crypto::labels::kClipboardPullReply, rig.a->device_id));
    ASSERT_TRUE(padded.has_value());
    auto body = unpad_clip_body(*padded);
    ASSERT_TRUE(body.has_value());
    auto answer = decode_pull_reply(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    ASSERT_TRUE(answer.has_value());
    // The outer result says the reply decoded, the inner optional whether it holds a clip. A clip
    // over the cap or sharing turned off thus still gets a reply, just an empty one.
    EXPECT_EQ(answer->has_value(), c.carries);
    if (c.carries) {
      EXPECT_EQ(**answer, latest);
    }
  }
}

}  // namespace
}  // namespace qv::clipboard
