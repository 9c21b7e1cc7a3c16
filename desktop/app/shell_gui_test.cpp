// The real shell in a real display (Xvfb): windows, the page, the bridge, the
// single-instance hand-over, the tray and the quit dialog.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/state/deep_link.h"
#include "desktop/app/program_commands.h"
#include "desktop/app/shell.h"
#include "desktop/app/single_instance.h"
#include "desktop/app/quit_guard.h"
#include "desktop/app/run_desktop_app.h"
#include "desktop/app/setup_app.h"
#include "desktop/app/tray.h"
#include "testing/log_capture.h"
#include "desktop/events/event_bridge.h"
#include "testing/shell_page.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"
#include "testing/text_checks.h"

// Last, and their macros gone: X's headers define None, Status, Bool and
// the like, which the names above use.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool
#undef Success
#undef True
#undef False

namespace qv::desktop {
namespace {

using qv::testing::desktop_bin;
using qv::testing::page_eval;
using qv::testing::screenshot_to;
using qv::testing::spin_until;

// Drives one real shell on a live display and checks what a user and the web pages would see. The
// suite's setup builds a single program context, command set and shell over a temporary data
// folder, and the tests then share them, so a window shown, a listener added or a screen passed in
// one test is still so in the next. Tests reach the pages by evaluating script in them, and reach
// the native side through GTK widgets, hand-built events or XTest input. GTK and the pages advance
// as the main loop runs, which is why results are awaited with spin_until instead of blocking
// calls. The launch tests claim the single-instance socket and start the real program as a second
// process, which hands its arguments over and exits.
GtkWidget* toplevel_titled(std::string_view title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Holds the shell for the whole suite in static members, since starting the windows and loading
// both pages is done once. A test that changes window visibility or installs callbacks has to
// leave the shell fit for the tests after it.
class ShellWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a display the setup stops here, before anything that needs GTK is built.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    auto ctx = generate_app_context();
    ASSERT_TRUE(ctx);
    context_ = new AppContext(std::move(*ctx));
    commands_ = make_program_commands().release();
    data_ = new qv::testing::TempDir();
    // The commands exist before the shell because its creation takes them, and the shell is
    // attached to them only afterwards. Swapping the steps is not possible, as each side needs the
    // other.
    auto shell = Shell::create(*context_, {data_->path().string(), false}, *commands_);
    ASSERT_TRUE(shell) << shell.error().text;
    shell_ = shell->release();
    commands_->attach(*shell_);
    bool loaded_main = false, loaded_quick = false;
    shell_->when_loaded("main", [&] { loaded_main = true; });
    shell_->when_loaded("quicksend", [&] { loaded_quick = true; });
    // Both pages have to be loaded before the first test, because the tests evaluate script in
    // either one. The two flags are locals captured by reference, and this wait keeps them alive
    // until both callbacks have run.
    ASSERT_TRUE(spin_until([&] { return loaded_main && loaded_quick; }));
  }

  static std::string eval(std::string_view label, const std::string& expr) { return page_eval(*shell_, label, expr); }

  // Past the welcome screen of the fresh data folder, as a guest, so a test
  // that needs the app's screens also runs alone.
  static void past_welcome() {
    // The script looks every 20 ms, clicks the guest button if it is there, and resolves with 1
    // once the rail or the tab bar exists. It therefore also works when an earlier test has
    // already passed the welcome screen: there is no button to click and the first look succeeds.
    EXPECT_EQ(eval("main", "new Promise((r) => { const t = () => { const g = document.querySelector('[data-testid=guest]'); "
                           "if (g) g.click(); if (document.querySelector('[data-testid=rail], [data-testid=tab-bar]')) r(1); else setTimeout(t, 20); }; t(); })"),
              R"({"ok":1})");
  }

