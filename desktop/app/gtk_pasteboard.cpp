/*
 * Connects the clipboard desk to GTK: clipboard reads and writes, a folder chooser and
 * notifications. GTK work is handed to the main loop by invoke_on_main; targets and read wait on
 * another thread for a bounded time, and the folder chooser waits until it is answered. Writing
 * makes this process the clipboard's owner, and the bytes are handed over later, when some program
 * asks for them. Until attach has run on the main loop there is no clipboard, so writes fail and
 * reads find nothing.
 */
#include "desktop/app/gtk_pasteboard.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/obs/log.h"
#include "desktop/app/automation_answers.h"
#include "desktop/app/window_events.h"
#include "desktop/clipboard/pasteboard_targets.h"

namespace qv::desktop {
namespace {

namespace dc = qv::desktop::clipboard;
constexpr std::string_view kGtkClipLog = "quorvane_desktop::clipboard::gtk";

// True on the thread that is running the default main loop, the one that must not wait for that
// loop's answers.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Runs `work` on the main loop: at once when called there.
void invoke_on_main(std::function<void()> work) {
  // From another thread the work is queued and this returns before it has run. The function lives
  // on the heap, and the destroy callback frees it whether it ran at once or from the queue.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Keeps a queued call from running again.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One answer from the main loop, waited for a bounded time.
template <class T>
struct Pending {
  // Held through shared_ptr by both the waiter and the main loop's callback, so an answer arriving
  // after the wait gave up still has a live object to write to.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  T value{};

  void set(T v) {
    std::lock_guard l(m);
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
  std::optional<T> wait(std::uint64_t ms) {
    std::unique_lock l(m);
    // The predicate covers both a wake-up without an answer and an answer set before the wait
    // began. Running out of time gives nullopt.
    if (!cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return done; })) return std::nullopt;
    // Moves the value out, so a Pending is good for one wait.
    return std::move(value);
  }
};

// Reads may come from any thread but the main one, where they return nullopt at once. The write
// methods, clear() and owned() call GTK directly and belong on the main thread.
class GtkPasteboard final : public dc::Pasteboard, public std::enable_shared_from_this<GtkPasteboard> {
 public:
  explicit GtkPasteboard(std::uint64_t read_bound_ms) : bound_ms_(read_bound_ms) {}

  // Connects to the clipboard's owner changes once the main loop runs.
  void attach() {
    // Needs an existing shared_ptr to this object, so it cannot be done in the constructor. The
    // weak reference lets queued work find the object gone and do nothing.
    std::weak_ptr<GtkPasteboard> weak = weak_from_this();
    invoke_on_main([weak] {
      auto self = weak.lock();
      if (!self) return;
      // An empty object that serves as our identity as owner: comparing the clipboard's owner with
      // it tells our content from others', and the current offer hangs on it as data.
      self->owner_ = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
      self->clip_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      g_signal_connect(self->clip_, "owner-change", G_CALLBACK(+[](GtkClipboard* c, GdkEvent*, gpointer data) {
                         auto* me = static_cast<GtkPasteboard*>(data);
                         // Our own writes were counted when they were made.
                         if (gtk_clipboard_get_owner(c) != me->owner_) me->count_.fetch_add(1);
                       }),
                       self.get());
      self->keep_alive_ = self;  // the signal holds a raw pointer for the whole process
    });
  }

  std::int64_t change_count() override { return count_.load(); }

  std::optional<std::vector<std::string>> targets() override {
    // Waiting here would stop the loop that has to deliver the answer.
    if (on_main_thread()) return std::nullopt;
    auto p = std::make_shared<Pending<std::vector<std::string>>>();
    auto self = shared_from_this();
    invoke_on_main([self, p] {
      // No clipboard yet answers with an empty list, which is not the nullopt of a timeout.
      if (self->clip_ == nullptr) return p->set({});
      gtk_clipboard_request_targets(
          self->clip_,
          +[](GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
            // The callback is a plain function pointer and cannot capture, so it receives a
            // heap-allocated shared_ptr and deletes it once the answer is set.
            auto* holder = static_cast<std::shared_ptr<Pending<std::vector<std::string>>>*>(data);
            std::vector<std::string> names;
            // A failed request passes null atoms and ends as an empty list.
            for (gint i = 0; atoms != nullptr && i < n; ++i) {
              gchar* name = gdk_atom_name(atoms[i]);
              names.emplace_back(name);
              g_free(name);
            }
            (*holder)->set(std::move(names));
            delete holder;
          },
          new std::shared_ptr<Pending<std::vector<std::string>>>(p));
    });
    return p->wait(bound_ms_);
  }

