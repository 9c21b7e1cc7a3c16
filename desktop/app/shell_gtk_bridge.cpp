// The page's side of the bridge, and the messages it posts: the program's
// commands, the built-in ones and the built-in dialogs.
#include <future>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/obs/log.h"
#include "desktop/app/automation_answers.h"
#include "desktop/app/shell_gtk_internal.h"

namespace qv::desktop {
namespace {

// The page's side of the bridge, installed before any page script runs. Replies
// and events come back through the three functions it defines.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const label = __QV_LABEL__;
  const serverUrl = __QV_SERVER__;
  const pending = new Map();
  let nextId = 1;
  const listeners = new Map();
  const dropHandlers = new Set();
  const post = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.qv.postMessage(JSON.stringify({ id, cmd, args: args ?? {} }));
  });
  const define = (name, value) => Object.defineProperty(window, name, { value, writable: false, configurable: false });
  define('__QV_REPLY__', (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    (ok ? p.resolve : p.reject)(value);
  });
  define('__QV_EVENT__', (name, payload) => {
    for (const h of [...(listeners.get(name) || [])]) {
      try { h(payload); } catch (e) { console.error(e); }
    }
  });
  const dropPaths = (dt) => {
    const list = dt ? dt.getData('text/uri-list') : '';
    return list.split(/\r?\n/).filter((l) => l.startsWith('file://')).map((l) => {
      try { return decodeURIComponent(new URL(l).pathname); } catch { return null; }
    }).filter((p) => p);
  };
  const fireDrop = (type, paths) => {
    for (const h of [...dropHandlers]) {
      try { h({ type, paths }); } catch (e) { console.error(e); }
    }
  };
  // Files the program was given to open (its command line, a second launch's)
  // reach the main page as a drop of them, once a drop handler is there.
  const takeFiles = () => {
    if (label !== 'main' || dropHandlers.size === 0) return;
    post('drop.take_files', {}).then((paths) => {
      if (Array.isArray(paths) && paths.length > 0) fireDrop('drop', paths);
    }, () => {});
  };
  define('__QV_TAKE_FILES__', takeFiles);
  for (const [dom, type] of [['dragenter', 'enter'], ['dragover', 'over'], ['dragleave', 'leave'], ['drop', 'drop']]) {
    window.addEventListener(dom, (e) => {
      e.preventDefault();
      fireDrop(type, type === 'drop' ? dropPaths(e.dataTransfer) : []);
    });
  }
  const bridge = {
    label,
    serverUrl,
    invoke: (cmd, args) => post(cmd, args),
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
        await post('event.listen', { event });
      }
      set.add(handler);
      return () => {
        set.delete(handler);
        if (set.size === 0 && listeners.get(event) === set) {
          listeners.delete(event);
          post('event.unlisten', { event }).catch(() => {});
        }
      };
    },
    emit: (event, payload) => post('event.emit', { event, payload: payload ?? null }),
    message: (text, opts) => post('dialog.message', { ...(opts || {}), text }),
    open: (opts) => post('dialog.open', opts || {}),
    hide: () => post('window.hide', {}),
    onDrop(handler) {
      dropHandlers.add(handler);
      if (dropHandlers.size === 1) setTimeout(takeFiles, 0);
      return () => dropHandlers.delete(handler);
    },
  };
  define('__QV__', Object.freeze(bridge));
})();)JS";

// Builds the JSON object a refused command rejects with. For the code InvalidArgument and the
// message "a.b not allowed by ACL" it gives
// {"code":"InvalidArgument","errorCode":null,"message":"a.b not allowed by ACL"}. The replace
// handler turns invalid UTF-8 into U+FFFD, where a plain dump would throw.
std::string command_error_json(std::string_view code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}, {"errorCode", nullptr}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The view points into a static literal, so it stays valid for the whole run. __QV_LABEL__ and
// __QV_SERVER__ stand unquoted in the script, so whatever replaces them has to be a complete
// JavaScript expression, such as a quoted string.
std::string_view shell_gtk::bridge_script() { return kBridgeScript; }