  // Raw pointers set once by the suite's setup, so the objects outlast each single test; the
  // fixture itself is made anew for every test and owns none of them.
  static inline AppContext* context_ = nullptr;
  static inline ShellProgramCommands* commands_ = nullptr;
  static inline qv::testing::TempDir* data_ = nullptr;
  static inline Shell* shell_ = nullptr;
};

TEST_F(ShellWindows, TheTwoWindowsAsConfigured) {
  // An unknown label would give an empty result, so both are checked before they are dereferenced.
  auto main = shell_->window_facts("main");
  auto quick = shell_->window_facts("quicksend");
  ASSERT_TRUE(main && quick);
  EXPECT_EQ(main->title, "quorvane");
  EXPECT_EQ(std::pair(main->width, main->height), std::pair(980, 720));
  EXPECT_TRUE(main->visible && main->resizable && !main->keep_above);
  EXPECT_EQ(quick->title, "Quick send");
  EXPECT_EQ(std::pair(quick->width, quick->height), std::pair(420, 560));
  // The quick window starts hidden, unlike the main one, and stays above other windows when it is
  // shown.
  EXPECT_TRUE(!quick->visible && !quick->resizable && quick->keep_above);
}

// Needs the welcome screen to be still up, so it has to run before any test that calls
// past_welcome in the same process. It leaves the page in guest mode.
TEST_F(ShellWindows, PagesRenderUnderThePolicy) {
  // A fresh data folder has no account: the welcome screen, then, as a guest,
  // an empty Home.
  const auto wait_text = [](std::string_view label, const std::string& selector) {
    // The selector is pasted between single quotes, so it must not contain one itself; the
    // attribute values are written without quotes for that reason. An element that exists but has
    // no text yet counts as not ready.
    return eval(label, "new Promise((r) => { const t = () => { const v = document.querySelector('" + selector +
                           "'); if (v && v.textContent) r(v.textContent); else setTimeout(t, 20); }; t(); })");
  };
  EXPECT_EQ(wait_text("main", "[data-testid=welcome] .qv-title"), R"({"ok":"quorvane"})");
  // click() returns undefined, which arrives here as null.
  EXPECT_EQ(eval("main", "document.querySelector('[data-testid=guest]').click()"), R"({"ok":null})");
  EXPECT_EQ(wait_text("main", "[data-testid=home] .qv-empty-title"), R"({"ok":"NO ONE HERE YET"})");
  EXPECT_EQ(eval("quicksend", "document.body.innerText.includes('Drop files here')"), R"({"ok":true})");
  // The && joins two checks in one answer: without the fonts element the result is false instead
  // of a colour. The raw string has the delimiter j because the expected text contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(eval("main", "!!document.getElementById('newui-fonts') && getComputedStyle(document.body).backgroundColor"),
            R"j({"ok":"rgb(10, 10, 11)"})j");
  // Take the screenshot a person would look at.
  EXPECT_TRUE(screenshot_to(qv::testing::beside_program("desktop-main.png").string()));
}

TEST_F(ShellWindows, HideIsForQuicksendOnly) {
  GtkWidget* quick = toplevel_titled("Quick send");
  ASSERT_NE(quick, nullptr);
  // Shown through GTK directly, not through the shell, so the hide that follows has something to
  // do.
  gtk_widget_show(quick);
  ASSERT_TRUE(spin_until([&] { return shell_->window_facts("quicksend")->visible; }));
  EXPECT_EQ(eval("quicksend", "window.__QV__.hide()"), R"({"ok":null})");
  // No wait is needed here: the window is already hidden by the time the page has its answer.
  EXPECT_FALSE(shell_->window_facts("quicksend")->visible);
  const std::string refused = eval("main", "window.__QV__.hide()");
  // Looks for a fragment of the refusal in normalised text, so the rest of the message may change
  // without breaking the test.
  EXPECT_NE(qv::testing::squeezed_lower(refused).find("not allowed by acl"), std::string::npos) << refused;
  EXPECT_TRUE(shell_->window_facts("main")->visible);
}

// An unknown command is refused in the form the page reads as "not here", so
// it switches that feature off.
TEST_F(ShellWindows, UnknownCommandsRejectAsNotFound) {
  for (std::string name : {"no_such_cmd"}) {
    auto out = nlohmann::json::parse(eval("main", "window.__QV__.invoke('" + name + "', {})"));
    ASSERT_TRUE(out.contains("err")) << out;
    // The errorCode key has to be present with a null value; an object without the key would not
    // compare equal.
    const nlohmann::json want = {{"code", "Internal"}, {"message", "Command " + name + " not found"}, {"errorCode", nullptr}};
    EXPECT_EQ(out["err"], want);
  }
}

TEST_F(ShellWindows, EventsReachOnlyThePagesListening) {
  // The script's value is the promise that follows listen, so eval returns once the listener is
  // registered and the event sent below cannot come too early. The callback appends to a list on
  // window, where a later eval can read it.
  eval("main", "window.__QV__.listen('probe-event', (p) => { (window.__got ||= []).push(p); }).then(() => 1)");
  eval("quicksend", "window.__QV__.listen('other-event', () => {}).then(() => 1)");
  std::string label, payload;
  shell_->on_app_event("ui://running-transfers", [&](std::string_view l, const std::string& p) {
    label = l;
    payload = p;
  });
  emit_event_json(commands_->app(), "probe-event", R"({"n":1})");
  // Reads the list after 100 ms to give the event time to cross into the page. Exactly one entry
  // also shows that it was not delivered twice.
  EXPECT_EQ(eval("main", "new Promise((r) => setTimeout(() => r(window.__got || []), 100))"), R"({"ok":[{"n":1}]})");
  EXPECT_EQ(eval("quicksend", "new Promise((r) => setTimeout(() => r(window.__got || null), 100))"), R"({"ok":null})");
  eval("quicksend", "window.__QV__.emit('ui://running-transfers', { label: 'quicksend', running: 2 })");
  // The label comes from the shell's callback and the payload is the page's object as compact
  // JSON, with its keys in the order the page wrote them.
  EXPECT_EQ(label, "quicksend");
  EXPECT_EQ(payload, R"({"label":"quicksend","running":2})");
}

