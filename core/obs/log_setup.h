// Installing the process's log pipeline, and the journal layer every own event
// passes through.
//
// The pipeline has two layers over each event: a text layer and the journal
// layer. The journal layer sees every event of the program's own targets at
// every level (trace is compiled out), whatever QV_LOG says, and turns it into a
// JournalEntry for the ring and the journals.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::obs {

// The desktop program's set-up, called first thing at start-up on the main
// thread. The text layer writes one line per event to standard output, filtered
// by the QV_LOG directives (the built-in "qv=info,qv_core=info,warn" when QV_LOG
// is unset, not UTF-8, or any directive is malformed; set but empty means
// nothing is written), never coloured. Installs the crash hook. When a pipeline
// is installed already, the new one is dropped silently. Never fails visibly.
void init_logging();

// The core's fallback, run by every logging call and at most once per process:
// installs a pipeline whose text layer writes every event of targets beginning
// "qv::" to standard error as "[quorvane] LEVEL target message fields", unless a
// pipeline is installed already.
void log_init_once();

// True for the program's own targets: longer than one byte and beginning "qv",
// or beginning with the desktop program's module name "quorvane_desktop".
bool is_own_log_target(std::string_view target);

// Captures one event into the journals: level index 0 "trace" to 4 "error"
// (larger counts as 4). The entry enters the ring (and the trace file queue);
// warn and error entries the journal level lets through go on to the error
// journal through suppression slot 0, with the target as action and the message
// as reason. Runs on the calling thread; takes only the journals' locks.
void journal_log_event(std::uint8_t level_index, std::string_view target, std::string_view message,
                       std::string_view fields);

}  // namespace qv::obs
