// Two core sessions of one account on loopback, each with its own clipboard:
// a text copied on alpha's clipboard is published by alpha's watcher and put
// on beta's clipboard by beta's applier, which beta's own watcher does not
// send back; what must not leave alpha never does; files, folders and images
// copied on alpha are announced to beta, staged there on paste and saved into
// a folder byte for byte, and a save fails once beta's sharing goes off.
#include <gtest/gtest.h>

#include <fstream>

#include "core/services/clipboard/clipboard_service.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/clipboard/clip_lan_sighting_internal.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/clipboard/clip_streams_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "desktop/clipboard/clip_into_folder.h"
#include "desktop/clipboard/clip_publisher.h"
#include "desktop/clipboard/clipboard_apply.h"
#include "desktop/clipboard/clipboard_watcher.h"
#include "desktop/clipboard/simulated_pasteboard.h"
#include "testing/eventually.h"
#include "testing/file_contents.h"
#include "testing/log_capture.h"
#include "testing/patterned_bytes.h"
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
    alpha_watcher_ = std::make_unique<ClipboardWatcher>(WatcherParts{
        alpha_board_, alpha_state_, core_clip_publisher(alpha_), alpha_app_, std::nullopt, {}, &system_clock(), inline_spawn()});
    beta_watcher_ = std::make_unique<ClipboardWatcher>(WatcherParts{
        beta_board_, beta_state_, core_clip_publisher(beta_), beta_app_, std::nullopt, {}, &system_clock(), inline_spawn()});
  }
  void TearDown() override {
    qv::clipboard::set_clipboard_listener(*beta_, nullptr);
    alpha_rx_.reset();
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
  std::unique_ptr<sessions::CoreReceiver> alpha_rx_;
  qv::testing::TempDir src_;

  static PublishSpawner inline_spawn() {
    return [](std::string_view, PlainThread::Body body) -> Status {
      body();
      return {};
    };
  }
  // Beta fetches file clips from alpha's receiver; alpha serves to beta's.
  void serve_files_from_alpha() {
    ASSERT_TRUE(session::session_set_download_dir(*alpha_, src_.path() / "alpha-downloads"));
    auto alpha_rx = sessions::start_receiver(*alpha_, std::make_shared<CountingReceiveListener>(), loopback_options());
    ASSERT_TRUE(alpha_rx) << alpha_rx.error().text;
    alpha_rx_ = std::move(*alpha_rx);
    qv::clipboard::clip_test::sight_on_lan(*beta_, *alpha_, "alpha", alpha_rx_->control_addr()->port);
    alpha_->clipboard().service().serve_data_port = rx_->data_addr()->port;
  }
  // The clip beta was told of and has not fetched; empty when none came.
  std::string beta_pending_clip() {
    auto pending_id = [&] {
      return beta_->clipboard().service().state.with([](const qv::clipboard::ClipState& st) {
        return st.pending.empty() ? std::string() : st.pending.begin()->first;
      });
    };
    (void)qv::testing::eventually([&] { return !pending_id().empty(); });
    return pending_id();
  }
};

TEST_F(ClipboardDeskNet, TextCopiedOnOneDeviceIsOnTheOthersClipboardAndIsNotSentBack) {
  alpha_board_->copy({{"UTF8_STRING", "copied on alpha"}});
  alpha_watcher_->poll_once();
  ASSERT_TRUE(qv::testing::eventually([&] { return beta_text().has_value(); }));
  EXPECT_EQ(beta_text(), "copied on alpha");
  // The window is told once the text is on the clipboard, a moment after.
  EXPECT_TRUE(qv::testing::eventually([&] {
    bool told = false;
    for (const auto& [name, payload] : beta_app_->events()) told |= name == "onClipboardText";
    return told;
  }));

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
  serve_files_from_alpha();
  const auto file = src_.path() / "minutes.txt";
  std::ofstream(file, std::ios::binary) << "copied as a file";

  alpha_board_->copy({{"text/uri-list", "file://" + file.string() + "\r\n"}});
  alpha_watcher_->poll_once();
  const std::string id = beta_pending_clip();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(qv::clipboard::fetch_pending_clip(*beta_, id));
  const auto staged = beta_->data_dir() / "clipboard" / id / "minutes.txt";
  ASSERT_TRUE(qv::testing::eventually([&] {
    return std::filesystem::exists(staged) && qv::testing::file_text(staged) == "copied as a file";
  }));
  EXPECT_TRUE(qv::testing::eventually([&] { return alpha_->clipboard().service().serves.in_flight() == 0; }));
}