TEST_F(ShellWindows, TheTrayMenuShowsPasteRowsOverTheBaseItemsAndRestores) {
  int shown = 0;
  // The second of the three callbacks is the one behind "Show window", and it is the only one that
  // counts. No watcher is required, so the tray can be built on a bare test display.
  auto tray = Tray::build(default_window_icon(), {[] {}, [&] { ++shown; }, [] {}}, /*need_watcher=*/false);
  ASSERT_TRUE(tray) << tray.error().text;
  // Each row reads as id, label and on or off, joined by bars; a separator is the bare row of
  // three dashes.
  const std::vector<std::string> base = {"quick-send|Quick send|on", "show|Show window|on", "quit|Quit|on"};
  EXPECT_EQ((*tray)->menu_rows(), base);
  const std::string plain = (*tray)->icon_file();
  EXPECT_TRUE(std::filesystem::exists(plain)) << plain;
  (*tray)->apply(TrayProgress{truncate_with_ellipsis({{"name", 100, 42}, {std::string(41, 'x'), 10, 10}}), 46});
  // The first entry has 42 of 100 done, giving 42%. The second name is 41 characters long, so it
  // is cut to 39 plus an ellipsis, 40 in all, and 10 of 10 gives 100%. Paste rows are off, since
  // they only inform.
  const std::vector<std::string> progress = {"paste-0|name \u2014 42%|off",
                                             "paste-1|" + std::string(39, 'x') + "\u2026 \u2014 100%|off", "---",
                                             "quick-send|Quick send|on", "show|Show window|on", "quit|Quit|on"};
  EXPECT_EQ((*tray)->menu_rows(), progress);
  EXPECT_TRUE((*tray)->showing_progress());
  // The path is compared, not the picture: each change of icon is written under a new name, and
  // the previous file is then removed.
  EXPECT_NE((*tray)->icon_file(), plain) << "a new icon file each time";
  EXPECT_FALSE(std::filesystem::exists(plain)) << "the old one goes";
  (*tray)->activate("paste-0");
  (*tray)->activate("show");
  EXPECT_EQ(shown, 1) << "a paste row does nothing; Show window runs";
  (*tray)->apply(TrayRestore{});
  EXPECT_EQ((*tray)->menu_rows(), base);
  EXPECT_FALSE((*tray)->showing_progress());
  // Posted updates are painted in order.
  (*tray)->post(TrayProgress{{{"a", 1}}, 1});
  (*tray)->post(TrayRestore{});
  EXPECT_TRUE(spin_until([&] { return (*tray)->menu_rows() == base && !(*tray)->showing_progress(); }));
}

TEST_F(ShellWindows, PasteProgressShowsOnTheTrayWithLongNamesCut) {
  auto tray = Tray::build(default_window_icon(), {[] {}, [] {}, [] {}}, /*need_watcher=*/false);
  ASSERT_TRUE(tray) << tray.error().text;
  // Taken before any progress is posted, so the last check compares with what this tray really
  // showed at the start.
  const auto base = (*tray)->menu_rows();
  clipboard::PasteTrayUpdate update;
  update.percent = 60;
  update.entries = {{"a.txt", 10, 5}, {std::string(45, 'n'), 100, 70}};
  (*tray)->post(tray_update_of(update));
  // 5 of 10 is 50% and 70 of 100 is 70%. The name of 45 characters is cut to 39 plus the ellipsis,
  // and the separator divides the paste rows from the usual items.
  const std::vector<std::string> rows = {"paste-0|a.txt \u2014 50%|off", "paste-1|" + std::string(39, 'n') + "\u2026 \u2014 70%|off", "---"};
  EXPECT_TRUE(spin_until([&] { return (*tray)->showing_progress(); }));
  auto shown = (*tray)->menu_rows();
  // The size has to be known first, because the slice below would otherwise run past the end of a
  // shorter menu.
  ASSERT_GE(shown.size(), rows.size());
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + rows.size()), rows);
  (*tray)->post(tray_update_of(clipboard::PasteTrayUpdate{true, 0, {}}));
  // An update with its first field true and no entries ends the progress, and the menu goes back
  // to the rows saved above.
  EXPECT_TRUE(spin_until([&] { return (*tray)->menu_rows() == base && !(*tray)->showing_progress(); }));
}

