// Two core sessions of one account on loopback, each with its own clipboard:
// a text copied on alpha's clipboard is published by alpha's watcher and put
// on beta's clipboard by beta's applier, which beta's own watcher does not
// send back; what must not leave alpha never does; files copied on alpha are
// announced to beta and staged there on paste.
#include <gtest/gtest.h>

#include <fstream>

#include "core/services/clipboard/clipboard_service.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/clipboard/clip_lan_sighting_internal.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/clipboard/clip_streams_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "desktop/clipboard/clip_publisher.h"
#include "desktop/clipboard/clipboard_apply.h"
#include "desktop/clipboard/clipboard_watcher.h"
#include "desktop/clipboard/simulated_pasteboard.h"
#include "testing/eventually.h"
#include "testing/file_contents.h"
#include "testing/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop::clipboard {
namespace {

using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::loopback_options;

class ClipboardDeskNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  void SetUp() override {
    CoreRoadNet::SetUp();
    ASSERT_TRUE(alpha_ && beta_);
    // Copies in a test follow each other closer than a person's would.
    alpha_->clipboard().service().timings.debounce_ms = 0;
    ASSERT_TRUE(qv::clipboard::set_clipboard_enabled(*alpha_, true));
    ASSERT_TRUE(qv::clipboard::set_clipboard_enabled(*beta_, true));
    auto rx = sessions::start_receiver(*beta_, std::make_shared<CountingReceiveListener>(), loopback_options());
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    auto routing = nearby::session_nearby_routing(*alpha_);
    ASSERT_TRUE(routing) << routing.error().text;
    discovery::NearbyDevice advert;
    advert.device_id = device_id(*beta_);
    advert.display_name = "beta";
    advert.device_type = "desktop";
    advert.control_addr = "127.0.0.1:" + std::to_string(rx_->control_addr()->port);
    (*routing)->registry().upsert_lan_advert(advert);
    (*routing)->registry().note_sighted(advert.device_id);

    beta_applier_ = std::make_shared<ClipboardApplier>(beta_app_, beta_board_, beta_state_, core_clip_source(beta_));
    qv::clipboard::set_clipboard_listener(*beta_, beta_applier_);
    auto inline_spawn = [](std::string_view, PlainThread::Body body) -> Status {
      body();
      return {};
    };
    alpha_watcher_ = std::make_unique<ClipboardWatcher>(WatcherParts{
        alpha_board_, alpha_state_, core_clip_publisher(alpha_), alpha_app_, std::nullopt, {}, &system_clock(), inline_spawn});
    beta_watcher_ = std::make_unique<ClipboardWatcher>(WatcherParts{
        beta_board_, beta_state_, core_clip_publisher(beta_), beta_app_, std::nullopt, {}, &system_clock(), inline_spawn});
  }
  void TearDown() override {
    qv::clipboard::set_clipboard_listener(*beta_, nullptr);
    rx_.reset();
  }

  std::optional<std::string> beta_text() {
    const auto c = beta_board_->contents();
    if (c.empty() || c.front().first != "UTF8_STRING") return std::nullopt;
    return c.front().second;
  }
  std::size_t history_rows(session::CoreSession& core) {
    return core.clipboard().service().history.with([](const qv::clipboard::ClipHistory& h) { return h.rows.size(); });
  }

  std::shared_ptr<SimulatedPasteboard> alpha_board_ = std::make_shared<SimulatedPasteboard>();
  std::shared_ptr<SimulatedPasteboard> beta_board_ = std::make_shared<SimulatedPasteboard>();
  std::shared_ptr<PasteboardState> alpha_state_ = std::make_shared<PasteboardState>([] { return FocusRecord{true, 0}; });
  std::shared_ptr<PasteboardState> beta_state_ = std::make_shared<PasteboardState>([] { return FocusRecord{true, 0}; });
  std::shared_ptr<testing::RecordingAppHandle> alpha_app_ = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<testing::RecordingAppHandle> beta_app_ = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<ClipboardApplier> beta_applier_;
  std::unique_ptr<ClipboardWatcher> alpha_watcher_;
  std::unique_ptr<ClipboardWatcher> beta_watcher_;
  std::unique_ptr<sessions::CoreReceiver> rx_;
};

