/*
 * Builds one GTK window with one WebKit view for each window of the context and connects the page,
 * the program's commands and the main loop. Messages from a page arrive through the script handler
 * and go to the Impl, while events and window requests raised elsewhere are queued onto the main
 * loop and carried out there. The signal handlers hold raw pointers to the Impl and its views, so
 * both have to outlive the widgets. Queued work holds a weak pointer to the Impl's alive flag and
 * is dropped once that has expired. Creation comes first, then handlers may be set, then run()
 * blocks until quit() or an unhandled close of the main window ends the loop.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/obs/log.h"
#include "desktop/app/automation_answers.h"
#include "desktop/app/shell.h"
#include "desktop/app/shell_gtk_internal.h"
#include "desktop/app/quit_guard.h"

namespace qv::desktop {

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The windows are destroyed in the body, while the Impl and its views still exist, because
// destroying a widget can emit signals whose handlers take those pointers as data. The web context
// and the loop are released only after the widgets that use them.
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
  // Only the addresses of the context and the commands are kept, so the caller must keep both
  // alive for as long as the shell exists.
  impl->context = &context;
  impl->options = std::move(options);
  impl->commands = &commands;
  impl->loop = g_main_loop_new(nullptr, FALSE);
  // The windows' class (and application id) is the desktop entry's name
  // (com.quorvane.app.desktop, StartupWMClass), so a dock matches the two.
  g_set_prgname(context.identifier.c_str());
  // The names are set before the first gtk_window_new, because a GTK window takes its class when
  // it is created.
  gdk_set_program_class(context.identifier.c_str());

  // The path is read from impl->options, since the parameter's strings were moved away above. A
  // data_dir of /tmp/x gives /tmp/x/webview/data and /tmp/x/webview/cache.
  const std::string base = impl->options.data_dir + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                                                   "base-cache-directory", (base + "/cache").c_str(),
                                                                   nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data);
  // Moving the options copies a bool and leaves the source unchanged, so this flag can still be
  // read from the parameter.
  if (options.automation) {
    // Only a program started with --automation lets a WebDriver session in; the
    // session drives the main window's own web view.
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    // WebKit asks the session for a view through create-web-view. The inner handler opens no new
    // one but looks up the existing main view at that moment, and returns null if the context has
    // no window labelled main. The Impl pointer is handed on as the data of both handlers.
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
  // The web context holds its own reference to the data manager, so the one from its creation is
  // given up here.
  g_object_unref(data);
  // The scheme and its security properties are set before any view loads a page, as the views
  // created below fetch their index.html through this handler.
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kAppScheme).c_str(), shell_gtk::serve_app_scheme,
                                         impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  // As a secure scheme its pages do not count as insecure content, and as a CORS-enabled one it
  // can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  GdkPixbuf* icon = nullptr;
  if (context.default_icon) {
    // The pixbuf uses the context's bytes in place and frees nothing, which is why both destroy
    // arguments are null: the icon data must stay put while a window uses it. The layout is 8-bit
    // RGBA, so a row takes four bytes per pixel; a side of 32 would give a row stride of 128.
    icon = gdk_pixbuf_new_from_data(context.default_icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide,
                                    kIconSide * 4, nullptr, nullptr);
  }
  for (const auto& w : context.windows) {
    // The view lives on the heap, so the pointer given to the signal handlers stays valid when the
    // unique_ptr is moved into the vector and when the vector grows.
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
    std::string script(shell_gtk::bridge_script());
    // The placeholder is 12 characters long, and the count must change with its name. Dumping the
    // label as JSON adds the quotes and escapes, so main goes in as a complete string literal. If
    // the bridge script lacked the placeholder, find would return npos and replace would throw.
    script.replace(script.find("__QV_LABEL__"), 12, nlohmann::json(w.label).dump());
    // A program started against another account server (tests, self-hosting)
    // hands the page that endpoint in place of its built-in one.
    const char* server = std::getenv("QV_SERVER_URL");
    script.replace(script.find("__QV_SERVER__"), 13, nlohmann::json(server ? server : "").dump());
    // Injection at document start puts the bridge in place before the page's own scripts run, and
    // only in the top frame, so embedded frames do not get it.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, user_script);
    webkit_user_script_unref(user_script);
    // This name makes the handler reachable in the page as window.webkit.messageHandlers.qv, and
    // it must match the detail after the double colon in the signal name below.
    webkit_user_content_manager_register_script_message_handler(ucm, "qv");
    g_signal_connect(ucm, "script-message-received::qv",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
                       auto* view = static_cast<Impl::View*>(data);
                       JSCValue* value = webkit_javascript_result_get_js_value(r);
                       // The bridge speaks in strings only; a value of another type is dropped
                       // without an answer.
                       if (!jsc_value_is_string(value)) return;
                       char* text = jsc_value_to_string(value);
                       view->impl->handle_message(*view, text);
                       g_free(text);
                     }),
                     v.get());
    // The context, the content manager and the automation flag are given at construction because
    // WebKit does not let them be changed later. Only the main view is marked as controlled by
    // automation, which matches the view that the create-web-view handler returns.
    v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                          "user-content-manager", ucm, "is-controlled-by-automation",
                                          options.automation && w.label == "main", nullptr));
    g_object_unref(ucm);
    g_signal_connect(v->web, "decide-policy", G_CALLBACK(shell_gtk::refuse_foreign_navigation), impl.get());
    g_signal_connect(v->web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                       auto* view = static_cast<Impl::View*>(data);
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       view->loaded = true;
                       log::info(shell_gtk::kShellLogTarget, "page loaded", {{"window", view->label}});
                       // The flag is set and the list emptied before the callbacks run. A callback
                       // that calls when_loaded again is therefore run at once instead of growing
                       // the list being walked, and a later reload does not run the old callbacks
                       // a second time.
                       auto fns = std::move(view->on_loaded);
                       for (auto& fn : fns) fn();
                     }),
                     v.get());
    if (w.label == "main") {
      // The web view fetches a drag's data when it first moves over it and
      // hands its page a drop whose URI list is empty: the files are read
      // here, at the window's drag destination, and given to the page as
      // files to open once they are dropped.
      g_signal_connect(v->web, "drag-data-received",
                       G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                      gpointer self) {
                         gchar** uris = gtk_selection_data_get_uris(data);
                         // Each delivery of drag data replaces the earlier list, so the files of a
                         // drag that left without a drop do not add up with those of the next one.
                         static_cast<Impl::View*>(self)->dragged_files = shell_gtk::dropped_file_paths(uris);
                         g_strfreev(uris);
                       }),
                       v.get());
      g_signal_connect(v->web, "drag-drop", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint,
                                                           gpointer self) -> gboolean {
                         auto* view = static_cast<Impl::View*>(self);
                         // Taking the list out leaves it empty, so a following drop that brings no
                         // files cannot send these again.
                         auto files = std::exchange(view->dragged_files, {});
                         if (!files.empty()) view->impl->take_dropped_files(std::move(files));
                         return FALSE;  // the web view ends the drag as it always does
                       }),
                       v.get());
    }
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
    // Returning TRUE stops GTK from destroying the window. With no handler set, closing the main
    // window ends the loop with status 0 but leaves the window for the destructor, and closing
    // another one merely hides it. With a handler, its outcome decides: Hide and RequestQuit are
    // acted on first, then prevent_close becomes the return value.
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
    // A view asking to close (a WebDriver session's "close window") is the
    // window's own close button, with the same guard.
    g_signal_connect(v->web, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       gtk_window_close(GTK_WINDOW(static_cast<Impl::View*>(data)->window));
                     }),
                     v.get());
    for (const char* signal : {"focus-in-event", "focus-out-event"}) {
      // The character at index 6 tells the two names apart: it is i in focus-in-event and o in
      // focus-out-event.
      const bool in = signal[6] == 'i';
      g_signal_connect(v->window, signal,
                       in ? G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* view = static_cast<Impl::View*>(data);
                         // The handler is looked up when the event happens, so it may be set after
                         // the windows exist. FALSE lets GTK go on with its own focus handling.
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
    // The view is shown even in a window that starts hidden. Showing that window later shows only
    // the toplevel, which would be blank if its child were still hidden.
    gtk_widget_show(GTK_WIDGET(v->web));
    if (w.visible) gtk_widget_show(v->window);
    impl->views.push_back(std::move(v));
  }
  // Each window took its own reference to the icon.
  if (icon) g_object_unref(icon);
  // The constructor is private, so make_unique cannot reach it. Moving the unique_ptr leaves the
  // Impl at its address, which the signal handlers already hold.
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

std::optional<std::string> Shell::emit_event(std::string_view name, std::string_view payload_json) {
  // The closure may run after the shell has gone, so it carries copies of the text and tests the
  // weak pointer before it uses the raw one. The shell must still exist during the call itself,
  // because impl_ is read on the calling thread.
  std::weak_ptr<bool> live = impl_->alive;
  Impl* impl = impl_.get();
  shell_gtk::on_main_loop([live, impl, n = std::string(name), p = std::string(payload_json)] {
    if (!live.expired()) impl->deliver(n, p);
  });
  return std::nullopt;
}

bool Shell::has_main_window() { return impl_->view("main") != nullptr; }

// Acts on the widgets directly, so it belongs on the main thread, unlike post_window_request. No
// value means success; otherwise the text says what went wrong.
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
  shell_gtk::on_main_loop([live, impl, l = std::string(label), request] {
    if (live.expired()) return;
    Impl::View* v = impl->view(l);
    // The label is resolved when the request runs, and one that names no window is ignored.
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
  shell_gtk::on_main_loop([live, impl, n = std::string(name), p = std::string(payload_json)] {
    if (live.expired()) return;
    // A name without handlers is ignored; otherwise they run in the order on_app_event added them.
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

void Shell::open_files(std::vector<std::string> paths) { impl_->take_dropped_files(std::move(paths)); }

void Shell::Impl::take_dropped_files(std::vector<std::string> paths) {
  if (paths.empty()) return;
  // Paths are appended, not replaced: two files opened and then a third before the page has loaded
  // leave three waiting. The script only tells a loaded page to fetch them, so the paths are not
  // put into the script text.
  pending_files.insert(pending_files.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  // A page not loaded yet takes them when its drop handler arrives.
  if (auto* v = view("main"); v && v->loaded) run_script(*v, "window.__QV_TAKE_FILES__();");
}

void Shell::show_window(std::string_view label) {
  // An unknown label does nothing. The window is restored and shown before it is presented, so
  // that it can take the focus.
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
  // In automation mode a prepared answer takes the place of the dialog, and without one the real
  // dialog is shown.
  if (auto pressed = automation_answers_now(impl_->options.automation).quit) {
    // Answered after this returns, as a pressed button would be.
    auto* boxed = new std::pair<std::function<void(std::string_view)>, std::string>(std::move(answer), *pressed);
    // The box is freed by the source's destroy notice and not in the callback, so it is released
    // even if the source is removed before it has run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
          auto* b = static_cast<std::pair<std::function<void(std::string_view)>, std::string>*>(data);
          b->first(b->second);
          return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer data) { delete static_cast<std::pair<std::function<void(std::string_view)>, std::string>*>(data); });
    return true;
  }
  auto* main = impl_->view("main");
  // The text goes through a %s format so that a percent sign in it is not read as a conversion.
  // Without a main window the dialog simply has no parent; with one, it is destroyed along with
  // it.
  GtkWidget* dialog = gtk_message_dialog_new(main ? GTK_WINDOW(main->window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", std::string(QuitDialogText::title).c_str());
  if (!dialog) return false;
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(QuitDialogText::title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(QuitDialogText::message).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(QuitDialogText::cancel).c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(QuitDialogText::confirm).c_str(), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  auto* boxed = new std::function<void(std::string_view)>(std::move(answer));
  // The boxed answer belongs to the signal connection, whose destroy notice deletes it when the
  // connection's closure is finalized.
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(std::string_view)>*>(data);
        // Closing the dialog by other means than its two buttons gives a different response code,
        // which becomes the empty view.
        const std::string_view pressed = response == GTK_RESPONSE_ACCEPT   ? QuitDialogText::confirm
                                         : response == GTK_RESPONSE_CANCEL ? QuitDialogText::cancel
                                                                           : std::string_view();
        // The function is copied out of the box, which is tied to the dialog's connection, and the
        // dialog is destroyed first. The answer therefore runs with the dialog already gone and
        // may end the program.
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
  // The status was left by quit() or by the unhandled close of the main window, whichever wrote it
  // last.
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
  // The title getter returns null for a window without a title, which a std::string cannot take;
  // create() sets one on each window.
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
  // For an unknown label done is called before this returns; otherwise it is called later from the
  // main loop.
  auto* v = impl_->view(label);
  if (!v) {
    done(false, "no window " + std::string(label));
    return;
  }
  auto* boxed = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      v->web, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        // Takes the boxed callback back from the C interface, so it is freed on the error path and
        // on the success path alike.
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
        // A script whose value has no JSON form, such as undefined, yields a null pointer here and
        // is reported as null, still with ok set to true.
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
  // On a page already loaded the callback runs inside this call; otherwise it waits for the
  // load-changed handler. For an unknown label it is dropped and never runs.
  if (v->loaded) fn();
  else v->on_loaded.push_back(std::move(fn));
}

}  // namespace qv::desktop