TEST_F(ShellWindows, WithoutAStatusNotifierWatcherTheTrayIsUnavailable) {
  // This holds only where the session bus has no watcher, as under a bare Xvfb. The empty
  // callbacks do not matter, since no tray comes of it.
  auto tray = Tray::build(default_window_icon(), {}, /*need_watcher=*/true);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().text, "no StatusNotifierWatcher on the session bus");
}

// Stands between QuitGuard and the shell: the dialog is the shell's real one, while an exit is
// merely recorded, because a real one would end the test program. It refers to the shell without
// owning it.
class RecordingQuitHost final : public QuitHost {
 public:
  explicit RecordingQuitHost(Shell& s) : shell_(s) {}
  void exit_app(int status) override { exits.push_back(status); }
  bool show_quit_dialog(std::function<void(std::string_view)> answer) override { return shell_.show_quit_dialog(std::move(answer)); }
  std::vector<int> exits;

 private:
  Shell& shell_;
};

// Presses the labelled button of the quit dialog the way a person would.
bool press_quit_dialog_button(const char* label) {
  GtkWidget* dialog = toplevel_titled(QuitDialogText::title);
  if (!dialog) return false;
  GtkWidget* button = nullptr;
  // Finds the button by its response and then compares its label, so a missing dialog, a missing
  // button or a changed label all end in false instead of a crash.
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (b && std::string_view(gtk_button_get_label(GTK_BUTTON(b))) == label) button = b;
  }
  if (!button) return false;
  // Emits the button's clicked signal, so the dialog answers through its own handlers, as with a
  // mouse click.
  gtk_button_clicked(GTK_BUTTON(button));
  return true;
}

TEST_F(ShellWindows, QuittingWithATransferRunningAsksFirst) {
  QuitGuard guard;
  RecordingQuitHost host(*shell_);
  guard.request_quit(host);
  EXPECT_EQ(host.exits, std::vector<int>{0}) << "nothing running exits at once";
  host.exits.clear();
  guard.on_report(R"({"label":"main","running":0})");
  // Reports are kept per window: main has none running, but the one transfer of quicksend is
  // enough to make the guard ask.
  guard.on_report(R"({"label":"quicksend","running":1})");
  guard.request_quit(host);
  ASSERT_TRUE(spin_until([] { return toplevel_titled(QuitDialogText::title) != nullptr; }));
  GtkWidget* dialog = toplevel_titled(QuitDialogText::title);
  // A modal dialog would block the program's other windows while the question is open.
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  ASSERT_TRUE(press_quit_dialog_button("Keep transferring"));
  EXPECT_TRUE(spin_until([] { return toplevel_titled(QuitDialogText::title) == nullptr; }));
  EXPECT_TRUE(host.exits.empty());
  // Asking again after "Keep transferring" has to bring up a new dialog, so the first answer must
  // not leave the guard thinking that one is still open.
  guard.request_quit(host);
  ASSERT_TRUE(spin_until([] { return toplevel_titled(QuitDialogText::title) != nullptr; }));
  ASSERT_TRUE(press_quit_dialog_button("Quit anyway"));
  EXPECT_EQ(host.exits, std::vector<int>{0});
}

TEST_F(ShellWindows, ClosingTheMainWindowFollowsTheWindowEvents) {
  std::vector<std::string> seen;
  int quits = 0;
  // Captured by reference and read at each close request, so changing it between the two events
  // changes what the same callback answers.
  WindowAction next = WindowAction::Hide;
  shell_->set_window_events(
      [&](std::string_view label, WindowEvent e) -> WindowEventOutcome {
        if (e == WindowEvent::CloseRequested) {
          seen.push_back(std::string(label));
          // The true tells the shell that the close was handled, and the second value is what it
          // does instead. Other events get the default outcome below.
          return {true, next};
        }
        return {};
      },
      [&] { ++quits; });
  GtkWidget* main = toplevel_titled("quorvane");
  ASSERT_NE(main, nullptr);
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  // The event owns a reference to its window and gdk_event_free drops it, so one has to be taken
  // here; otherwise the window would lose a reference that belongs to the widget.
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(main)));
  // Delivers the close the way a window manager's request arrives. GTK destroys a toplevel whose
  // delete event nobody handles, so the hidden window also proves that the event was stopped.
  gtk_main_do_event(ev);
  EXPECT_FALSE(shell_->window_facts("main")->visible) << "hidden, not closed";
  // Brought back so that the second close starts from a visible window, and its visibility at the
  // end means something.
  shell_->show_window("main");
  next = WindowAction::RequestQuit;
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "main"}));
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(shell_->window_facts("main")->visible);
  // The callbacks capture locals of this test by reference, so they must be gone before it
  // returns.
  shell_->set_window_events(nullptr, nullptr);
}

