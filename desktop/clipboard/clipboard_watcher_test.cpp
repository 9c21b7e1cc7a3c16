#include "desktop/clipboard/clipboard_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "desktop/clipboard/pasteboard_targets.h"
#include "desktop/clipboard/simulated_pasteboard.h"
#include "testing/file_contents.h"
#include "testing/manual_clock.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::desktop::clipboard {
namespace {

namespace fs = std::filesystem;

class RecordingPublisher final : public ClipPublisher {
 public:
  bool on = true;
  bool enabled() override { return on; }
  Status publish_text(std::string text) override {
    std::lock_guard l(mu);
    texts.push_back(std::move(text));
    return {};
  }
  Status publish_files(std::vector<fs::path> paths) override {
    std::lock_guard l(mu);
    files.push_back(std::move(paths));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::vector<fs::path>> files;
};

struct WatchRig {
  WatchRig() {
    state = std::make_shared<PasteboardState>([this] { return focus; });
    WatcherParts parts;
    parts.board = board;
    parts.state = state;
    parts.publisher = publisher;
    parts.app = app;
    parts.data_dir = dir.path();
    parts.clock = &clock;
    parts.spawn = [](std::string_view, PlainThread::Body body) -> Status {
      body();
      return {};
    };
    watcher = std::make_unique<ClipboardWatcher>(std::move(parts));
  }
  int blocked() const {
    int n = 0;
    for (const auto& [name, payload] : app->events()) n += name == "onClipboardFileBlocked";
    return n;
  }