  std::optional<std::string> read(std::string_view target) override {
    if (on_main_thread()) return std::nullopt;
    // Two layers again: the outer optional is empty on a timeout, the inner one when the owner has
    // no data for this target.
    auto p = std::make_shared<Pending<std::optional<std::string>>>();
    auto self = shared_from_this();
    invoke_on_main([self, p, t = std::string(target)] {
      if (self->clip_ == nullptr) return p->set(std::nullopt);
      gtk_clipboard_request_contents(
          self->clip_, gdk_atom_intern(t.c_str(), FALSE),
          +[](GtkClipboard*, GtkSelectionData* sel, gpointer data) {
            auto* holder = static_cast<std::shared_ptr<Pending<std::optional<std::string>>>*>(data);
            // A negative length means the request failed; zero is a real, empty content and
            // returns an empty string.
            const gint len = sel != nullptr ? gtk_selection_data_get_length(sel) : -1;
            if (len < 0) {
              (*holder)->set(std::nullopt);
            } else {
              const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(sel));
              (*holder)->set(std::string(bytes, static_cast<std::size_t>(len)));
            }
            delete holder;
          },
          new std::shared_ptr<Pending<std::optional<std::string>>>(p));
    });
    auto got = p->wait(bound_ms_);
    if (!got) return std::nullopt;
    // The caller sees one nullopt for a timeout and for missing data alike.
    return std::move(*got);
  }

  bool write_text(std::string_view text) override {
    Offer o;
    // The same text is offered under each text target, so a program can ask by whichever name it
    // knows.
    for (const auto t : dc::kTextTargets) o.emplace_back(std::string(t), std::string(text));
    return own(std::move(o), /*text=*/true);
  }
  bool write_files(const std::vector<std::filesystem::path>& paths) override {
    return own(dc::files_offer(paths), false);
  }
  bool write_lazy_offer(const std::vector<std::filesystem::path>& mount_paths,
                        std::function<void()> on_file_request) override {
    return own(dc::lazy_offer(mount_paths), false, std::move(on_file_request));
  }
  void clear() override {
    // The ownership test keeps this from wiping what another program has copied since.
    if (clip_ != nullptr && owned()) gtk_clipboard_clear(clip_);
  }
  bool owned() override { return clip_ != nullptr && gtk_clipboard_get_owner(clip_) == owner_; }
  Status run_on_main(std::function<void()> work) override {
    // Off the main thread the returned success means that the work was queued, not that it is
    // done.
    invoke_on_main(std::move(work));
    return {};
  }

 private:
  using Offer = dc::PasteboardOffer;

  // Main thread: becomes the owner offering `offer`; counted as a change now.
  bool own(Offer offer, bool text, std::function<void()> on_file_request = {}) {
    if (clip_ == nullptr) return false;
    std::vector<GtkTargetEntry> entries;
    for (std::size_t i = 0; i < offer.size(); ++i) {
      // The third field is the entry's index in the offer; GTK passes it back as `info` when a
      // program asks for that target.
      entries.push_back({const_cast<gchar*>(offer[i].first.c_str()), 0, static_cast<guint>(i)});
    }
    auto* held = new Held{std::move(offer), text, std::move(on_file_request)};
    // The entries' names point into `held`, which outlives the call.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].target = const_cast<gchar*>(held->offer[i].first.c_str());
    // The signal handler skips our own changes, so they are counted here, also when GTK then
    // refuses the offer.
    count_.fetch_add(1);
    const gboolean ok = gtk_clipboard_set_with_owner(
        clip_, entries.data(), static_cast<guint>(entries.size()),
        +[](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer owner) {
          auto* h = static_cast<Held*>(g_object_get_data(G_OBJECT(owner), "qv-offer"));
          // No offer is attached once ownership has been lost, and the request is then left
          // without data.
          if (h == nullptr || info >= h->offer.size()) return;
          const std::string& data = h->offer[info].second;
          // Runs on the main loop before the data is handed over, at the moment a program asks for
          // a file target.
          if (h->on_file_request && dc::is_file_target(h->offer[info].first)) h->on_file_request();
          // Text goes through GTK's converter, which encodes it for the requested target; other
          // data is passed on as raw 8-bit units.
          if (h->text) {
            gtk_selection_data_set_text(sel, data.data(), static_cast<gint>(data.size()));
          } else {
            gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                   reinterpret_cast<const guchar*>(data.data()), static_cast<gint>(data.size()));
          }
        },
        +[](GtkClipboard*, gpointer owner) { g_object_set_data(G_OBJECT(owner), "qv-offer", nullptr); }, owner_);
    if (!ok) {
      // Not yet attached to the owner object, so it has to be freed by hand here.
      delete held;
      return false;
    }
    // Attached after the set call because the clear callback empties this same key. Replacing the
    // value also deletes the previous offer, so at most one is held.
    g_object_set_data_full(owner_, "qv-offer", held, +[](gpointer h) { delete static_cast<Held*>(h); });
    // A null list means that all the offered forms may be stored by a clipboard manager.
    gtk_clipboard_set_can_store(clip_, nullptr, 0);
    return true;
  }