TEST_F(ShellWindows, NavigationAwayIsRefused) {
  // The comma expression hands eval a plain 1 in place of the result of the assignment. The
  // .invalid domain is reserved and resolves nowhere, so no real site is involved.
  eval("main", "(location.href = 'https://example.invalid/', 1)");
  // Waits 300 ms before reading the address, so a navigation that was let through would have had
  // time to begin.
  EXPECT_EQ(eval("main", "new Promise((r) => setTimeout(() => r(location.origin + location.pathname), 300))"),
            R"({"ok":"quorvane://app/index.html"})");
}

// Passes each request of the deep-link code straight to the shell, which has to outlive it.
class ShellDeepLinkHost final : public DeepLinkHost {
 public:
  explicit ShellDeepLinkHost(Shell& s) : s_(s) {}
  std::optional<std::string> emit_event(std::string_view n, std::string_view p) override { return s_.emit_event(n, p); }
  bool has_main_window() override { return s_.has_main_window(); }
  std::optional<std::string> main_window_request(std::string_view r) override { return s_.main_window_request(r); }

 private:
  Shell& s_;
};

TEST_F(ShellWindows, SecondLaunchHandsOverItsShareLink) {
  // Uses the default socket path, because the second process works out the same one for itself.
  // The role is Primary only if no other instance is listening there; otherwise this launch would
  // itself be handed over.
  auto [role, instance, refusal] = SingleInstance::acquire({{"this-test"}, "/"});
  ASSERT_EQ(role, InstanceRole::Primary);
  ASSERT_NE(instance, nullptr);
  ShellDeepLinkHost host(*shell_);
  // The callback runs on this thread from the main loop, after the acknowledgement has been
  // written to the second process.
  instance->serve([&](const ForwardedLaunch& l) { handle_deep_links(host, l.args, l.cwd); });
  eval("main", "window.__QV__.listen('onShareLink', (p) => { (window.__links ||= []).push(p); }).then(() => 1)");
  // Hidden first, so that its being visible at the end shows that the hand-over brought it up.
  gtk_widget_hide(toplevel_titled("quorvane"));

  GError* err = nullptr;
  GSubprocess* second = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &err, desktop_bin().c_str(), "quorvane://s/AbC123", nullptr);
  ASSERT_NE(second, nullptr) << (err ? err->message : "");
  bool exited = false;
  // Waiting must not block: the second process needs this loop to accept its connection and
  // acknowledge the launch. A blocking wait would leave it without an answer until its five-second
  // limit, and it would then be refused.
  g_subprocess_wait_async(second, nullptr, [](GObject*, GAsyncResult*, gpointer d) { *static_cast<bool*>(d) = true; }, &exited);
  ASSERT_TRUE(spin_until([&] { return exited; }));
  EXPECT_TRUE(g_subprocess_get_if_exited(second));
  // The second process ends with status 0 once its launch has been taken.
  EXPECT_EQ(g_subprocess_get_exit_status(second), 0);
  g_object_unref(second);

  EXPECT_EQ(eval("main", "new Promise((r) => { const t = () => window.__links ? r(window.__links) : setTimeout(t, 20); t(); })"),
            R"({"ok":[{"share_id":"AbC123"}]})");
  EXPECT_TRUE(shell_->window_facts("main")->visible);
  EXPECT_EQ(eval("main", "window.__QV__.invoke('take_deep_link', {})"), R"({"ok":"AbC123"})");
  // The link is handed out once: the first take returns it and clears it, so the second gets null.
  EXPECT_EQ(eval("main", "window.__QV__.invoke('take_deep_link', {})"), R"({"ok":null})");
}

