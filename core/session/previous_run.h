// The core open's previous-run check: a run that ended in a crash left a
// "panic" entry as the last line of the error journal; the next open records
// that once as "previous-run-crashed".
#pragma once

namespace qv::session {

// Reads the error journal of the current journal directory (its ".1" copy when
// the file holds no entries) and, when the last entry's action is "panic",
// writes one warn entry "previous-run-crashed" whose reason quotes the old
// one ("previous run ended in a panic: {}"). Since that entry is then the last,
// a later check writes nothing. Does nothing while no journal directory is set;
// never fails. Call after set_journal_dir.
void check_previous_run();

}  // namespace qv::session
