/*
 * Shows an indicator with a GTK menu in the desktop's tray and swaps its icon and menu as paste
 * updates arrive. Drawing and PNG encoding need no GTK, so a posted update is painted on a worker
 * thread and then handed to the GLib main loop, where the icon file is written and shown and the
 * menu replaced; `apply` runs the same two steps directly on its caller's thread. One mutex guards
 * the job queue, the stop flag and the worker's start. Teardown joins the worker before the state
 * it reads goes away.
 */
#include "desktop/app/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/obs/log.h"

namespace qv::desktop {
namespace {

// Whether something on the session bus shows StatusNotifierItems.
std::string watcher_missing() {
  // An empty result means the watcher's name has an owner; anything else is the reason, which
  // `build` returns as its error. The name query waits at most 2000 ms for a reply.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string why = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return why;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    std::string why = err ? err->message : "the bus did not answer";
    if (err) g_error_free(err);
    return why;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned ? "" : "no StatusNotifierWatcher on the session bus";
}

// The process id keeps two running programs from sharing icon files. An empty XDG_RUNTIME_DIR
// counts as unset. With /run/user/1000 and process 4242 the folder is
// /run/user/1000/quorvane-4242.
std::string icon_folder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string base = run && *run ? run : "/tmp";
  return base + "/quorvane-" + std::to_string(::getpid());
}

}  // namespace

// Menu items keep raw pointers into `actions`, so an Impl has to stay at one address while its
// menus live. It is held by unique_ptr, and handing that pointer on does not move the object.
struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayActions actions;
  RgbaIcon icon{};
  std::string folder;
  std::string icon_path;
  int icon_serial = 0;
  bool progress = false;
  // The painter: jobs in order, run one at a time off the main thread.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TrayPasteUpdate> jobs;
  bool stopping = false;
  std::thread painter;
  // Hops waiting on the main loop hold weak references to this. It expires together with the Impl,
  // which tells a late hop that its tray is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  Result<std::string> write_icon(const std::vector<std::uint8_t>& rgba, int side) {
    auto png = encode_png_rgba(rgba, side, side);
    if (!png) return std::unexpected(png.error());
    return write_png(*png);
  }

  // Returns the bare name, such as "icon-1", without folder or extension: the indicator looks
  // icons up by name in the theme path set in `build`. The serial goes up before the write, so a
  // failed attempt uses up its number too.
  Result<std::string> write_png(const std::vector<std::uint8_t>& bytes) {
    const std::vector<std::uint8_t>* png = &bytes;
    const std::string name = "icon-" + std::to_string(++icon_serial);
    const std::string path = folder + "/" + name + ".png";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!out) return fail(ErrorKind::Io, "write " + path);
    return name;
  }

  void show_icon(const std::string& name) {
    // The indicator is switched to the new icon before the old file is removed, so it is not left
    // naming a file that was just deleted.
    const std::string old = icon_path;
    icon_path = folder + "/" + name + ".png";
    app_indicator_set_icon_full(indicator, name.c_str(), "quorvane");
    if (!old.empty() && old != icon_path) ::unlink(old.c_str());
  }

  // The widget owns its copy of the id, which `menu_rows` and `activate` read back. `action` is
  // not copied: it must outlive the item, and it is looked at on each click, where an empty
  // function does nothing. Null gives an item without a handler, as the paste rows have.
  GtkWidget* item(const char* id, const std::string& text, bool enabled, std::function<void()>* action) {
    GtkWidget* it = gtk_menu_item_new_with_label(text.c_str());
    g_object_set_data_full(G_OBJECT(it), "qv-id", g_strdup(id), g_free);
    gtk_widget_set_sensitive(it, enabled);
    if (action) {
      g_signal_connect(it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                         auto* f = static_cast<std::function<void()>*>(fn);
                         if (*f) (*f)();
                       }),
                       action);
    }
    return it;
  }

  GtkWidget* base_menu() {
    GtkWidget* m = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(m), item("quick-send", "Quick send", true, &actions.quick_send));
    gtk_menu_shell_append(GTK_MENU_SHELL(m), item("show", "Show window", true, &actions.show_window));
    gtk_menu_shell_append(GTK_MENU_SHELL(m), item("quit", "Quit", true, &actions.quit));
    return m;
  }

  // GTK 3 widgets start hidden, hence the show before the menu is handed over. Menus are replaced
  // whole rather than edited, and `menu` tracks the current one.
  void set_menu(GtkWidget* m) {
    gtk_widget_show_all(m);
    app_indicator_set_menu(indicator, GTK_MENU(m));
    menu = m;
  }
};