TEST_F(ShellWindows, TheWindowClassIsTheDesktopEntrysName) {
  // A dock matches a window to its entry by StartupWMClass (X11) or by the
  // entry's file name (a Wayland application id).
  const auto entry_path = qv::testing::source_tree_path("desktop/app/com.quorvane.app.desktop");
  std::ifstream entry(entry_path);
  ASSERT_TRUE(entry) << entry_path;
  std::string line, wm_class;
  while (std::getline(entry, line)) {
    // Keeps what follows the equals sign; if the key came twice, the last one would count.
    if (line.starts_with("StartupWMClass=")) wm_class = line.substr(std::string_view("StartupWMClass=").size());
  }
  EXPECT_EQ(wm_class + ".desktop", entry_path.filename().string());
  GtkWidget* main = toplevel_titled("quorvane");
  ASSERT_NE(main, nullptr);
  // A widget has no GDK window until it is realized, and the property is read from that window.
  gtk_widget_realize(main);
  guchar* data = nullptr;
  gint length = 0;
  ASSERT_TRUE(gdk_property_get(gtk_widget_get_window(main), gdk_atom_intern_static_string("WM_CLASS"), GDK_TARGET_STRING,
                               0, 1024, FALSE, nullptr, nullptr, &length, &data));
  // WM_CLASS holds the instance name, then the class, each ended by a NUL.
  const std::string both(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  // GDK allocates the buffer and the caller frees it. The copy above was made by length because
  // the data has a NUL in the middle.
  g_free(data);
  // The NULs are added as characters; a string literal holding just a NUL would count as empty and
  // add nothing.
  EXPECT_EQ(both, wm_class + '\0' + wm_class + '\0');
}

// Two files to open or drop, one with a space in its name, in a folder of
// their own.
struct TwoFiles {
  TwoFiles() {
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk when the constructor returns.
    std::ofstream(notes) << "notes";
    std::ofstream(spaced) << "two words";
  }
  // Has to stay above the two paths: members are initialised in the order they are declared, and
  // both paths are built from this folder.
  qv::testing::TempDir dir;
  std::filesystem::path notes = dir.path() / "notes.txt";
  std::filesystem::path spaced = dir.path() / "two words.txt";
};

TEST_F(ShellWindows, FilesGivenToASecondLaunchOpenTheSendScreenAsADrop) {
  const TwoFiles files;
  const auto& launch_dir = files.dir;
  const auto& notes = files.notes;
  const auto& spaced = files.spaced;
  auto [role, instance, refusal] = SingleInstance::acquire({{"this-test"}, "/"});
  ASSERT_EQ(role, InstanceRole::Primary);
  ASSERT_NE(instance, nullptr);
  ShellDeepLinkHost host(*shell_);
  // The launch carries the arguments and the working directory of the second process, which
  // together are needed to resolve a relative name.
  instance->serve([&](const ForwardedLaunch& l) { take_forwarded_launch(*shell_, host, l); });
  past_welcome();
  // Records drops alone, leaving out the other drag events the page is told of, and is in place
  // before the launch that causes one.
  eval("main", "(window.__QV__.onDrop((e) => { if (e.type === 'drop') (window.__drops ||= []).push(e.paths); }), 1)");
  gtk_widget_hide(toplevel_titled("quorvane"));

  // One file by a path relative to the second launch's own folder, one as a
  // desktop's "Open with" gives it (%U).
  const std::string uri = "file://" + (launch_dir.path() / "two%20words.txt").string();
  GError* err = nullptr;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // Only the second process runs in this folder, so notes.txt resolves correctly only if its
  // working directory, not this program's, is used.
  g_subprocess_launcher_set_cwd(launcher, launch_dir.path().c_str());
  GSubprocess* second = g_subprocess_launcher_spawn(launcher, &err, desktop_bin().c_str(), "notes.txt", uri.c_str(), nullptr);
  g_object_unref(launcher);
  ASSERT_NE(second, nullptr) << (err ? err->message : "");
  bool exited = false;
  g_subprocess_wait_async(second, nullptr, [](GObject*, GAsyncResult*, gpointer d) { *static_cast<bool*>(d) = true; }, &exited);
  ASSERT_TRUE(spin_until([&] { return exited; }));
  EXPECT_EQ(g_subprocess_get_exit_status(second), 0);
  g_object_unref(second);

  // Both arrive as absolute paths in command-line order, with %20 in the URI turned back into a
  // space. The result expected below is a list holding this list once: one drop of two files, not
  // two drops.
  const nlohmann::json paths = {notes.string(), spaced.string()};
  EXPECT_EQ(eval("main", "new Promise((r) => { const t = () => window.__drops ? r(window.__drops) : setTimeout(t, 20); t(); })"),
            nlohmann::json({{"ok", nlohmann::json::array({paths})}}).dump());
  EXPECT_TRUE(shell_->window_facts("main")->visible);
  // The page's own drop handling takes them to the send screen.
  EXPECT_EQ(eval("main", "new Promise((r) => { const t = () => { const v = document.querySelector('[data-testid=parked]'); "
                         "if (v) r([...v.querySelectorAll('li')].map((li) => li.textContent)); else setTimeout(t, 20); }; t(); })"),
            nlohmann::json({{"ok", paths}}).dump());
}

// A window of this test that offers `uris` as a drag of text/uri-list, at
// (x, y) of the screen; `*began` holds its drag once one has begun.
GtkWidget* drag_source_window(const std::vector<std::string>* uris, int x, int y, GdkDragContext** began) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  // At 80 by 80, the point (40, 40) where the drag test presses is the middle of this window.
  gtk_window_set_default_size(GTK_WINDOW(win), 80, 80);
  gtk_window_move(GTK_WINDOW(win), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  static GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // The list is read when the target asks for the data, not now, so the caller's vector has to
  // outlive the window.
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer list) {
                     const auto& l = *static_cast<const std::vector<std::string>*>(list);
                     std::vector<gchar*> v;
                     for (const auto& u : l) v.push_back(const_cast<gchar*>(u.c_str()));
                     // GTK takes the end of the array from this null. The pointers borrow from the
                     // caller's strings and are needed only during the call below.
                     v.push_back(nullptr);
                     gtk_selection_data_set_uris(data, v.data());
                   }),
                   const_cast<std::vector<std::string>*>(uris));
  // Writes through the caller's pointer, which must therefore also outlive the window; it stays
  // null until a drag really starts.
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer out) {
                     *static_cast<GdkDragContext**>(out) = context;
                   }),
                   began);
  gtk_widget_show_all(win);
  return win;
}

