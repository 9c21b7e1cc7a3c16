// Another program's copy with several targets at once, which xclip cannot
// make: owns X11's CLIPBOARD offering each TARGET=FILE pair's bytes, prints
// "owned" once it does and keeps serving until it loses the selection or is
// ended.
//   qv-clip-owner x-kde-passwordManagerHint=hint.txt UTF8_STRING=text.txt
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>> g_offer;

void get(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer) {
  if (info >= g_offer.size()) return;
  const std::string& data = g_offer[info].second;
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8, reinterpret_cast<const guchar*>(data.data()),
                         static_cast<gint>(data.size()));
}

void lost(GtkClipboard*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "qv-clip-owner: no display\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "qv-clip-owner: want TARGET=FILE, not %s\n", arg.c_str());
      return 2;
    }
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    g_offer.emplace_back(arg.substr(0, eq), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < g_offer.size(); ++i) {
    entries.push_back({const_cast<gchar*>(g_offer[i].first.c_str()), 0, static_cast<guint>(i)});
  }
  GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clip, entries.data(), static_cast<guint>(entries.size()), get, lost, nullptr)) {
    std::fprintf(stderr, "qv-clip-owner: could not own the clipboard\n");
    return 1;
  }
  std::printf("owned\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
