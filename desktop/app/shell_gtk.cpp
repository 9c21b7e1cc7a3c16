#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/obs/log.h"
#include "desktop/app/shell.h"
#include "desktop/app/quit_guard.h"

namespace qv::desktop {
namespace {

constexpr const char* kShellLogTarget = "qv::desktop::shell";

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
      return () => dropHandlers.delete(handler);
    },
  };
  define('__QV__', Object.freeze(bridge));
})();)JS";

std::string command_error_json(std::string_view code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}, {"errorCode", nullptr}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A few named threads for the program's commands, so a slow one never stalls
// the main loop.
class ShellWorkers {
 public:
  explicit ShellWorkers(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "qv-shell-cmd");
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (stop_ && jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          job();
        }
      });
    }
  }
  ~ShellWorkers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// Runs fn on the main loop, from any thread.
void on_main_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

struct Shell::Impl {
  struct View {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    std::set<std::string> listening;
    bool loaded = false;
    bool keep_above = false;
    std::vector<std::function<void()>> on_loaded;
    Impl* impl = nullptr;
  };

  const AppContext* context = nullptr;
  ShellWindowOptions options;
  ProgramCommands* commands = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<View>> views;
  std::map<std::string, std::vector<std::function<void(std::string_view, const std::string&)>>> app_handlers;
  std::function<WindowEventOutcome(std::string_view, WindowEvent)> window_events;
  std::function<void()> quit_request;
  ShellWorkers workers{2};
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  // Lets replies posted from workers find out the shell is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  std::string origin() const {
    return options.dev_server ? std::string(kDevServerUrl) : std::string(kAppOrigin);
  }

  View* view(std::string_view label) {
    for (auto& v : views) {
      if (v->label == label) return v.get();
    }
    return nullptr;
  }

  void run_script(View& v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v.web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void reply(View& v, long long id, bool ok, const std::string& json) {
    run_script(v, "window.__QV_REPLY__(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," + json + ");");
  }

  void deliver(std::string_view name, const std::string& payload_json, View* only = nullptr) {
    const std::string script = "window.__QV_EVENT__(" + nlohmann::json(name).dump() + "," + payload_json + ");";
    for (auto& v : views) {
      if (only && v.get() != only) continue;
      if (v->listening.contains(std::string(name))) run_script(*v, script);
    }
  }

  void handle_message(View& v, const std::string& text);
  void handle_builtin(View& v, long long id, const std::string& cmd, const nlohmann::json& args);
  void show_message(View& v, long long id, const nlohmann::json& args);
  void show_open(View& v, long long id, const nlohmann::json& args);
};

void Shell::Impl::handle_message(View& v, const std::string& text) {
  // Only the program's own page may use the bridge.
  const char* uri = webkit_web_view_get_uri(v.web);
  if (uri == nullptr || !std::string_view(uri).starts_with(origin() + "/")) {
    log::warn(kShellLogTarget, "bridge message from a foreign page dropped");
    return;
  }
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() ||
      !msg.contains("cmd") || !msg["cmd"].is_string()) {
    log::warn(kShellLogTarget, "malformed bridge message dropped");
    return;
  }
  const long long id = msg["id"].get<long long>();
  const std::string cmd = msg["cmd"].get<std::string>();
  nlohmann::json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : nlohmann::json::object();
  if (cmd.find('.') != std::string::npos) {
    if (!builtin_allowed(v.label, cmd)) {
      reply(v, id, false, command_error_json("InvalidArgument", cmd + " not allowed by ACL"));
      return;
    }
    handle_builtin(v, id, cmd, args);
    return;
  }
  std::string label = v.label;
  std::string args_json = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::weak_ptr<bool> live = alive;
  View* target = &v;
  ProgramCommands* program = commands;
  workers.post([=, this] {
    program->invoke(label, cmd, args_json, [=, this](CommandAnswer answer) {
      on_main_loop([=, this] {
        if (live.expired()) return;
        reply(*target, id, answer.ok, answer.json);
      });
    });
  });
}