// Two files dragged from another window onto the main window (a drag over
// X's own drag-and-drop protocol, the pointer moved by XTest) reach the page
// as one drop of both, and its send screen lists them: the page's own drop
// event carries no files.
TEST_F(ShellWindows, FilesDraggedOntoTheWindowReachThePageAsOneDrop) {
  const TwoFiles files;
  const auto& dir = files.dir;
  const auto& notes = files.notes;
  const auto& spaced = files.spaced;
  // The third entry is no file and is missing from the paths expected below, so it must be left
  // out without spoiling the other two.
  const std::vector<std::string> uris = {"file://" + notes.string(), "file://" + (dir.path() / "two%20words.txt").string(),
                                         "https://example.invalid/not-a-file"};
  past_welcome();
  // Drops without paths are ignored here, because the page's own drop event carries none and would
  // otherwise be recorded too.
  eval("main", "(window.__QV__.onDrop((e) => { if (e.type === 'drop' && e.paths.length) (window.__drags ||= []).push(e.paths); }), 1)");
  shell_->show_window("main");
  GtkWidget* main = toplevel_titled("quorvane");
  ASSERT_NE(main, nullptr);
  // Clears the left edge for the source window, which is 80 wide at x 0, so the two do not overlap
  // and the press lands on the source.
  gtk_window_move(GTK_WINDOW(main), 200, 0);
  GdkDragContext* drag = nullptr;
  GtkWidget* source = drag_source_window(&uris, 0, 0, &drag);
  ASSERT_TRUE(spin_until([&] {
    // Both start at values that fail the test below, so an origin that was not filled in cannot
    // pass as the right place.
    int mx = 0, sx = 1;
    if (!gtk_widget_get_mapped(source) || !gtk_widget_get_mapped(main)) return false;
    gdk_window_get_origin(gtk_widget_get_window(main), &mx, nullptr);
    gdk_window_get_origin(gtk_widget_get_window(source), &sx, nullptr);
    return mx >= 200 && sx == 0;
  }));
  Display* x = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(source));
  auto pointer_to = [&](int px, int py) {
    XTestFakeMotionEvent(x, -1, px, py, 0);
    XFlush(x);
    // The condition is never true, so this simply runs the loop for its full limit, letting GTK
    // handle the move before the next one.
    spin_until([] { return false; }, 30);
  };
  pointer_to(40, 40);
  XTestFakeButtonEvent(x, 1, 1, 0);
  // Moves in twelve steps of (40, 20), from (40, 40) to (520, 280), which is well inside the main
  // window. One jump would not do as well: GTK begins a drag only after the pointer has moved some
  // way with the button held, and the target follows it by its motion.
  for (int step = 1; step <= 12; ++step) pointer_to(40 + step * 40, 40 + step * 20);
  // A release before the window has answered that it takes the drag cancels
  // it, and the page answers in its own time: under load, later than any
  // fixed pace of moves. (The button goes up either way: a drag left held
  // would hold the pointer for the tests after this one.)
  EXPECT_TRUE(spin_until([&] { return drag != nullptr && gdk_drag_context_get_selected_action(drag) != 0; }));
  XTestFakeButtonEvent(x, 1, 0, 0);
  XFlush(x);

  const nlohmann::json paths = {notes.string(), spaced.string()};
  EXPECT_EQ(eval("main", "new Promise((r) => { const t = () => window.__drags ? r(window.__drags) : setTimeout(t, 20); t(); })"),
            nlohmann::json({{"ok", nlohmann::json::array({paths})}}).dump());
  // Dumping the path as JSON gives a quoted and escaped string that can be pasted into the script
  // as a literal.
  const std::string first = nlohmann::json(notes.string()).dump();
  // The page may still list files from an earlier test, so the script waits until the first row is
  // this test's own file; its temporary folder makes the path differ.
  EXPECT_EQ(eval("main", "new Promise((r) => { const t = () => { const v = document.querySelector('[data-testid=parked]'); "
                         "const l = v ? [...v.querySelectorAll('li')].map((li) => li.textContent) : []; "
                         "if (l[0] === " + first + ") r(l); else setTimeout(t, 20); }; t(); })"),
            nlohmann::json({{"ok", paths}}).dump());
  // Its handlers point at the local list and drag pointer, so the window has to go before they do.
  gtk_widget_destroy(source);
}

