// Prints the front-end commands this program has a handler for, in the order
// of the command table, as JSON {"available":[...], "commands":[...],
// "events":[...]}, to standard output or the file named by the first argument.
// The page tests' mock bridge reads it so that it answers every other name as
// the program does: as an unknown command; "commands" and "events" are every
// name the program knows, which the page's own calls are checked against.
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_context.h"
#include "desktop/events/event_names.h"
#include "tools/tool_output.h"

int main(int argc, char** argv) {
  using namespace qv::desktop;
  nlohmann::json available = nlohmann::json::array();
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto id = static_cast<CommandId>(i);
    if (command_table().row(id).mode != CommandMode::Unavailable) available.push_back(std::string(command_name(id)));
  }
  nlohmann::json commands = nlohmann::json::array();
  for (std::size_t i = 0; i < kCommandCount; ++i) commands.push_back(std::string(command_name(static_cast<CommandId>(i))));
  nlohmann::json events = nlohmann::json::array();
  for (auto name : kEventNames) events.push_back(std::string(name));
  std::string text = nlohmann::json{{"available", available}, {"commands", commands}, {"events", events}}.dump(1);
  text.push_back('\n');
  return qv::tools::write_tool_output(argc, argv, text);
}