void Shell::Impl::handle_builtin(View& v, long long id, const std::string& cmd, const nlohmann::json& args) {
  auto str_arg = [&](const char* k) { return args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : ""; };
  if (cmd == "event.listen" || cmd == "event.unlisten") {
    const std::string event = str_arg("event");
    if (cmd == "event.listen") v.listening.insert(event);
    else v.listening.erase(event);
    reply(v, id, true, "null");
  } else if (cmd == "event.emit" || cmd == "event.emit_to") {
    const std::string event = str_arg("event");
    const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (auto it = app_handlers.find(event); it != app_handlers.end()) {
      for (auto& fn : it->second) fn(v.label, payload);
    }
    View* only = cmd == "event.emit_to" ? view(str_arg("target")) : nullptr;
    if (cmd != "event.emit_to" || only) deliver(event, payload, only);
    reply(v, id, true, "null");
  } else if (cmd == "window.label") {
    reply(v, id, true, nlohmann::json(v.label).dump());
  } else if (cmd == "window.hide") {
    gtk_widget_hide(v.window);
    reply(v, id, true, "null");
  } else if (cmd == "dialog.message") {
    show_message(v, id, args);
  } else if (cmd == "dialog.open") {
    show_open(v, id, args);
  } else {
    reply(v, id, false, command_error_json("InvalidArgument", cmd + " not allowed by ACL"));
  }
}

void Shell::Impl::show_message(View& v, long long id, const nlohmann::json& args) {
  auto s = [&](const char* k, const char* d) { return args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : std::string(d); };
  const std::string kind = s("kind", "info");
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(v.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             s("title", "").c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", s("text", "").c_str());
  if (args.contains("cancelLabel") && args["cancelLabel"].is_string()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), args["cancelLabel"].get<std::string>().c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), s("okLabel", "OK").c_str(), GTK_RESPONSE_OK);
  struct Ctx {
    Impl* impl;
    View* view;
    long long id;
  };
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

void Shell::Impl::show_open(View& v, long long id, const nlohmann::json& args) {
  const bool directory = args.value("directory", false);
  const bool multiple = args.value("multiple", false);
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
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          nlohmann::json list = nlohmann::json::array();
          for (GSList* f = files; f; f = f->next) list.push_back(static_cast<char*>(f->data));
          g_slist_free_full(files, g_free);
          out = c->multiple ? list : (list.empty() ? nlohmann::json(nullptr) : list[0]);
        }
        c->impl->reply(*c->view, c->id, true, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        g_object_unref(d);
      }),
      new Ctx{this, &v, id, multiple}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