  // The offer being served. It belongs to the owner object under "qv-offer" and is deleted when
  // that entry is replaced or cleared.
  struct Held {
    Offer offer;
    bool text = false;
    std::function<void()> on_file_request;
  };

  std::uint64_t bound_ms_;
  std::atomic<std::int64_t> count_{0};
  // Null until attach() has run on the main loop; the methods that use it test for that.
  GtkClipboard* clip_ = nullptr;
  GObject* owner_ = nullptr;
  // Set by attach() to this object itself, so after that its count does not reach zero and it is
  // not destroyed.
  std::shared_ptr<GtkPasteboard> keep_alive_;
};

// Call it from a thread other than the main loop's: the wait at the end has no time limit and ends
// when that loop delivers the dialog's response.
dc::PickedFolder pick_folder_blocking(bool automation) {
  if (auto answer = automation_answers_now(automation).open) {
    // A null answer and an empty list both count as a cancel. From a longer list the first path is
    // taken.
    if (!*answer || (*answer)->empty()) return {};
    return {std::filesystem::path((*answer)->front()), ""};
  }
  auto done = std::make_shared<std::promise<dc::PickedFolder>>();
  auto result = done->get_future();
  invoke_on_main([done] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Choose a folder", nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<dc::PickedFolder>>*>(data);
          dc::PickedFolder out;
          if (response == GTK_RESPONSE_ACCEPT) {
            // Null when the chosen place has no local path; its URI is then reported in
            // `not_a_path`. Any other response leaves both fields unset, which means cancelled.
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              out.path = std::filesystem::path(name);
              g_free(name);
            } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(d))) {
              out.not_a_path = uri;
              g_free(uri);
            }
          }
          (*p)->set_value(std::move(out));
          // Drops the reference made when the chooser was created; when its handler goes away, the
          // function given below deletes the promise holder.
          g_object_unref(d);
        }),
        new std::shared_ptr<std::promise<dc::PickedFolder>>(done),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<dc::PickedFolder>>*>(data); },
        G_CONNECT_DEFAULT);
    // Returns at once; the response comes later through the signal.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return result.get();
}

void show_notification(std::string_view title, std::string_view body) {
  // Initialized on the first call and the result kept, so after a failure notifications stay off
  // for the rest of the process.
  static const bool ready = notify_init("quorvane") != 0;
  if (!ready) return;
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* err = nullptr;
  // A failure is logged at debug level and goes no further, so a missing notification does not
  // disturb the caller.
  if (!notify_notification_show(n, &err)) {
    qv::log::debug(kGtkClipLog, fmt::format("notification not shown: {}", err != nullptr ? err->message : "unknown"));
    g_clear_error(&err);
  }
  g_object_unref(n);
}

}  // namespace

std::shared_ptr<clipboard::Pasteboard> make_gtk_pasteboard(std::uint64_t read_bound_ms) {
  auto board = std::make_shared<GtkPasteboard>(read_bound_ms);
  // A separate step after make_shared, since attach() needs the object to be owned already. From
  // another thread the connection is made when the main loop gets to it.
  board->attach();
  return board;
}

std::shared_ptr<clipboard::ClipboardDesk> make_gtk_clipboard_desk(bool automation) {
  const clipboard::ClipboardTimings timings{};
  // The pasteboard's read limit comes from the same timings the desk is given below, so the two
  // agree. The function reads the focus values at the time it is called.
  auto desk = std::make_shared<clipboard::ClipboardDesk>(make_gtk_pasteboard(timings.main_loop_read_ms), [] {
    return clipboard::FocusRecord{window_focused.load(), last_focus_change_ms.load()};
  });
  desk->timings = timings;
  desk->pick_folder = [automation] { return pick_folder_blocking(automation); };
  desk->notify = [](std::string_view title, std::string_view body) { show_notification(title, body); };
  return desk;
}

}  // namespace qv::desktop
