/*
 * Turns the raw parts of a log event into a journal entry. One function assigns all the fields of
 * an entry it is given, so that a reused one keeps nothing of its earlier event; the other runs it
 * on a new entry.
 */
#include "core/obs/journal/journal_entry.h"

#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/scrub.h"

namespace qv::obs {

void build_journal_entry_into(JournalEntry& out, std::string_view lvl, std::string_view target,
                              std::string_view message, std::string_view fields) {
  out.ts = static_cast<std::int64_t>(journal_clock().unix_ms());
  // Stores a view, not a copy: the text must outlive the entry.
  out.lvl = lvl;
  scrub_journal_text_into(out.target, target);
  scrub_journal_text_into(out.message, message);
  scrub_journal_text_into(out.fields, fields);
  out.session.reset();
  out.kind = "ev";
  out.span.reset();
  out.parent.reset();
}

JournalEntry build_journal_entry(std::string_view lvl, std::string_view target, std::string_view message,
                                 std::string_view fields) {
  JournalEntry e;
  build_journal_entry_into(e, lvl, target, message, fields);
  return e;
}

}  // namespace qv::obs