namespace {

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path && *path ? path : "/";
  if (p == "/") p = "/index.html";
  auto asset = std::string_view(webkit_uri_scheme_request_get_uri(request)).starts_with(std::string(kAppOrigin) + "/")
                   ? find_asset(impl->context->assets, p)
                   : std::nullopt;
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", p.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "qv-bytes", bytes,
                         [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", impl->context->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean refuse_foreign_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      std::string_view(uri).starts_with(impl->origin() + "/")) {
    return FALSE;
  }
  log::warn(kShellLogTarget, "navigation away from the program's page refused");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  *impl_->alive = false;
  for (auto& v : impl_->views) {
    if (v->window) gtk_widget_destroy(v->window);
  }
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

Result<std::unique_ptr<Shell>> Shell::create(const AppContext& context, ShellWindowOptions options, ProgramCommands& commands) {
  auto impl = std::make_unique<Impl>();
  impl->context = &context;
  impl->options = std::move(options);
  impl->commands = &commands;
  impl->loop = g_main_loop_new(nullptr, FALSE);

  const std::string base = impl->options.data_dir + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                                                   "base-cache-directory", (base + "/cache").c_str(),
                                                                   nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data);
  if (options.automation) {
    // Only a program started with --automation lets a WebDriver session in; the
    // session drives the main window's own web view.
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* impl = static_cast<Impl*>(d);
                                          auto* v = impl->view("main");
                                          return v ? v->web : nullptr;
                                        }),
                                        data);
                     }),
                     impl.get());
  }
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kAppScheme).c_str(), serve_app_scheme,
                                         impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  GdkPixbuf* icon = nullptr;
  if (context.default_icon) {
    icon = gdk_pixbuf_new_from_data(context.default_icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                    kIconSide * 4, nullptr, nullptr);
  }
  for (const auto& w : context.windows) {
    auto v = std::make_unique<Impl::View>();
    v->label = w.label;
    v->impl = impl.get();
    v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(v->window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(v->window), w.width, w.height);
    gtk_window_set_resizable(GTK_WINDOW(v->window), w.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(v->window), w.always_on_top);
    v->keep_above = w.always_on_top;
    if (icon) gtk_window_set_icon(GTK_WINDOW(v->window), icon);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script(kBridgeScript);
    script.replace(script.find("__QV_LABEL__"), 12, nlohmann::json(w.label).dump());
    // A program started against another account server (tests, self-hosting)
    // hands the page that endpoint in place of its built-in one.
    const char* server = std::getenv("QV_SERVER_URL");
    script.replace(script.find("__QV_SERVER__"), 13, nlohmann::json(server ? server : "").dump());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler(ucm, "qv");
    g_signal_connect(ucm, "script-message-received::qv",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
                       auto* view = static_cast<Impl::View*>(data);
                       JSCValue* value = webkit_javascript_result_get_js_value(r);
                       if (!jsc_value_is_string(value)) return;
                       char* text = jsc_value_to_string(value);
                       view->impl->handle_message(*view, text);
                       g_free(text);
                     }),
                     v.get());
    v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                          "user-content-manager", ucm, "is-controlled-by-automation",
                                          options.automation && w.label == "main", nullptr));
    g_object_unref(ucm);
    g_signal_connect(v->web, "decide-policy", G_CALLBACK(refuse_foreign_navigation), impl.get());
    g_signal_connect(v->web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                       auto* view = static_cast<Impl::View*>(data);
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       view->loaded = true;
                       log::info(kShellLogTarget, "page loaded", {{"window", view->label}});
                       auto fns = std::move(view->on_loaded);
                       for (auto& fn : fns) fn();
                     }),
                     v.get());
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
    g_signal_connect(v->window, "delete-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer data) -> gboolean {
                       auto* view = static_cast<Impl::View*>(data);
                       Impl* impl = view->impl;
                       if (!impl->window_events) {
                         if (view->label == "main") {
                           impl->exit_status = 0;
                           g_main_loop_quit(impl->loop);
                           return TRUE;
                         }
                         gtk_widget_hide(win);
                         return TRUE;
                       }
                       const WindowEventOutcome out = impl->window_events(view->label, WindowEvent::CloseRequested);
                       if (out.action == WindowAction::Hide) gtk_widget_hide(win);
                       if (out.action == WindowAction::RequestQuit && impl->quit_request) impl->quit_request();
                       return out.prevent_close ? TRUE : FALSE;
                     }),
                     v.get());
    for (const char* signal : {"focus-in-event", "focus-out-event"}) {
      const bool in = signal[6] == 'i';
      g_signal_connect(v->window, signal,
                       in ? G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* view = static_cast<Impl::View*>(data);
                         if (view->impl->window_events) view->impl->window_events(view->label, WindowEvent::FocusGained);
                         return FALSE;
                       })
                          : G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                              auto* view = static_cast<Impl::View*>(data);
                              if (view->impl->window_events) view->impl->window_events(view->label, WindowEvent::FocusLost);
                              return FALSE;
                            }),
                       v.get());
    }
    webkit_web_view_load_uri(v->web, (impl->origin() + "/index.html").c_str());
    gtk_widget_show(GTK_WIDGET(v->web));
    if (w.visible) gtk_widget_show(v->window);
    impl->views.push_back(std::move(v));
  }
  if (icon) g_object_unref(icon);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

std::optional<std::string> Shell::emit_event(std::string_view name, std::string_view payload_json) {
  std::weak_ptr<bool> live = impl_->alive;
  Impl* impl = impl_.get();
  on_main_loop([live, impl, n = std::string(name), p = std::string(payload_json)] {
    if (!live.expired()) impl->deliver(n, p);
  });
  return std::nullopt;
}

bool Shell::has_main_window() { return impl_->view("main") != nullptr; }

std::optional<std::string> Shell::main_window_request(std::string_view request) {
  auto* v = impl_->view("main");
  if (!v) return std::string("no main window");
  if (request == "show") gtk_widget_show(v->window);
  else if (request == "unminimize") gtk_window_deiconify(GTK_WINDOW(v->window));
  else if (request == "set_focus") gtk_window_present(GTK_WINDOW(v->window));
  else return "unknown request " + std::string(request);
  return std::nullopt;
}

