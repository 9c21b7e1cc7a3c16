#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/services/clipboard/clipboard_service.h"
#include "core/session/core_session.h"
#include "desktop/clipboard/simulated_pasteboard.h"
#include "desktop/commands/desktop_shell.h"
#include "testing/command_probe.h"
#include "testing/file_contents.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_clipboard_commands_test {

namespace fs = std::filesystem;
namespace dc = qv::desktop::clipboard;
using qv::testing::call;

struct ClipShell {
  ClipShell() : ClipShell(std::make_shared<dc::SimulatedPasteboard>()) {}
  explicit ClipShell(std::shared_ptr<dc::SimulatedPasteboard> b)
      : board(std::move(b)),
        desk(std::make_shared<dc::ClipboardDesk>(board, [] { return dc::FocusRecord{true, 0}; })),
        shell(app, options_for(home, desk)) {}

  static ShellOptions options_for(const qv::testing::TempDir& home, std::shared_ptr<dc::ClipboardDesk> desk) {
    ShellOptions o;
    o.env = DataFolderEnv{home.path().string(), std::nullopt, std::nullopt};
    desk->spawn = [threads = std::make_shared<int>(0)](std::string_view name, PlainThread::Body) -> Status {
      return name == "qv-clipboard-poll" ? Status{} : fail(ErrorKind::Internal, "no threads here");
    };
    o.clipboard = std::move(desk);
    return o;
  }
  fs::path app_dir() const { return home.path() / "com.quorvane.app"; }
  std::string json(const char* name, const std::string& args = "") { return call(shell, name, args).json; }
  std::string message(const char* name, const std::string& args = "") {
    return nlohmann::json::parse(json(name, args)).value("message", "");
  }
  qv::clipboard::ClipboardService& service() { return session_handle(shell.state())->clipboard().service(); }
  int events(const char* name) {
    int n = 0;
    for (const auto& [e, p] : app->events()) n += e == name;
    return n;
  }

  qv::testing::TempDir home;
  std::shared_ptr<qv::testing::RecordingAppHandle> app = std::make_shared<qv::testing::RecordingAppHandle>();
  std::shared_ptr<dc::SimulatedPasteboard> board;
  std::shared_ptr<dc::ClipboardDesk> desk;
  DesktopShell shell;
};

TEST(ClipboardCommands, TheListenerRegistrationAndTheAutoSyncMarker) {
  ClipShell s;
  // Before new_core: the flag reads false, nothing is installed.
  EXPECT_EQ(s.json("clipboard_files_auto_sync"), "false");
  EXPECT_EQ(s.message("register_clipboard_listener"), "core not initialised (call new_core first)");
  EXPECT_EQ(s.message("clipboard_set_files_auto_sync", R"({"enabled":true})"), "core not initialised");
  EXPECT_FALSE(s.shell.state().clipboard_listener.with([](const auto& l) { return l; }));
  EXPECT_FALSE(s.desk->watcher_started);

  ASSERT_EQ(s.json("new_core"), "null");
  ASSERT_EQ(s.json("clipboard_set_files_auto_sync", R"({"enabled":true})"), "null");
  EXPECT_EQ(qv::testing::file_text(s.app_dir() / "clipboard-files-auto-sync"), "accepted\n");
  EXPECT_EQ(s.json("clipboard_files_auto_sync"), "true");
  ASSERT_EQ(s.json("clipboard_set_files_auto_sync", R"({"enabled":false})"), "null");
  ASSERT_EQ(s.json("clipboard_set_files_auto_sync", R"({"enabled":false})"), "null") << "no marker counts as removed";
  EXPECT_FALSE(fs::exists(s.app_dir() / "clipboard-files-auto-sync"));

  // The marker is read at the first registration only.
  ASSERT_EQ(s.json("clipboard_set_files_auto_sync", R"({"enabled":true})"), "null");
  s.desk->state->set_files_auto_sync(false);  // as after a restart
  EXPECT_EQ(s.json("register_clipboard_listener"), "null");
  EXPECT_EQ(s.json("clipboard_files_auto_sync"), "true");
  EXPECT_TRUE(s.desk->watcher_started);
  const auto first = s.shell.state().clipboard_listener.with([](const auto& l) { return l; });
  s.desk->state->set_files_auto_sync(false);
  EXPECT_EQ(s.json("register_clipboard_listener"), "null");
  EXPECT_EQ(s.json("clipboard_files_auto_sync"), "false") << "a second registration reads no marker";
  EXPECT_NE(s.shell.state().clipboard_listener.with([](const auto& l) { return l; }), first);

  if (::geteuid() != 0) {
    fs::remove(s.app_dir() / "clipboard-files-auto-sync");
    ::chmod(s.app_dir().c_str(), 0500);
    const auto msg = s.message("clipboard_set_files_auto_sync", R"({"enabled":true})");
    ::chmod(s.app_dir().c_str(), 0700);
    EXPECT_EQ(msg, "persist clipboard consent: Permission denied");
    EXPECT_EQ(s.json("clipboard_files_auto_sync"), "false") << "the flag keeps its value";
  }
}

