// A text copied on one core reaches another core of the same account over a
// clipboard connection on loopback: the publishing core dials the sibling's
// LAN control address from its unified device list, the receiving core's
// admission hands the clipboard-hello to the clipboard, and the text arrives
// as a Text event.
#include <gtest/gtest.h>

#include <fstream>

#include "core/services/clipboard/clipboard_service.h"
#include "core/services/clipboard/clip_lan_sighting_internal.h"
#include "core/services/clipboard/recording_clip_listener_internal.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/clipboard/clip_streams_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "core/session/profile_gossip/sibling_gossip.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qv::clipboard {
namespace {

using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::loopback_options;

using clip_test::RecordingClipListener;

class ClipTextNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  void SetUp() override { start(true); }

  // Both cores share, beta receives; alpha sees beta's advert when `advertised`.
  void start(bool advertised) {
    CoreRoadNet::SetUp();
    ASSERT_TRUE(alpha_ && beta_);
    ASSERT_TRUE(set_clipboard_enabled(*alpha_, true));
    ASSERT_TRUE(set_clipboard_enabled(*beta_, true));
    set_clipboard_listener(*beta_, beta_events_);
    auto rx = sessions::start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    if (advertised) sight_beta();
  }

  // Alpha sees beta's advert on the LAN, as its scan would report it.
  void sight_beta() { sight(*alpha_, *beta_, "beta", rx_->control_addr()->port); }

  // `viewer` sees `seen`'s advert with a control line at loopback `port`.
  static void sight(session::CoreSession& viewer, session::CoreSession& seen, const std::string& name,
                    std::uint16_t port) {
    clip_test::sight_on_lan(viewer, seen, name, port);
  }
  void TearDown() override { rx_.reset(); }

  std::shared_ptr<RecordingClipListener> beta_events_ = std::make_shared<RecordingClipListener>();
  std::unique_ptr<sessions::CoreReceiver> rx_;
};

TEST_F(ClipTextNet, ATextPublishedOnOneCoreArrivesOnTheOtherAndIsNotSentBack) {
  ASSERT_EQ(current_clip_push_targets(*alpha_).size(), 1u);
  qv::testing::LogCapture logs;
  auto report = publish_text_clip(*alpha_, "copied on alpha");
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->targets, 1u);
  EXPECT_EQ(report->sent, 1u);
  // Every sibling got it over the LAN: no wake is asked for.
  EXPECT_EQ(logs.count("a same-account device missed the clip over LAN — asking the server to wake it"), 0u);
  ASSERT_FALSE(report->clip_id.empty());
  ASSERT_TRUE(qv::testing::eventually([&] { return !beta_events_->of<clipboard_events::Text>().empty(); }));
  EXPECT_EQ(beta_events_->of<clipboard_events::Text>(), (std::vector<clipboard_events::Text>{
                                       {report->clip_id, device_id(*alpha_), "copied on alpha"}}));
  // Beta's pasteboard now holds the text; its watcher sees a copy of it.
  auto echo = publish_text_clip(*beta_, "copied on alpha");
  ASSERT_TRUE(echo) << echo.error().text;
  EXPECT_EQ(echo->clip_id, "");
}

// A sibling a clip is announced to counts as met: once the sighting's turn
// has been forgotten, the announcement starts its profile gossip again.
TEST_F(ClipTextNet, AnnouncingAClipToASiblingStartsItsProfileGossip) {
  const std::string beta = device_id(*beta_);
  const auto gossiped = [&] {
    return alpha_->profile_gossip().gossiped_peers.with([&](const BoundedSeenSet& s) { return s.contains(beta); });
  };
  ASSERT_TRUE(qv::testing::eventually(gossiped)) << "the sighting gossiped first";
  session::forget_gossiped_peer(*alpha_, beta);
  ASSERT_FALSE(gossiped());
  auto report = publish_text_clip(*alpha_, "copied for gossip");
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_TRUE(gossiped());
}