// The open dialog GTK shows for a pick, once it is up.
GtkFileChooser* shown_chooser(std::string_view title) {
  GtkWidget* dialog = nullptr;
  spin_until([&] {
    dialog = toplevel_titled(title);
    // A dialog has its title before it is on screen, so being mapped is required as well.
    return dialog != nullptr && GTK_IS_FILE_CHOOSER(dialog) && gtk_widget_get_mapped(dialog);
  });
  // Checked again because the wait may have run out, leaving null or some other window with that
  // title.
  return dialog != nullptr && GTK_IS_FILE_CHOOSER(dialog) ? GTK_FILE_CHOOSER(dialog) : nullptr;
}

// The file patterns of a dialog's filter, as GTK describes them.
std::vector<std::string> filter_patterns(GtkFileFilter* filter) {
  std::vector<std::string> out;
  GVariant* described = gtk_file_filter_to_gvariant(filter);
  GVariantIter* rules = nullptr;
  const gchar* name = nullptr;
  // The & in the format borrows the strings from the variant, so they are valid only until it is
  // released; the iterator is owned here and freed below.
  g_variant_get(described, "(&sa(us))", &name, &rules);
  guint32 kind = 0;
  const gchar* text = nullptr;
  while (g_variant_iter_loop(rules, "(u&s)", &kind, &text)) {
    // Copies the text before the loop moves on.
    if (kind == 0) out.emplace_back(text);  // 0: a glob, 1: a MIME type
  }
  g_variant_iter_free(rules);
  g_variant_unref(described);
  return out;
}

// The avatar pick as the command asks for it: GTK's own open dialog over the
// main window, one filter of the images it takes, and the picked file's path
// handed back, or nothing when the dialog is cancelled.
TEST_F(ShellWindows, APictureIsPickedInGtksOpenDialogFilteredToImages) {
  qv::testing::TempDir dir;
  const auto photo = dir.path() / "me.jpg";
  std::ofstream(photo) << "not really a picture";
  const FileFilter images{"Images", {"jpg", "jpeg", "png"}};
  struct Case {
    const char* name;
    bool accept;
    // Empty means that the dialog was cancelled. A value is in turn either the path or an error,
    // so cancelling and failing stay apart.
    FilePick want;
  };
  const Case cases[] = {
      {"a chosen file answers its path", true, FilePick(photo.string())},
      {"a cancelled dialog answers nothing", false, std::nullopt},
  };
  // The main thread holds the loop's context, as gtk_main does in the
  // program: work posted from another thread then runs here, never there.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  // Releases the context however the test ends, since a failed ASSERT returns from the middle of
  // the loop.
  struct Release {
    ~Release() { g_main_context_release(nullptr); }
  } release;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // pick_file waits for the user's answer, so it runs on a thread of its own while this one
    // keeps the loop going and plays the user.
    auto picked = std::async(std::launch::async, [&] { return shell_->pick_file(images); });
    GtkFileChooser* chooser = shown_chooser("Choose a picture");
    ASSERT_NE(chooser, nullptr) << "the open dialog shows";
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(toplevel_titled("quorvane")));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    ASSERT_EQ(g_slist_length(filters), 1u);
    auto* only = GTK_FILE_FILTER(filters->data);
    // Frees the list alone; the filter belongs to the dialog and stays usable while that is open.
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(only), "Images");
    EXPECT_EQ(filter_patterns(only), (std::vector<std::string>{"*.jpg", "*.jpeg", "*.png"}));
    if (c.accept) {
      gtk_file_chooser_set_filename(chooser, photo.c_str());
      // The dialog selects the file once it has listed its folder.
      ASSERT_TRUE(spin_until([&] {
        // Returns a new string at each call, or null while nothing is selected, so it is freed on
        // every pass.
        gchar* now = gtk_file_chooser_get_filename(chooser);
        const bool there = now != nullptr && photo == now;
        g_free(now);
        return there;
      }));
    }
    gtk_dialog_response(GTK_DIALOG(chooser), c.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    // Polls with a zero wait while the loop runs. Calling get() straight away would block this
    // thread, and the dialog's answer is handled on it.
    ASSERT_TRUE(spin_until([&] { return picked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const FilePick got = picked.get();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      ASSERT_TRUE(got->has_value()) << got->error().text;
      EXPECT_EQ(**got, **c.want);
    }
    // Both cases use the same title, so the old dialog has to be gone before the next search,
    // which could otherwise find it.
    spin_until([] { return toplevel_titled("Choose a picture") == nullptr; });
  }
}

}  // namespace
}  // namespace qv::desktop