qv::clipboard::ClipRecord text_clip(std::string id, std::string text, std::int64_t ts) {
  qv::clipboard::ClipRecord r;
  r.clip_id = std::move(id);
  r.origin_device = "dev-b";
  r.text = std::move(text);
  r.ts_ms = ts;
  return r;
}

TEST(ClipboardCommands, TheHistoryRowsAndTheirEdits) {
  ClipShell s;
  EXPECT_EQ(s.message("clipboard_history"), "core not initialised (call new_core first)");
  ASSERT_EQ(s.json("new_core"), "null");
  ASSERT_EQ(s.json("register_clipboard_listener"), "null");
  EXPECT_EQ(s.json("clipboard_history"), "[]");
  s.service().record_clip(text_clip("k1", "one", 10), false);
  qv::clipboard::ClipRecord files;
  files.clip_id = "k2";
  files.origin_device = "dev-b";
  files.kind = qv::clipboard::ClipKind::Files;
  transfer::FileMeta f;
  f.file_name = "a.bin";
  f.size = 5;
  files.files = std::vector<transfer::FileMeta>{f};
  files.ts_ms = 20;
  s.service().record_clip(files, false);
  s.app->clear();

  EXPECT_EQ(s.json("clipboard_history"),
            R"([{"key":"k2","kind":"files","preview":"a.bin","bytes":5,"file_count":1,"ts_ms":20,"origin_device":"dev-b","origin_local":false,"pinned":false},)"
            R"({"key":"k1","kind":"text","preview":"one","bytes":3,"file_count":0,"ts_ms":10,"origin_device":"dev-b","origin_local":false,"pinned":false}])");
  EXPECT_EQ(s.json("clipboard_history_text", R"({"key":"k1"})"), R"("one")");
  EXPECT_EQ(s.message("clipboard_history_text", R"({"key":"k2"})"), "no streamable clipboard clip k2");

  // A pin to the value it has still tells the page; a failed delete does not.
  EXPECT_EQ(s.json("clipboard_history_set_pinned", R"({"key":"k1","pinned":false})"), "null");
  EXPECT_EQ(s.events("onClipboardHistoryChanged"), 1);
  EXPECT_EQ(s.message("clipboard_history_set_pinned", R"({"key":"nope","pinned":true})"), "no streamable clipboard clip nope");
  EXPECT_EQ(s.message("clipboard_history_delete", R"({"key":"nope"})"), "no streamable clipboard clip nope");
  EXPECT_EQ(s.events("onClipboardHistoryChanged"), 1);
  EXPECT_EQ(s.json("clipboard_history_delete", R"({"key":"k2"})"), "null");
  EXPECT_EQ(s.events("onClipboardHistoryChanged"), 2);

  // Sharing off refuses the re-send before the key is looked up, and empties
  // the history, pinned rows too.
  ASSERT_EQ(s.json("clipboard_history_set_pinned", R"({"key":"k1","pinned":true})"), "null");
  ASSERT_EQ(s.json("clipboard_set_enabled", R"({"enabled":false})"), "null");
  EXPECT_EQ(s.json("clipboard_is_enabled"), "false");
  EXPECT_EQ(s.json("clipboard_history"), "[]");
  EXPECT_EQ(s.message("clipboard_copy_entry_to_device", R"({"key":"unknown","deviceId":"d"})"),
            "clipboard sharing is disabled on this device");
}