TEST_F(ClipTextNet, AHistoryRowIsResentAsANewClipToOneDeviceOnTheLanOnly) {
  auto report = publish_text_clip(*alpha_, "row text");
  ASSERT_TRUE(report) << report.error().text;
  auto& service = alpha_->clipboard().service();
  ClipRecord files;
  files.clip_id = "00112233445566778899aabbccddeeff";
  files.origin_device = device_id(*alpha_);
  files.kind = ClipKind::Files;
  files.files = std::vector<transfer::FileMeta>{transfer::FileMeta{}};
  files.ts_ms = 1;
  service.record_clip(files, true);
  struct Case {
    const char* what;
    std::string key;
    std::string device;
    std::optional<QvError> error;
  };
  const Case cases[] = {
      {"a text row to beta", report->clip_id, device_id(*beta_), std::nullopt},
      {"a file row", files.clip_id, device_id(*beta_),
       QvError(ErrorKind::InvalidArgument, "clipboard history " + files.clip_id + " has no re-sendable text")},
      {"a device known only by the server", report->clip_id, std::string(64, 'e'),
       QvError(ErrorKind::Protocol, "peer has no LAN path; clipboard never transits the server")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = resend_clip_history_row(*alpha_, c.key, c.device);
    if (c.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), *c.error);
    } else {
      EXPECT_TRUE(sent) << sent.error().text;
    }
  }
  // Beta got the row's text twice: once published, once re-sent under a new id.
  ASSERT_TRUE(qv::testing::eventually([&] { return beta_events_->of<clipboard_events::Text>().size() == 2; }));
  const auto texts = beta_events_->of<clipboard_events::Text>();
  EXPECT_EQ(texts[1].text, "row text");
  EXPECT_NE(texts[1].clip_id, texts[0].clip_id);
}

TEST_F(ClipTextNet, APasteFetchesAPendingClipFromItsSourceOnceWhileTheFetchRuns) {
  qv::testing::LogCapture logs;
  constexpr std::string_view kAsked = "clipboard fetch names a clip we no longer serve — dropping";
  auto alpha_events = std::make_shared<RecordingClipListener>();
  set_clipboard_listener(*alpha_, alpha_events);
  auto& service = alpha_->clipboard().service();
  const auto now = static_cast<std::int64_t>(alpha_->clock().unix_ms());
  const auto file_clip_from = [&](std::string id, std::string origin, std::int64_t ts) {
    ClipRecord r;
    r.clip_id = std::move(id);
    r.origin_device = std::move(origin);
    r.kind = ClipKind::Files;
    r.ts_ms = ts;
    transfer::FileMeta f;
    f.file_name = "a.txt";
    f.size = 3;
    f.sha256.fill(1);
    r.files = std::vector<transfer::FileMeta>{f};
    return r;
  };
  const std::string from_beta(32, 'b'), from_nowhere(32, 'e');
  ASSERT_FALSE(service.accept_remote_clip(file_clip_from(from_beta, device_id(*beta_), now), now, ""));

  EXPECT_TRUE(fetch_pending_clip(*alpha_, from_beta));
  ASSERT_TRUE(qv::testing::eventually([&] { return logs.count(kAsked) == 1; }));
  // A second paste while the first fetch runs sends nothing.
  EXPECT_TRUE(fetch_pending_clip(*alpha_, from_beta));
  EXPECT_EQ(logs.count(kAsked), 1u);
  auto unknown = fetch_pending_clip(*alpha_, std::string(32, 'f'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), QvError(ErrorKind::InvalidArgument, "no pending clipboard clip " + std::string(32, 'f')));

  // A clip whose source shows no LAN address.
  ASSERT_FALSE(service.accept_remote_clip(file_clip_from(from_nowhere, std::string(64, 'e'), now + 1), now + 1, ""));
  auto far = fetch_pending_clip(*alpha_, from_nowhere);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), QvError(ErrorKind::Protocol, "peer has no LAN path; clipboard never transits the server"));
  EXPECT_EQ(alpha_events->of<clipboard_events::Failed>(),
            (std::vector<clipboard_events::Failed>{{from_nowhere, "clip-source-unreachable"}}));
}