TEST_F(ClipboardDeskNet, AnImageCopiedOnOneDeviceIsSavedAndPastedIntoAFolderByteForByte) {
  serve_files_from_alpha();
  // Alpha's watcher keeps the image in its data folder and publishes it as a file.
  const auto alpha_app_dir = src_.path() / "alpha-app";
  std::filesystem::create_directories(alpha_app_dir);
  ClipboardWatcher watcher(WatcherParts{alpha_board_, alpha_state_, core_clip_publisher(alpha_), alpha_app_,
                                        alpha_app_dir, {}, &system_clock(), inline_spawn()});
  const std::string png = "\x89PNG\r\n\x1a\n" + qv::testing::patterned_bytes(200'000);
  alpha_board_->copy({{"image/png", png}});
  watcher.poll_once();
  const std::string id = beta_pending_clip();
  ASSERT_FALSE(id.empty());
  // The page hears of it once beta's listener has offered it (just after the clip is pending).
  EXPECT_TRUE(qv::testing::eventually([&] {
    for (const auto& [name, payload] : beta_app_->events()) {
      if (name == "onClipboardFilesPending" && payload.find(R"("name":"clipboard.png")") != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_TRUE(qv::testing::eventually([&] { return beta_applier_->held_clip().has_value(); }));

  // The save-folder command's save, then "Paste from quorvane" of the clip the clipboard holds.
  const auto saved = src_.path() / "saved";
  const auto pasted = src_.path() / "pasted";
  std::filesystem::create_directories(saved);
  std::filesystem::create_directories(pasted);
  ASSERT_TRUE(save_clip_to_folder(core_clip_source(beta_), id, saved));
  EXPECT_EQ(qv::testing::file_text(saved / "clipboard.png"), png);
  ClipboardDesk desk;
  const WriteOutcome into = paste_worker(desk, *beta_applier_, pasted);
  ASSERT_TRUE(into) << into.error();
  EXPECT_EQ(qv::testing::file_text(pasted / "clipboard.png"), png);
  // Alpha's serve hears the last verdict after beta has the bytes: the cores
  // close only once it has.
  EXPECT_TRUE(qv::testing::eventually([&] { return alpha_->clipboard().service().serves.in_flight() == 0; }));
}

TEST_F(ClipboardDeskNet, ACopiedFolderIsSavedAsAnIdenticalTreeWithOneFetch) {
  serve_files_from_alpha();
  const auto tree = src_.path() / "tree";
  std::filesystem::create_directories(tree / "a" / "b");
  const std::map<std::string, std::string> files = {
      {"top.txt", "top"}, {"a/one", "1"}, {"a/b/deep.bin", qv::testing::patterned_bytes(300'000)}};
  for (const auto& [rel, bytes] : files) std::ofstream(tree / rel, std::ios::binary) << bytes;
  qv::testing::LogCapture logs;

  alpha_board_->copy({{"text/uri-list", "file://" + tree.string() + "\r\n"}});
  alpha_watcher_->poll_once();
  const std::string id = beta_pending_clip();
  ASSERT_FALSE(id.empty());
  const auto saved = src_.path() / "saved";
  std::filesystem::create_directories(saved);
  ASSERT_TRUE(save_clip_to_folder(core_clip_source(beta_), id, saved));
  for (const auto& [rel, bytes] : files) EXPECT_EQ(qv::testing::file_text(saved / "tree" / rel), bytes) << rel;
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(saved)) ++entries;
  EXPECT_EQ(entries, 6u) << "the three files and their three folders, nothing else";
  EXPECT_TRUE(qv::testing::eventually([&] { return alpha_->clipboard().service().serves.in_flight() == 0; }));
  EXPECT_EQ(logs.count("clip files served"), 1u) << "one fetch brings the whole tree";
}

// Reads of one clip, the first of which is preceded by `before_first_read`.
class HookedClipSource final : public ClipSource {
 public:
  HookedClipSource(std::shared_ptr<ClipSource> inner, std::function<void()> before_first_read)
      : inner_(std::move(inner)), hook_(std::move(before_first_read)) {}
  bool alive() override { return inner_->alive(); }
  Status fetch(std::string_view id) override { return inner_->fetch(id); }
  Result<std::vector<qv::clipboard::ClipStreamFile>> open(std::string_view id) override { return inner_->open(id); }
  Result<std::size_t> read(std::string_view id, std::string_view name, std::uint64_t offset,
                           std::span<std::uint8_t> out) override {
    if (auto hook = std::exchange(hook_, {})) hook();
    return inner_->read(id, name, offset, out);
  }

 private:
  std::shared_ptr<ClipSource> inner_;
  std::function<void()> hook_;
};

TEST_F(ClipboardDeskNet, SharingSwitchedOffEmptiesTheHistoryAndFailsASaveInFlight) {
  serve_files_from_alpha();
  const auto file = src_.path() / "report.bin";
  std::ofstream(file, std::ios::binary) << qv::testing::patterned_bytes(100'000);
  alpha_board_->copy({{"text/uri-list", "file://" + file.string() + "\r\n"}});
  alpha_watcher_->poll_once();
  const std::string id = beta_pending_clip();
  ASSERT_FALSE(id.empty());
  // The row follows the pending clip by a moment.
  ASSERT_TRUE(qv::testing::eventually([&] { return history_rows(*beta_) > 0; }));

  // The save has fetched and is about to read its first bytes when sharing goes off.
  auto source = std::make_shared<HookedClipSource>(core_clip_source(beta_), [&] {
    ASSERT_TRUE(qv::clipboard::set_clipboard_enabled(*beta_, false));
  });
  const auto saved = src_.path() / "saved";
  std::filesystem::create_directories(saved);
  const Status save = save_clip_to_folder(source, id, saved);
  ASSERT_FALSE(save);
  EXPECT_NE(save.error().text.find("clipboard-disabled"), std::string::npos) << save.error().text;
  EXPECT_TRUE(std::filesystem::is_empty(saved)) << "a failed save leaves nothing";
  EXPECT_EQ(history_rows(*beta_), 0u);
}

}  // namespace
}  // namespace qv::desktop::clipboard
