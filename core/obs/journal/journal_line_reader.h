// One line of the error journal read as an entry. The journal view reads
// every line of both files, so the usual line is read straight from the JSON
// reader's events into the entry, without building the line's document.
#pragma once

#include <optional>
#include <string_view>

#include "core/obs/journal/journal_reader.h"

namespace qv::obs {

// The entry of `line`: a JSON object with an integer `ts` and text `lvl`,
// `action` and `reason`; optional members of the wrong type are left out.
// None for any other line.
std::optional<ErrorJournalRecord> journal_record_of_line(std::string_view line);

// The same read through the line's whole JSON document (the path a line with
// a "state" member takes).
std::optional<ErrorJournalRecord> journal_record_of_line_document(std::string_view line);

}  // namespace qv::obs