// Beta serves a file clip that alpha fetches: the files go to alpha as a LAN
// send, and only when the device at the address beta dials proves to be alpha.
TEST_F(ClipTextNet, AFetchedClipIsSentOnlyToTheDeviceThatAskedForIt) {
  qv::testing::LogCapture logs;
  constexpr std::string_view kServeFailed = "clipboard file serve failed";
  auto alpha_rx_events = std::make_shared<CountingReceiveListener>();
  qv::testing::TempDir dir;
  ASSERT_TRUE(session::session_set_download_dir(*alpha_, dir / "alpha-downloads"));
  auto alpha_rx = sessions::start_receiver(*alpha_, alpha_rx_events, loopback_options());
  ASSERT_TRUE(alpha_rx) << alpha_rx.error().text;
  {
    std::ofstream(dir / "a.txt") << "abc";
  }
  auto described = sessions::describe_send_files({dir / "a.txt"});
  ASSERT_TRUE(described) << described.error().text;
  auto& beta_service = beta_->clipboard().service();
  auto& alpha_service = alpha_->clipboard().service();
  // Beta sees alpha's device at `port` on the LAN.
  const auto beta_sights_alpha_at = [&](std::uint16_t port) { sight(*beta_, *alpha_, "alpha", port); };
  const auto serve_and_fetch = [&](const std::string& clip_id) {
    ServedClip served;
    served.files = std::vector<ServedFile>{ServedFile{described->at(0).meta, described->at(0).path}};
    beta_service.served.install(clip_id, std::move(served));
    const auto now = static_cast<std::int64_t>(alpha_->clock().unix_ms());
    ClipRecord r;
    r.clip_id = clip_id;
    r.origin_device = device_id(*beta_);
    r.kind = ClipKind::Files;
    r.ts_ms = now;
    r.files = std::vector<transfer::FileMeta>{described->at(0).meta};
    ASSERT_FALSE(alpha_service.accept_remote_clip(r, now, ""));
    ASSERT_TRUE(fetch_pending_clip(*alpha_, clip_id));
  };

  // Alpha's address in beta's list leads to beta itself: another device answers.
  beta_service.serve_data_port = rx_->data_addr()->port;
  beta_sights_alpha_at(rx_->control_addr()->port);
  serve_and_fetch(std::string(32, 'c'));
  ASSERT_TRUE(qv::testing::eventually([&] { return logs.count(kServeFailed) == 1; }));
  EXPECT_EQ(alpha_rx_events->sessions(), 0);

  beta_service.serve_data_port = (*alpha_rx)->data_addr()->port;
  beta_sights_alpha_at((*alpha_rx)->control_addr()->port);
  serve_and_fetch(std::string(32, 'd'));
  // The files are staged for the clipboard, not saved as a download.
  ASSERT_TRUE(qv::testing::eventually(
      [&] { return alpha_service.state.with([](const ClipState& s) { return s.staged.contains(std::string(32, 'd')); }); }));
  EXPECT_EQ(alpha_rx_events->sessions(), 0);
  EXPECT_EQ(logs.count(kServeFailed), 1u);
  ASSERT_TRUE(qv::testing::eventually([&] { return beta_service.serves.in_flight() == 0; }));
}

class ClipBackfillNet : public ClipTextNet {
 protected:
  void SetUp() override {
    start(false);
    // Copies here follow each other faster than a person copies.
    alpha_->clipboard().service().timings.debounce_ms = 0;
  }
};

TEST_F(ClipBackfillNet, ADeviceSightedAfterTheCopyGetsItOnceAndANewerCopyAnew) {
  qv::testing::LogCapture logs;
  constexpr std::string_view kBackfill = "clipboard back-fill to a device that appeared after the copy";
  auto first = publish_text_clip(*alpha_, "before beta came");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->targets, 0u);
  sight_beta();
  ASSERT_TRUE(qv::testing::eventually([&] { return beta_events_->of<clipboard_events::Text>().size() == 1; }));
  EXPECT_EQ(beta_events_->of<clipboard_events::Text>()[0].clip_id, first->clip_id);
  // Seen again in the same window: nothing more is sent.
  sight_beta();
  EXPECT_EQ(logs.count(kBackfill), 1u);
  // Beta's sharing is off for a while; a newer copy does not reach it.
  ASSERT_TRUE(set_clipboard_enabled(*beta_, false));
  auto second = publish_text_clip(*alpha_, "while beta was away");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->targets, 1u);
  EXPECT_EQ(second->sent, 0u);
  // On again and seen again: the newer copy is back-filled.
  ASSERT_TRUE(set_clipboard_enabled(*beta_, true));
  sight_beta();
  ASSERT_TRUE(qv::testing::eventually([&] { return beta_events_->of<clipboard_events::Text>().size() == 2; }));
  const auto texts = beta_events_->of<clipboard_events::Text>();
  EXPECT_EQ(texts[1].clip_id, second->clip_id);
  EXPECT_EQ(texts[1].text, "while beta was away");
  EXPECT_EQ(logs.count(kBackfill), 2u);
}

}  // namespace
}  // namespace qv::clipboard
