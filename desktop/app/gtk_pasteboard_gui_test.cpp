// The GTK clipboard on a real X server (Xvfb) against xclip, standing for
// another program: what this program writes another reads, what another
// copies this program reads (large images through INCR included), and the
// program's own writes are told apart from other owners' changes.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <webkit2/webkit2.h>

#include "desktop/app/gtk_pasteboard.h"
#include "desktop/clipboard/clipboard_watcher.h"
#include "desktop/clipboard/clip_into_folder.h"
#include "desktop/clipboard/pasteboard_targets.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qv::desktop {
namespace {

namespace dc = qv::desktop::clipboard;

// Runs `work` on a thread of its own while the main loop turns, and answers
// its result.
template <class F>
auto off_main(F&& work) {
  auto task = std::async(std::launch::async, std::forward<F>(work));
  while (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return task.get();
}

// The output of a shell command (run off the main loop, which must answer
// xclip's requests meanwhile).
std::string shell_out(const std::string& command) {
  return off_main([command] {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  });
}

// Turns the main loop until `done` or about 10 s passed.
template <class P>
bool spin_until(P done) {
  for (int i = 0; i < 10'000 && !done(); ++i) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

void turn_loop() {
  for (int i = 0; i < 50; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class GtkPasteboardTest : public ::testing::Test {
 protected:
  // The main thread holds the loop's context for good, as gtk_main does in
  // the program, so work another thread hands over is posted, never run there.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(g_main_context_acquire(nullptr));
  }
  void SetUp() override {
    board_ = make_gtk_pasteboard(20'000);
    turn_loop();  // the clipboard attaches on the loop
  }
  std::shared_ptr<dc::Pasteboard> board_;
};

TEST_F(GtkPasteboardTest, WritesAreReadByAnotherProgramAndItsCopiesAreReadHere) {
  dc::PasteboardState state({});
  ASSERT_TRUE(state.own_write(*board_, [&] { return board_->write_text("héllo, X"); }));
  EXPECT_EQ(shell_out("timeout 20 xclip -o -selection clipboard"), "héllo, X");
  EXPECT_EQ(shell_out("timeout 20 xclip -o -selection clipboard -t STRING"), "h\xe9llo, X");
  // Our own write is not counted a second time when its owner change arrives.
  turn_loop();
  EXPECT_EQ(board_->change_count(), state.last_own_change_count());
  EXPECT_TRUE(board_->owned());

  const auto before = board_->change_count();
  shell_out("printf 'from xclip' | xclip -i -selection clipboard >/dev/null 2>&1");
  ASSERT_TRUE(spin_until([&] { return board_->change_count() != before; })) << "another owner raises the count";
  EXPECT_FALSE(board_->owned());
  const auto kind = off_main([&] { return dc::pasteboard_read_text(*board_); });
  ASSERT_TRUE(std::holds_alternative<dc::pasteboard_kind::Text>(kind));
  EXPECT_EQ(std::get<dc::pasteboard_kind::Text>(kind).text, "from xclip");
  // The main thread never waits for its own loop.
  EXPECT_EQ(board_->targets(), std::nullopt);
}

TEST_F(GtkPasteboardTest, FilesAreOfferedAsAFileManagerReadsThem) {
  dc::PasteboardState state({});
  ASSERT_TRUE(state.own_write(*board_, [&] { return board_->write_files({"/tmp/a b.txt", "/tmp/c"}); }));
  EXPECT_EQ(shell_out("timeout 20 xclip -o -selection clipboard -t x-special/gnome-copied-files"),
            "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c");
  EXPECT_EQ(shell_out("timeout 20 xclip -o -selection clipboard -t text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n");

  // A remote clip's lazy offer names its items in the paste mount, and carries
  // the mark that keeps the watcher from taking it for a copy.
  // Each request for the files is told to the program; a look at the targets is not.
  std::atomic<int> requests{0};
  ASSERT_TRUE(state.own_write(*board_, [&] {
    return board_->write_lazy_offer({"/run/q/quorvane-clips/dir"}, [&] { ++requests; });
  }));
  EXPECT_EQ(shell_out("timeout 20 xclip -o -selection clipboard -t x-special/gnome-copied-files"),
            "copy\nfile:///run/q/quorvane-clips/dir");
  EXPECT_EQ(shell_out("timeout 20 xclip -o -selection clipboard -t TARGETS"),
            "TIMESTAMP\nTARGETS\nMULTIPLE\nx-special/gnome-copied-files\ntext/uri-list\ncom.brenmoor.quorvane.self-claim\n");
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(GtkPasteboardTest, ACopyOfSeveralTargetsIsClassifiedAsAPersonCopiedIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> offer;
    const char* kind;  // "text:<text>", "image", "files", "skip"
  };
  const Case cases[] = {
      {"a password manager's hinted copy is skipped",
       {{"x-kde-passwordManagerHint", "secret"}, {"UTF8_STRING", "hunter2"}},
       "skip"},
      {"a browser's image copy with its web link is an image",
       {{"text/uri-list", "https://example.org/cat.png\r\n"}, {"image/png", "PNG"}},
       "image"},
      {"a file manager's copy is files", {{"x-special/gnome-copied-files", "copy\nfile:///tmp/x"}, {"UTF8_STRING", "/tmp/x"}}, "files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string command = std::string(QV_CLIP_OWNER);
    for (std::size_t i = 0; i < c.offer.size(); ++i) {
      const auto file = dir / std::to_string(i);
      std::FILE* f = std::fopen(file.c_str(), "wb");
      std::fwrite(c.offer[i].second.data(), 1, c.offer[i].second.size(), f);
      std::fclose(f);
      command += " '" + c.offer[i].first + "=" + file.string() + "'";
    }
    const auto before = board_->change_count();
    // The owner serves in the background until another copy replaces it.
    shell_out("(" + command + " >/dev/null 2>&1 &)");
    ASSERT_TRUE(spin_until([&] { return board_->change_count() != before; }));
    const auto kind = off_main([&] { return dc::pasteboard_read_text(*board_); });
    const char* got = std::holds_alternative<dc::pasteboard_kind::Image>(kind)   ? "image"
                      : std::holds_alternative<dc::pasteboard_kind::Files>(kind) ? "files"
                      : std::holds_alternative<dc::pasteboard_kind::Skip>(kind)  ? "skip"
                                                                                 : "text";
    EXPECT_STREQ(got, c.kind);
  }
}

TEST_F(GtkPasteboardTest, A16MiBImageArrivesWholeThroughIncr) {
  testing::TempDir dir;
  std::string png(16u << 20, '\0');
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>((i * 131) >> 3);
  {
    FILE* f = std::fopen((dir / "big.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
  }
  const auto before = board_->change_count();
  shell_out("xclip -i -selection clipboard -t image/png " + (dir / "big.png").string() + " >/dev/null 2>&1");
  ASSERT_TRUE(spin_until([&] { return board_->change_count() != before; }));
  const auto kind = off_main([&] { return dc::pasteboard_read_text(*board_); });
  EXPECT_TRUE(std::holds_alternative<dc::pasteboard_kind::Image>(kind));
  const auto got = off_main([&] { return board_->read(dc::target::kPng); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), png.size());
  EXPECT_TRUE(*got == png);
}

// What the watcher hands clipboard sharing, recorded.
class PageCopyPublisher final : public dc::ClipPublisher {
 public:
  bool enabled() override { return true; }
  Status publish_text(std::string text) override {
    std::lock_guard l(mu_);
    texts_.push_back(std::move(text));
    return {};
  }
  Status publish_files(std::vector<std::filesystem::path>) override { return {}; }
  std::vector<std::string> texts() {
    std::lock_guard l(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// A copy made inside the window's page takes CLIPBOARD for WebKit's own owner,
// not the program's: the person copied something, and it is shared. The
// program's own write right after is not shared back.
TEST_F(GtkPasteboardTest, ACopyFromThePageIsPublishedAndTheProgramsOwnWriteIsNot) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<p id=t>copied from the page</p><script>"
                            "const r = document.createRange(); r.selectNodeContents(document.getElementById('t'));"
                            "getSelection().addRange(r);</script>",
                            "about:blank");
  ASSERT_TRUE(spin_until([&] { return loaded; }));

  auto publisher = std::make_shared<PageCopyPublisher>();
  auto state = std::make_shared<dc::PasteboardState>([] { return dc::FocusRecord{true, 0}; });
  dc::ClipboardWatcher watcher(dc::WatcherParts{.board = board_, .state = state, .publisher = publisher,
                                                .app = std::make_shared<qv::testing::RecordingAppHandle>()});
  const auto before = board_->change_count();
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), WEBKIT_EDITING_COMMAND_COPY);
  ASSERT_TRUE(spin_until([&] { return board_->change_count() != before; })) << "the page's copy takes CLIPBOARD";
  EXPECT_FALSE(board_->owned());
  off_main([&] {
    watcher.poll_once();
    return 0;
  });
  EXPECT_EQ(publisher->texts(), std::vector<std::string>{"copied from the page"});

  ASSERT_TRUE(state->own_write(*board_, [&] { return board_->write_text("written by the program"); }));
  turn_loop();
  off_main([&] {
    watcher.poll_once();
    return 0;
  });
  EXPECT_EQ(publisher->texts(), std::vector<std::string>{"copied from the page"});
  gtk_widget_destroy(window);
}

// A notification daemon on the session bus (python3-dbusmock's), which
// records the notifications it is asked to show. Not started when the test
// runs without a session bus.
class NotificationDouble {
 public:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  NotificationDouble() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    // The system's interpreter, which has Debian's python3-dbusmock.
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    // A guard against a double that never starts, not a timing bound.
    for (int i = 0; pid_ != 0 && i < 200 && !owned(); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ready_ = pid_ != 0 && owned();
  }
  ~NotificationDouble() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  NotificationDouble(const NotificationDouble&) = delete;
  NotificationDouble& operator=(const NotificationDouble&) = delete;

  bool ready() const { return ready_; }

  struct Shown {
    std::string app, summary, body;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  // Every Notify call the daemon took, in order.
  std::vector<Shown> shown() const {
    std::vector<Shown> out;
    GVariant* calls = g_dbus_connection_call_sync(bus_, kName, kPath, "org.freedesktop.DBus.Mock", "GetCalls",
                                                  nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 5'000,
                                                  nullptr, nullptr);
    if (calls == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(calls, "(a(tsav))", &iter);
    guint64 stamp = 0;
    const gchar* method = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(iter, "(t&sav)", &stamp, &method, &args)) {
      if (std::string_view(method) != "Notify") continue;
      std::vector<std::string> texts;
      GVariant* arg = nullptr;
      while ((arg = g_variant_iter_next_value(args)) != nullptr) {
        GVariant* inner = g_variant_get_variant(arg);
        texts.emplace_back(g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "");
        g_variant_unref(inner);
        g_variant_unref(arg);
      }
      // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
      if (texts.size() >= 5) out.push_back({texts[0], texts[3], texts[4]});
    }
    g_variant_iter_free(iter);
    g_variant_unref(calls);
    return out;
  }

 private:
  bool owned() const {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr);
    if (r == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has != FALSE;
  }

  GDBusConnection* bus_ = nullptr;
  pid_t pid_ = 0;
  bool ready_ = false;
};

TEST(GtkClipboardNotification, APasteIntoAFolderThatIsRefusedIsShownAsTheProgramsNotification) {
  NotificationDouble daemon;
  if (!daemon.ready()) GTEST_SKIP() << "no notification double on a session bus (dbus-run-session, python3-dbusmock)";
  auto desk = make_gtk_clipboard_desk(false);
  struct Case {
    std::filesystem::path folder;
    const char* text;
  };
  const Case cases[] = {
      {"", "quorvane could not tell which folder you picked."},
      {"/tmp", "Nothing has been copied to quorvane from another device yet."},
  };
  std::vector<NotificationDouble::Shown> want;
  for (const auto& c : cases) {
    EXPECT_EQ(dc::request_paste_into(desk, nullptr, c.folder), std::optional<std::string>(c.text));
    want.push_back({"quorvane", "quorvane", c.text});
  }
  EXPECT_EQ(daemon.shown(), want);
}

}  // namespace
}  // namespace qv::desktop