  testing::TempDir dir;
  testing::ManualClock clock;
  FocusRecord focus{true, 0};
  std::shared_ptr<SimulatedPasteboard> board = std::make_shared<SimulatedPasteboard>();
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<PasteboardState> state;
  std::unique_ptr<ClipboardWatcher> watcher;
};

using Contents = SimulatedPasteboard::Contents;

struct KindCase {
  const char* name;
  Contents copy;
  std::vector<std::string> texts;
  std::vector<std::vector<fs::path>> files;
};

TEST(ClipboardWatcher, WhatACopyPublishes) {
  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  const std::vector<KindCase> cases = {
      {"files and text publish the files",
       {{"x-special/gnome-copied-files", "copy\nfile:///home/u/a%20b.txt"}, {"UTF8_STRING", "a b.txt"}},
       {},
       {{"/home/u/a b.txt"}}},
      {"a uri-list of files", {{"text/uri-list", "# c\r\nfile://localhost/x/y\r\nfile:///z\r\n"}}, {}, {{"/x/y", "/z"}}},
      {"text and an image publish the text", {{"UTF8_STRING", "héllo"}, {"image/png", png}}, {"héllo"}, {}},
      {"STRING alone is read as Latin-1", {{"STRING", "caf\xe9"}}, {"café"}, {}},
      {"a password manager's hint publishes nothing",
       {{"x-kde-passwordManagerHint", "secret"}, {"UTF8_STRING", "hunter2"}},
       {},
       {}},
      {"a concealed mark publishes nothing", {{"org.nspasteboard.ConcealedType", ""}, {"UTF8_STRING", "pw"}}, {}, {}},
      {"web links alone are no file copy: the text is published",
       {{"text/uri-list", "https://example.org/a.png\r\n"}, {"UTF8_STRING", "https://example.org/a.png"}},
       {"https://example.org/a.png"},
       {}},
      {"web links alone, with no text or image, publish nothing", {{"text/uri-list", "https://a/b\r\n"}}, {}, {}},
      {"a file URI on another host is skipped", {{"text/uri-list", "file://other/x\r\n"}}, {}, {}},
      {"a file URI holding a NUL is skipped",
       {{"x-special/gnome-copied-files", std::string("copy\nfile:///etc/passwd\0.txt\nfile:///ok", 39)}},
       {},
       {{"/ok"}}},
      {"text that is not UTF-8 publishes nothing", {{"UTF8_STRING", "\xff\xfe"}}, {}, {}},
      {"no targets publish nothing", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRig rig;
    rig.board->copy(c.copy);
    rig.watcher->poll_once();
    EXPECT_EQ(rig.publisher->texts, c.texts);
    EXPECT_EQ(rig.publisher->files, c.files);
  }
}

TEST(ClipboardWatcher, WhatTheClipboardHeldAtStartAndTheProgramsOwnWritesAreNotPublished) {
  WatchRig rig;  // a second watcher, made after the clipboard changed
  rig.board->copy({{"UTF8_STRING", "before start"}});
  auto watcher = std::make_unique<ClipboardWatcher>(WatcherParts{
      rig.board, rig.state, rig.publisher, rig.app, rig.dir.path(), {}, &rig.clock, {}});
  watcher->poll_once();
  EXPECT_TRUE(rig.publisher->texts.empty());

  // An own write: recorded by its count, never published.
  rig.state->own_write(*rig.board, [&] { return rig.board->write_text("from another device"); });
  watcher->poll_once();
  EXPECT_TRUE(rig.publisher->texts.empty());

  // A poll while an own write runs decides nothing; once the write is
  // recorded its change is known as the program's own.
  rig.state->own_write(*rig.board, [&] {
    const bool ok = rig.board->write_text("another remote text");
    watcher->poll_once();
    return ok;
  });
  watcher->poll_once();
  EXPECT_TRUE(rig.publisher->texts.empty());

  rig.board->copy({{"UTF8_STRING", "next"}});
  watcher->poll_once();
  EXPECT_EQ(rig.publisher->texts, std::vector<std::string>{"next"});
}

TEST(ClipboardWatcher, TextCopiedWhileSharingIsOffIsConsumedAndNeverPublished) {
  WatchRig rig;
  rig.publisher->on = false;
  rig.board->copy({{"UTF8_STRING", "while off"}});
  rig.watcher->poll_once();
  rig.publisher->on = true;
  rig.watcher->poll_once();
  EXPECT_TRUE(rig.publisher->texts.empty());
  EXPECT_EQ(rig.board->reads(), 0);  // nothing is read while sharing is off
}

TEST(ClipboardWatcher, TheFocusGateOfFileCopies) {
  struct Case {
    const char* name;
    std::uint64_t since_loss_ms;
    bool auto_sync;
    bool published;
  };
  const Case cases[] = {
      {"5000 ms after the focus left passes", 5'000, false, true},
      {"5001 ms is refused", 5'001, false, false},
      {"auto-sync passes 5000 ms", 5'000, true, true},
      {"auto-sync passes 5001 ms", 5'001, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRig rig;
    rig.focus = {false, rig.clock.unix_ms()};
    rig.state->set_files_auto_sync(c.auto_sync);
    rig.clock.advance(c.since_loss_ms);
    rig.board->copy({{"x-special/gnome-copied-files", "copy\nfile:///f"}});
    rig.watcher->poll_once();
    EXPECT_EQ(rig.publisher->files.size(), c.published ? 1u : 0u);
    EXPECT_EQ(rig.blocked(), c.published ? 0 : 1);
  }
  // Text is never gated.
  WatchRig rig;
  rig.focus = {false, 0};
  rig.board->copy({{"UTF8_STRING", "t"}});
  rig.watcher->poll_once();
  EXPECT_EQ(rig.publisher->texts.size(), 1u);
  EXPECT_EQ(rig.blocked(), 0);
}

TEST(ClipboardWatcher, AnImageIsPublishedAsOneFileOfItsType) {
  struct Case {
    Contents copy;
    const char* file;
    std::string bytes;
  };
  const Case cases[] = {
      {{{"image/tiff", "TIFF"}, {"image/png", "PNG"}}, "clipboard.png", "PNG"},
      {{{"image/tiff", "TIFF"}}, "clipboard.tiff", "TIFF"},
      {{{"image/png", ""}, {"image/tiff", "T2"}}, "clipboard.tiff", "T2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WatchRig rig;
    fs::create_directories(rig.dir / "clipboard-outbound" / "stale");
    rig.board->copy(c.copy);
    rig.watcher->poll_once();
    const fs::path want = rig.dir / "clipboard-outbound" / c.file;
    ASSERT_EQ(rig.publisher->files, (std::vector<std::vector<fs::path>>{{want}}));
    EXPECT_EQ(testing::file_text(want), c.bytes);
    struct stat st{};
    ASSERT_EQ(::stat(want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(rig.dir / "clipboard-outbound" / "stale"));
  }
}

TEST(ClipboardWatcher, AChangeDuringTheReadPublishesNothingAndTheNextPollTakesTheNextChange) {
  for (const bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "files");
    WatchRig rig;
    if (image) {
      rig.board->copy({{"image/png", "PNG"}});
    } else {
      rig.board->copy({{"x-special/gnome-copied-files", "copy\nfile:///first"}});
    }
    rig.board->on_next_read([&] { rig.board->copy({{"UTF8_STRING", "second"}}); });
    rig.watcher->poll_once();
    EXPECT_TRUE(rig.publisher->files.empty());
    rig.watcher->poll_once();
    EXPECT_EQ(rig.publisher->texts, std::vector<std::string>{"second"});
  }
}

}  // namespace
}  // namespace qv::desktop::clipboard
