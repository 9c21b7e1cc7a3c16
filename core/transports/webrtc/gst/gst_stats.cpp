/*
 * Walks a stats reply, a structure whose entries are structures too, and extracts one candidate
 * pair with its two ends. The pair entry names its candidates only by id, so each id is then
 * looked up in the same top-level structure. The texts are copied into strings, so the result
 * doesn't depend on the reply's lifetime.
 */
#include "core/transports/webrtc/gst/gst_stats_internal.h"

#include <string>
#include <utility>

namespace qv::transports::webrtc::gst {

namespace {

// The value of `field` of the stats entry named `id`, as text.
std::string stats_text(const GstStructure* stats, const char* id, const char* field) {
  const GValue* v = gst_structure_get_value(stats, id);
  if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) return {};
  const GstStructure* entry = gst_value_get_structure(v);
  // A string is copied as it stands; serializing is left to other types, because it could quote or
  // escape a string.
  if (const gchar* s = gst_structure_get_string(entry, field)) return s;
  const GValue* f = gst_structure_get_value(entry, field);
  if (!f) return {};
  // The serialized text is newly allocated and owned here; g_free accepts null.
  gchar* t = gst_value_serialize(f);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

}  // namespace

std::optional<SelectedPair> selected_pair_of(const GstStructure* stats) {
  std::optional<SelectedPair> out;
  // The callback gets a single pointer, so this carries both the structure for id lookups and the
  // slot to fill.
  std::pair<const GstStructure*, std::optional<SelectedPair>*> ctx{stats, &out};
  gst_structure_foreach(
      stats,
      [](GQuark, const GValue* v, gpointer data) -> gboolean {
        auto* ctx = static_cast<std::pair<const GstStructure*, std::optional<SelectedPair>*>*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
        const GstStructure* entry = gst_value_get_structure(v);
        GstWebRTCStatsType type;
        if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
            type != GST_WEBRTC_STATS_CANDIDATE_PAIR) {
          return TRUE;
        }
        const gchar* local = gst_structure_get_string(entry, "local-candidate-id");
        const gchar* remote = gst_structure_get_string(entry, "remote-candidate-id");
        // A pair lacking either id is passed over and the walk goes on.
        if (!local || !remote) return TRUE;
        auto end = [&](const char* id) {
          return PairEnd{stats_text(ctx->first, id, "candidate-type"), stats_text(ctx->first, id, "address"),
                         stats_text(ctx->first, id, "protocol")};
        };
        *ctx->second = SelectedPair{end(local), end(remote)};
        // FALSE ends the walk, so a later pair can't overwrite this one.
        return FALSE;
      },
      &ctx);
  return out;
}

}  // namespace qv::transports::webrtc::gst