TEST(ClipboardCommands, CopyAndReadTheSystemClipboard) {
  ClipShell s;
  EXPECT_EQ(s.json("clipboard_copy_text", R"({"text":"to the board"})"), "null");
  EXPECT_EQ(s.board->contents().front(), (std::pair<std::string, std::string>{"UTF8_STRING", "to the board"}));
  EXPECT_EQ(s.desk->state->last_own_change_count(), s.board->change_count()) << "marked as the program's own";
  s.board->copy({{"UTF8_STRING", "typed"}});
  EXPECT_EQ(s.json("clipboard_read_text"), R"("typed")");
  s.board->copy({{"x-special/gnome-copied-files", "copy\nfile:///f"}, {"UTF8_STRING", "f"}});
  EXPECT_EQ(s.json("clipboard_read_text"), R"("")");

  // A host without a clipboard answers "" and copies nothing.
  qv::testing::TempDir home;
  ShellOptions o;
  o.env = DataFolderEnv{home.path().string(), std::nullopt, std::nullopt};
  DesktopShell headless(std::make_shared<qv::testing::RecordingAppHandle>(), std::move(o));
  EXPECT_EQ(call(headless, "clipboard_copy_text", R"({"text":"x"})").json, "null");
  EXPECT_EQ(call(headless, "clipboard_read_text").json, R"("")");
  ASSERT_EQ(call(headless, "new_core").json, "null");
  EXPECT_EQ(call(headless, "register_clipboard_listener").json, "null");
}

TEST(ClipSaveFolderCommands, RememberForgetAndSave) {
  ClipShell s;
  EXPECT_EQ(s.message("clipboard_save_folder"), "core not initialised");
  ASSERT_EQ(s.json("new_core"), "null");
  EXPECT_EQ(s.json("clipboard_save_folder"), "null");

  qv::testing::TempDir picks;
  fs::create_directories(picks / "real");
  fs::create_symlink(picks / "real", picks / "link");
  dc::PickedFolder answer{picks / "link", ""};
  s.desk->pick_folder = [&] { return answer; };
  const std::string real = fs::canonical(picks / "real").string();
  EXPECT_EQ(s.json("clipboard_choose_save_folder"), nlohmann::json(real).dump());
  EXPECT_EQ(qv::testing::file_text(s.app_dir() / "clip-save-folder"), real) << "the target, no line end";
  EXPECT_EQ(s.json("clipboard_save_folder"), nlohmann::json(real).dump());

  answer = {std::nullopt, ""};
  EXPECT_EQ(s.json("clipboard_choose_save_folder"), "null");
  EXPECT_EQ(s.json("clipboard_save_pick", R"({"key":"k"})"), "null");
  EXPECT_EQ(s.json("clipboard_save_folder"), nlohmann::json(real).dump()) << "a cancel changes nothing";
  answer = {std::nullopt, "https://example.org/"};
  EXPECT_EQ(s.message("clipboard_choose_save_folder"), "that folder is not usable: https://example.org/");
  answer = {picks / "gone", ""};
  EXPECT_EQ(s.message("clipboard_choose_save_folder"), "that folder is not available: No such file or directory");

  EXPECT_EQ(s.message("clipboard_save_to_folder", R"({"key":"k"})"), "no streamable clipboard clip k");
  fs::remove(picks / "real");
  EXPECT_EQ(s.message("clipboard_save_to_folder", R"({"key":"k"})"), "that folder is not available: No such file or directory");
  EXPECT_EQ(s.json("clipboard_save_folder"), nlohmann::json(real).dump());

  EXPECT_EQ(s.json("clipboard_forget_save_folder"), "null");
  EXPECT_EQ(s.json("clipboard_forget_save_folder"), "null");
  EXPECT_EQ(s.json("clipboard_save_folder"), "null");
  EXPECT_EQ(s.message("clipboard_save_to_folder", R"({"key":"k"})"), "no save folder chosen");
}

}  // namespace detail_clipboard_commands_test
}  // namespace qv::desktop
