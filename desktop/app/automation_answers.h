// A WebDriver session reaches the page but not GTK's own dialogs. In
// automation mode only, the file chooser, message dialogs and the quit dialog
// answer from the JSON file named by QV_AUTOMATION_ANSWERS instead of showing:
//   {"open": ["/path", ...] | null, "message": true | false,
//    "quit": "Quit anyway" | "Keep transferring" | ""}
// The file is read anew at every dialog, so a test can change the answers
// between steps; a kind the file leaves out shows its real dialog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

inline constexpr std::string_view kAutomationAnswersEnv = "QV_AUTOMATION_ANSWERS";
inline constexpr std::string_view kAutomationLogTarget = "quorvane_desktop_lib::automation";

struct AutomationAnswerSet {
  // The chosen paths; nullopt inside means the chooser was cancelled.
  std::optional<std::optional<std::vector<std::string>>> open;
  std::optional<bool> message;  // true: the OK button
  std::optional<std::string> quit;  // the pressed button's label, empty when dismissed
};

// Parses the file's text; an answer of the wrong shape fails the whole file,
// so a mistyped test never half-answers.
std::optional<AutomationAnswerSet> parse_automation_answers(std::string_view json, std::string* error);

// The answers for the dialog being opened now: none unless the program runs
// with --automation and the variable names a readable, well-formed file (a
// bad file is logged once per dialog).
AutomationAnswerSet automation_answers_now(bool automation);

}  // namespace qv::desktop
