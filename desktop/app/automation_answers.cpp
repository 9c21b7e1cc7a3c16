/*
 * Reads prepared dialog answers from a JSON file. automation_answers_now checks the flag, then the
 * variable, then the file, and hands the bytes to parse_automation_answers. A failure at any of
 * these steps gives an empty set, the same result as a run without automation.
 */
#include "desktop/app/automation_answers.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/obs/log.h"
#include "core/platform/posix/posix_file_access.h"
#include "desktop/app/quit_guard.h"

namespace qv::desktop {

std::optional<AutomationAnswerSet> parse_automation_answers(std::string_view json, std::string* error) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  // Returning through here drops whatever `out` already holds, so no earlier answer survives a
  // later bad one. `error` may be null.
  auto fail = [&](std::string why) -> std::optional<AutomationAnswerSet> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  AutomationAnswerSet out;
  if (auto it = doc.find("open"); it != doc.end()) {
    if (it->is_null()) {
      // Sets the outer optional with an empty inner one, meaning cancelled; assigning plain
      // nullopt would read as "open" left out.
      out.open.emplace(std::nullopt);
    } else if (it->is_array()) {
      std::vector<std::string> paths;
      for (const auto& p : *it) {
        // The type test comes first because get_ref throws on a non-string. An empty list passes
        // and becomes an empty vector.
        if (!p.is_string() || p.get_ref<const std::string&>().empty()) return fail("\"open\" holds a non-path");
        paths.push_back(p.get<std::string>());
      }
      out.open.emplace(std::move(paths));
    } else {
      return fail("\"open\" is neither a list of paths nor null");
    }
  }
  if (auto it = doc.find("message"); it != doc.end()) {
    if (!it->is_boolean()) return fail("\"message\" is not true or false");
    out.message = it->get<bool>();
  }
  if (auto it = doc.find("quit"); it != doc.end()) {
    if (!it->is_string()) return fail("\"quit\" is not a button label");
    const auto label = it->get<std::string>();
    if (label != QuitDialogText::confirm && label != QuitDialogText::cancel && !label.empty()) {
      return fail("\"quit\" names no button of the quit dialog: " + label);
    }
    out.quit = label;
  }
  return out;
}

AutomationAnswerSet automation_answers_now(bool automation) {
  if (!automation) return {};
  // Goes through std::string because getenv needs a terminated string, which a string_view does
  // not promise.
  const char* file = std::getenv(std::string(kAutomationAnswersEnv).c_str());
  if (file == nullptr || *file == '\0') return {};
  const auto bytes = platform::PosixFileAccess{}.read(file);
  if (!bytes) {
    log::warn(kAutomationLogTarget, "automation answers unreadable: " + format_qv_error(bytes.error()));
    return {};
  }
  std::string error;
  auto set = parse_automation_answers(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &error);
  if (!set) {
    log::warn(kAutomationLogTarget, "automation answers refused: " + error);
    return {};
  }
  return *set;
}

}  // namespace qv::desktop