void Shell::post_window_request(std::string_view label, WindowRequest request) {
  std::weak_ptr<bool> live = impl_->alive;
  Impl* impl = impl_.get();
  on_main_loop([live, impl, l = std::string(label), request] {
    if (live.expired()) return;
    Impl::View* v = impl->view(l);
    if (!v) return;
    switch (request) {
      case WindowRequest::Show:
        gtk_widget_show(v->window);
        break;
      case WindowRequest::Unminimize:
        gtk_window_deiconify(GTK_WINDOW(v->window));
        break;
      case WindowRequest::Focus:
        gtk_window_present(GTK_WINDOW(v->window));
        break;
    }
  });
}

void Shell::post_app_event(std::string_view name, std::string_view payload_json) {
  std::weak_ptr<bool> live = impl_->alive;
  Impl* impl = impl_.get();
  on_main_loop([live, impl, n = std::string(name), p = std::string(payload_json)] {
    if (live.expired()) return;
    if (auto it = impl->app_handlers.find(n); it != impl->app_handlers.end()) {
      for (auto& fn : it->second) fn("", p);
    }
  });
}

void Shell::on_app_event(std::string name, std::function<void(std::string_view, const std::string&)> fn) {
  impl_->app_handlers[std::move(name)].push_back(std::move(fn));
}

void Shell::set_window_events(std::function<WindowEventOutcome(std::string_view, WindowEvent)> handler,
                              std::function<void()> on_quit_request) {
  impl_->window_events = std::move(handler);
  impl_->quit_request = std::move(on_quit_request);
}

void Shell::show_window(std::string_view label) {
  if (auto* v = impl_->view(label)) {
    gtk_window_deiconify(GTK_WINDOW(v->window));
    gtk_widget_show(v->window);
    gtk_window_present(GTK_WINDOW(v->window));
  }
}

void Shell::hide_window(std::string_view label) {
  if (auto* v = impl_->view(label)) gtk_widget_hide(v->window);
}

bool Shell::show_quit_dialog(std::function<void(std::string_view)> answer) {
  auto* main = impl_->view("main");
  GtkWidget* dialog = gtk_message_dialog_new(main ? GTK_WINDOW(main->window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", std::string(QuitDialogText::title).c_str());
  if (!dialog) return false;
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(QuitDialogText::title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(QuitDialogText::message).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(QuitDialogText::cancel).c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(QuitDialogText::confirm).c_str(), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  auto* boxed = new std::function<void(std::string_view)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(std::string_view)>*>(data);
        const std::string_view pressed = response == GTK_RESPONSE_ACCEPT   ? QuitDialogText::confirm
                                         : response == GTK_RESPONSE_CANCEL ? QuitDialogText::cancel
                                                                           : std::string_view();
        auto f = *fn;
        gtk_widget_destroy(GTK_WIDGET(d));
        f(pressed);
      }),
      boxed, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(std::string_view)>*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
  return true;
}

int Shell::run() {
  g_main_loop_run(impl_->loop);
  return impl_->exit_status;
}

void Shell::quit(int status) {
  impl_->exit_status = status;
  g_main_loop_quit(impl_->loop);
}

std::optional<Shell::WindowFacts> Shell::window_facts(std::string_view label) {
  auto* v = impl_->view(label);
  if (!v) return std::nullopt;
  WindowFacts f;
  f.title = gtk_window_get_title(GTK_WINDOW(v->window));
  gtk_window_get_size(GTK_WINDOW(v->window), &f.width, &f.height);
  f.visible = gtk_widget_get_visible(v->window);
  f.resizable = gtk_window_get_resizable(GTK_WINDOW(v->window));
  // GTK 3 has no getter for keep-above, and without a window manager the
  // window state never shows it: report what the shell asked for.
  f.keep_above = v->keep_above;
  return f;
}

void Shell::evaluate(std::string_view label, const std::string& script, std::function<void(bool, std::string)> done) {
  auto* v = impl_->view(label);
  if (!v) {
    done(false, "no window " + std::string(label));
    return;
  }
  auto* boxed = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      v->web, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> fn(static_cast<std::function<void(bool, std::string)>*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!value) {
          std::string text = err ? err->message : "evaluate failed";
          if (err) g_error_free(err);
          (*fn)(false, text);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*fn)(true, out);
      },
      boxed);
}

void Shell::when_loaded(std::string_view label, std::function<void()> fn) {
  auto* v = impl_->view(label);
  if (!v) return;
  if (v->loaded) fn();
  else v->on_loaded.push_back(std::move(fn));
}

}  // namespace qv::desktop