Result<std::unique_ptr<Tray>> Tray::build(const RgbaIcon& icon, TrayActions actions, bool need_watcher) {
  if (need_watcher) {
    if (std::string why = watcher_missing(); !why.empty()) return fail(ErrorKind::Internal, why);
  }
  auto impl = std::make_unique<Impl>();
  impl->actions = std::move(actions);
  impl->icon = icon;
  impl->folder = icon_folder();
  // A folder that already exists is accepted. It has to be there before the first icon is written
  // below.
  if (::mkdir(impl->folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrorKind::Io, "mkdir " + impl->folder);
  impl->indicator = app_indicator_new(std::string(kTrayId).c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(impl->indicator, impl->folder.c_str());
  app_indicator_set_title(impl->indicator, "quorvane");
  auto name = impl->write_icon(std::vector<std::uint8_t>(icon.begin(), icon.end()), kIconSide);
  if (!name) return std::unexpected(name.error());
  impl->show_icon(*name);
  impl->set_menu(impl->base_menu());
  // Activated last, so the item first appears with its icon and menu in place.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // The painter finishes the jobs still queued before it returns, so the join can take as long as
  // painting them. The hops it leaves behind find `alive` expired.
  impl_->cv.notify_all();
  if (impl_->painter.joinable()) impl_->painter.join();
  // rmdir removes only an empty folder, so the current icon has to go first.
  if (!impl_->icon_path.empty()) ::unlink(impl_->icon_path.c_str());
  ::rmdir(impl_->folder.c_str());
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

// An update with its icon already drawn and encoded: the painter's share of
// the work, done off the main thread.
struct PaintedUpdate {
  // For TrayUnchanged, `png` stays an empty success value that `show_painted` does not look at.
  TrayPasteUpdate update;
  Result<std::vector<std::uint8_t>> png = std::vector<std::uint8_t>{};
};

namespace {

PaintedUpdate paint_tray_update(TrayPasteUpdate update, const RgbaIcon& icon) {
  PaintedUpdate out{std::move(update)};
  // `update` was moved from above, so the kind has to be read from `out.update`. Nothing here
  // touches GTK, and `icon` is not written after `build`, so both threads may run this.
  if (std::holds_alternative<TrayRestore>(out.update)) out.png = encode_png_rgba(std::vector<std::uint8_t>(icon.begin(), icon.end()), kIconSide, kIconSide);
  if (const auto* p = std::get_if<TrayProgress>(&out.update)) out.png = encode_png_rgba(draw_progress_ring(p->percent), kRingSize, kRingSize);
  return out;
}

}  // namespace

void Tray::apply(const TrayPasteUpdate& update) { show_painted(paint_tray_update(update, impl_->icon)); }

void Tray::show_painted(const PaintedUpdate& painted) {
  Impl& t = *impl_;
  const TrayPasteUpdate& update = painted.update;
  if (std::holds_alternative<TrayUnchanged>(update)) return;
  if (std::holds_alternative<TrayRestore>(update)) {
    // The plain menu comes back even when the icon could not be encoded or written.
    if (painted.png)
      if (auto name = t.write_png(*painted.png)) t.show_icon(*name);
    t.set_menu(t.base_menu());
    t.progress = false;
    return;
  }
  const auto& p = std::get<TrayProgress>(update);
  auto name = painted.png ? t.write_png(*painted.png) : Result<std::string>(std::unexpected(painted.png.error()));
  // Without a ring icon the whole step is dropped: icon, menu and progress flag stay as they were.
  if (!name) {
    log::debug(kTrayLogTarget, "tray paste menu: " + name.error().text);
    return;
  }
  t.show_icon(*name);
  GtkWidget* m = t.base_menu();
  gtk_menu_shell_insert(GTK_MENU_SHELL(m), gtk_separator_menu_item_new(), 0);
  // Inserting at position 0 from the last row backwards leaves the rows in order above the
  // separator. Two rows give paste-0, paste-1, separator, then the three fixed items.
  for (std::size_t i = p.rows.size(); i-- > 0;) {
    const std::string id = "paste-" + std::to_string(i);
    gtk_menu_shell_insert(GTK_MENU_SHELL(m), t.item(id.c_str(), paste_row_text(p.rows[i]), false, nullptr), 0);
  }
  t.set_menu(m);
  t.progress = true;
}

void Tray::post(TrayPasteUpdate update) {
  Impl& t = *impl_;
  std::lock_guard lock(t.mu);
  // The thread starts with the first post. `mu` is held until the job is queued, so the new
  // painter cannot look at the queue earlier. If the thread cannot start, this update is dropped
  // and the next post tries again.
  if (!t.painter.joinable()) {
    try {
      t.painter = std::thread([this] {
        pthread_setname_np(pthread_self(), "tray-paint");
        Impl& s = *impl_;
        for (;;) {
          std::unique_lock lk(s.mu);
          s.cv.wait(lk, [&] { return s.stopping || !s.jobs.empty(); });
          // Tested on the queue, not on `stopping`, so jobs posted before the teardown are still
          // painted.
          if (s.jobs.empty()) return;
          auto job = std::move(s.jobs.front());
          s.jobs.pop_front();
          // Painting runs unlocked, so `post` does not wait for a drawing to finish.
          lk.unlock();
          // The ring is drawn and encoded here; GTK takes the result on the
          // main loop, which keeps the posts' order.
          struct Hop {
            Tray* tray;
            std::weak_ptr<bool> alive;
            PaintedUpdate painted;
          };
          auto* hop = new Hop{this, s.alive, paint_tray_update(std::move(job), s.icon)};
          g_main_context_invoke(nullptr, +[](gpointer d) -> gboolean {
            std::unique_ptr<Hop> h(static_cast<Hop*>(d));
            // The tray is used and destroyed on the main thread, so it cannot go away between this
            // check and the call.
            if (!h->alive.expired()) h->tray->show_painted(h->painted);
            return G_SOURCE_REMOVE;
          }, hop);
        }
      });
    } catch (const std::system_error& e) {
      log::warn(kTrayLogTarget, std::string("tray progress unavailable: ") + e.what());
      return;
    }
  }
  t.jobs.push_back(std::move(update));
  t.cv.notify_one();
}

std::vector<std::string> Tray::menu_rows() const {
  std::vector<std::string> out;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  for (GList* l = kids; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.emplace_back("---");
      continue;
    }
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "qv-id"));
    // A paste row reads like "paste-0|notes.txt — 50%|off".
    out.push_back(std::string(id ? id : "") + "|" + gtk_menu_item_get_label(GTK_MENU_ITEM(w)) + "|" + (gtk_widget_get_sensitive(w) ? "on" : "off"));
  }
  g_list_free(kids);
  return out;
}

std::string Tray::icon_file() const { return impl_->icon_path; }
bool Tray::showing_progress() const { return impl_->progress; }

void Tray::activate(const std::string& id) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  for (GList* l = kids; l; l = l->next) {
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "qv-id"));
    // Disabled items are passed over, as a real click would be; separators carry no id and never
    // match.
    if (item_id && id == item_id && gtk_widget_get_sensitive(GTK_WIDGET(l->data))) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
  }
  g_list_free(kids);
}

}  // namespace qv::desktop