TEST_F(ClipboardDeskNet, TextCopiedOnOneDeviceIsOnTheOthersClipboardAndIsNotSentBack) {
  alpha_board_->copy({{"UTF8_STRING", "copied on alpha"}});
  alpha_watcher_->poll_once();
  ASSERT_TRUE(qv::testing::eventually([&] { return beta_text().has_value(); }));
  EXPECT_EQ(beta_text(), "copied on alpha");
  bool told = false;
  for (const auto& [name, payload] : beta_app_->events()) told |= name == "onClipboardText";
  EXPECT_TRUE(told);

  // Beta's watcher knows the write as its own; alpha holds the clip once.
  beta_watcher_->poll_once();
  EXPECT_EQ(history_rows(*alpha_), 1u);
  EXPECT_EQ(history_rows(*beta_), 1u);
}

TEST_F(ClipboardDeskNet, WhatMustNotLeaveADeviceNeverDoes) {
  struct Case {
    const char* name;
    SimulatedPasteboard::Contents copy;
    bool arrives;
  };
  const Case cases[] = {
      {"65,536 bytes pass", {{"UTF8_STRING", std::string(65'536, 'a')}}, true},
      {"65,537 bytes are refused", {{"UTF8_STRING", std::string(65'537, 'b')}}, false},
      {"a hinted copy", {{"x-kde-passwordManagerHint", "secret"}, {"UTF8_STRING", "hunter2"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    beta_board_->copy({});
    alpha_board_->copy(c.copy);
    alpha_watcher_->poll_once();
    // A marker copy after it: pushes to beta go one after another, so once
    // the marker is there the case's copy has either arrived or never will.
    alpha_board_->copy({{"UTF8_STRING", std::string("marker after ") + c.name}});
    alpha_watcher_->poll_once();
    ASSERT_TRUE(qv::testing::eventually([&] { return beta_text() == std::string("marker after ") + c.name; }));
    bool arrived = false;
    for (const auto& [name, payload] : beta_app_->events()) {
      arrived |= name == "onClipboardText" && payload.find(c.copy.back().second.substr(0, 16)) != std::string::npos;
    }
    EXPECT_EQ(arrived, c.arrives);
    beta_app_->clear();
  }
}

TEST_F(ClipboardDeskNet, AFileCopiedOnOneDeviceIsStagedOnTheOtherOnPaste) {
  // Beta fetches from alpha's receiver; alpha serves to beta's.
  qv::testing::TempDir src;
  ASSERT_TRUE(session::session_set_download_dir(*alpha_, src.path() / "alpha-downloads"));
  auto alpha_rx = sessions::start_receiver(*alpha_, std::make_shared<CountingReceiveListener>(), loopback_options());
  ASSERT_TRUE(alpha_rx) << alpha_rx.error().text;
  qv::clipboard::clip_test::sight_on_lan(*beta_, *alpha_, "alpha", (*alpha_rx)->control_addr()->port);
  alpha_->clipboard().service().serve_data_port = rx_->data_addr()->port;
  const auto file = src.path() / "minutes.txt";
  std::ofstream(file, std::ios::binary) << "copied as a file";

  alpha_board_->copy({{"text/uri-list", "file://" + file.string() + "\r\n"}});
  alpha_watcher_->poll_once();
  auto pending_id = [&] {
    return beta_->clipboard().service().state.with([](const qv::clipboard::ClipState& st) {
      return st.pending.empty() ? std::string() : st.pending.begin()->first;
    });
  };
  ASSERT_TRUE(qv::testing::eventually([&] { return !pending_id().empty(); }));
  const std::string id = pending_id();
  ASSERT_TRUE(qv::clipboard::fetch_pending_clip(*beta_, id));
  const auto staged = beta_->data_dir() / "clipboard" / id / "minutes.txt";
  ASSERT_TRUE(qv::testing::eventually([&] {
    return std::filesystem::exists(staged) && qv::testing::file_text(staged) == "copied as a file";
  }));
  EXPECT_TRUE(qv::testing::eventually([&] { return alpha_->clipboard().service().serves.in_flight() == 0; }));
}

}  // namespace
}  // namespace qv::desktop::clipboard