std::vector<std::string> shell_gtk::dropped_file_paths(const char* const* uris) {
  std::vector<std::string> out;
  for (const char* const* u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    // Returns null for another scheme or a bad escape, and host stays null when the URI names
    // none. g_free accepts null, so skipped entries need no separate cleanup.
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    // A file of another machine is not this one's file of the same name.
    const bool local = !host || std::string_view(host) == "localhost";
    if (path && *path && local) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

// Checks the page's origin, then the message's form, then sorts by name: a command with a dot is
// built in and runs right here, one without goes to a worker. Messages dropped by the first two
// checks get no reply.
void Shell::Impl::handle_message(View& v, const std::string& text) {
  // Only the program's own page may use the bridge.
  const char* uri = webkit_web_view_get_uri(v.web);
  // The slash ends the origin. Without it, an origin on port 80 would also match a page on port
  // 8080.
  if (uri == nullptr || !std::string_view(uri).starts_with(origin() + "/")) {
    log::warn(shell_gtk::kShellLogTarget, "bridge message from a foreign page dropped");
    return;
  }
  // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  // The order matters: contains is only useful on an object, and operator[] on a missing key would
  // insert a null into msg.
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() ||
      !msg.contains("cmd") || !msg["cmd"].is_string()) {
    log::warn(shell_gtk::kShellLogTarget, "malformed bridge message dropped");
    return;
  }
  const long long id = msg["id"].get<long long>();
  const std::string cmd = msg["cmd"].get<std::string>();
  // Missing or non-object args become {}, so the handlers can call contains and value without
  // checking the type of args first.
  nlohmann::json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : nlohmann::json::object();
  if (cmd.find('.') != std::string::npos) {
    if (!builtin_allowed(v.label, cmd)) {
      reply(v, id, false, command_error_json("InvalidArgument", cmd + " not allowed by ACL"));
      return;
    }
    handle_builtin(v, id, cmd, args);
    return;
  }
  // The job outlives this call, so what it needs is copied out of v and text first.
  std::string label = v.label;
  std::string args_json = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::weak_ptr<bool> live = alive;
  View* target = &v;
  ProgramCommands* program = commands;
  // The command runs on a worker, but its answer goes back through the main loop, because reply
  // runs a script in the web view.
  workers.post([=, this] {
    program->invoke(label, cmd, args_json, [=, this](CommandAnswer answer) {
      shell_gtk::on_main_loop([=, this] {
        // alive is declared after workers in Impl, so it is destroyed before the workers are
        // joined. Answers from jobs that finish during that join find it expired and are not
        // delivered to a dead Impl.
        if (live.expired()) return;
        reply(*target, id, answer.ok, answer.json);
      });
    });
  });
}

// Each branch replies itself or hands the id to a dialog that replies once it is answered. A new
// branch must do the same, or the page's promise stays pending.
void Shell::Impl::handle_builtin(View& v, long long id, const std::string& cmd, const nlohmann::json& args) {
  // A missing or non-string argument reads as an empty string.
  auto str_arg = [&](const char* k) { return args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : ""; };
  if (cmd == "event.listen" || cmd == "event.unlisten") {
    const std::string event = str_arg("event");
    // deliver consults this set before it runs a script in a view. It keeps no count, so one
    // unlisten undoes any number of listens; the page counts its handlers and posts unlisten when
    // the last one goes.
    if (cmd == "event.listen") v.listening.insert(event);
    else v.listening.erase(event);
    reply(v, id, true, "null");
  } else if (cmd == "event.emit" || cmd == "event.emit_to") {
    const std::string event = str_arg("event");
    const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    // The program's own handlers run first, on this thread, and get the sender's label. The views
    // and the reply wait for them.
    if (auto it = app_handlers.find(event); it != app_handlers.end()) {
      for (auto& fn : it->second) fn(v.label, payload);
    }
    // deliver takes a null view to mean every listening view. An emit_to whose target is unknown
    // also yields null, so the next line has to tell the two apart; such an event reaches no view,
    // yet the command still succeeds.
    View* only = cmd == "event.emit_to" ? view(str_arg("target")) : nullptr;
    if (cmd != "event.emit_to" || only) deliver(event, payload, only);
    reply(v, id, true, "null");
  } else if (cmd == "window.label") {
    // reply pastes its JSON into a script as it is, so the label has to be dumped to gain its
    // quotes and escapes.
    reply(v, id, true, nlohmann::json(v.label).dump());
  } else if (cmd == "window.hide") {
    gtk_widget_hide(v.window);
    reply(v, id, true, "null");
  } else if (cmd == "drop.take_files") {
    // The files are handed out once. The clear guarantees an empty list whatever the move left
    // behind, so a second request gets [].
    nlohmann::json paths = std::move(pending_files);
    pending_files.clear();
    reply(v, id, true, paths.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if (cmd == "dialog.message") {
    show_message(v, id, args);
  } else if (cmd == "dialog.open") {
    show_open(v, id, args);
  } else {
    // Reached by a name that builtin_allowed lets through but no branch above handles.
    reply(v, id, false, command_error_json("InvalidArgument", cmd + " not allowed by ACL"));
  }
}

// Returns as soon as the dialog is shown; the reply comes later, from the response handler. The
// page gets true for OK and false for any other way of closing it.
void Shell::Impl::show_message(View& v, long long id, const nlohmann::json& args) {
  // The test is on whether a preset answer exists, not on its value, so a preset false also
  // replies at once without a dialog.
  if (auto answer = automation_answers_now(options.automation).message) {
    reply(v, id, true, *answer ? "true" : "false");
    return;
  }
  auto s = [&](const char* k, const char* d) { return args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : std::string(d); };
  const std::string kind = s("kind", "info");
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The title goes through "%s" so that a percent sign in the page's text is shown and not read as
  // a format.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(v.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             s("title", "").c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", s("text", "").c_str());
  // The cancel button exists only if the page names it. Without one the dialog can still be
  // dismissed, for example with Escape, and that counts as false.
  if (args.contains("cancelLabel") && args["cancelLabel"].is_string()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), args["cancelLabel"].get<std::string>().c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), s("okLabel", "OK").c_str(), GTK_RESPONSE_OK);
  struct Ctx {
    Impl* impl;
    View* view;
    long long id;
  };
  // A GTK callback is a plain function pointer and can capture nothing, so the context travels as
  // a heap Ctx. The closure's notifier frees it, which is why the handler does not.
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        c->impl->reply(*c->view, c->id, true, response == GTK_RESPONSE_OK ? "true" : "false");
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Ctx{this, &v, id}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
}

// The shape of the reply follows multiple: one chosen file /a gives ["/a"] when it is true and
// "/a" when it is false. Cancelling gives null as a success, not a rejection.
void Shell::Impl::show_open(View& v, long long id, const nlohmann::json& args) {
  const bool directory = args.value("directory", false);
  const bool multiple = args.value("multiple", false);
  // There are two levels here: the outer one says an answer is preset, and an empty inner one
  // stands for a cancelled dialog. A preset of /a and /b with multiple false replies "/a".
  if (auto answer = automation_answers_now(options.automation).open) {
    nlohmann::json out = nullptr;
    if (*answer && !(*answer)->empty()) out = multiple ? nlohmann::json(**answer) : nlohmann::json((*answer)->front());
    reply(v, id, true, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      directory ? "Choose a folder" : "Choose files", GTK_WINDOW(v.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (args.contains("defaultPath") && args["defaultPath"].is_string()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), args["defaultPath"].get<std::string>().c_str());
  }
  struct Ctx {
    Impl* impl;
    View* view;
    long long id;
    bool multiple;
  };
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        nlohmann::json out = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          // The list and its strings belong to the caller. push_back copies each name, so both can
          // be freed right after the loop.
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          nlohmann::json list = nlohmann::json::array();
          for (GSList* f = files; f; f = f->next) list.push_back(static_cast<char*>(f->data));
          g_slist_free_full(files, g_free);
          // The list may be empty even after accept, when nothing chosen has a local path; a
          // single pick then becomes null instead of reading list[0].
          out = c->multiple ? list : (list.empty() ? nlohmann::json(nullptr) : list[0]);
        }
        c->impl->reply(*c->view, c->id, true, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // A native chooser is not a widget, so it is released by dropping the reference its
        // constructor gave, and that must wait until the answer has been read.
        g_object_unref(d);
      }),
      new Ctx{this, &v, id, multiple}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Blocks until the dialog is answered. The answer arrives through the main loop, so unless an
// automation answer is preset, calling this on the main loop's thread would wait forever.
FilePick Shell::pick_file(const FileFilter& filter) { return ask_file(filter).get(); }

// Can be called off the main loop, as the dialog itself is built there. The promise is shared
// because std::function needs a copyable callable and a promise can only be moved. Each path must
// set it exactly once: a second set throws, and dropping it unset makes get throw.
std::future<FilePick> Shell::ask_file(const FileFilter& filter) {
  auto answered = std::make_shared<std::promise<FilePick>>();
  std::future<FilePick> done = answered->get_future();
  if (auto answer = automation_answers_now(impl_->options.automation).open) {
    if (!*answer || (*answer)->empty()) {
      answered->set_value(std::nullopt);
    } else {
      answered->set_value(FilePick((*answer)->front()));
    }
    return done;
  }
  std::weak_ptr<bool> live = impl_->alive;
  Impl* impl = impl_.get();
  shell_gtk::on_main_loop([live, impl, filter, answered] {
    // impl is a plain pointer, so live is checked before it is touched. A shell that is gone and a
    // missing main window end in the same error.
    Impl::View* v = live.expired() ? nullptr : impl->view(kMainWindow);
    if (!v) {
      answered->set_value(FilePick(fail(ErrorKind::Internal, "no window to show the dialog on")));
      return;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Choose a picture", GTK_WINDOW(v->window),
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* only = gtk_file_filter_new();
    gtk_file_filter_set_name(only, filter.name.c_str());
    // The extensions are expected without a dot: png becomes the pattern *.png.
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(only, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), only);
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<FilePick>>*>(data);
          // Stays default-constructed unless the user accepts, so a dismissed dialog reports no
          // error.
          FilePick out;
          if (response == GTK_RESPONSE_ACCEPT) {
            // Null here means the choice has no local path, which is reported as an error so that
            // it differs from a cancel.
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              out = FilePick(std::string(path));
              g_free(path);
            } else {
              out = FilePick(fail(ErrorKind::Io, "the chosen file is not on this computer's disks"));
            }
          }
          (*promise)->set_value(std::move(out));
          g_object_unref(d);
        }),
        new std::shared_ptr<std::promise<FilePick>>(answered),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<FilePick>>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return done;
}

}  // namespace qv::desktop
