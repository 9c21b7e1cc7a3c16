// Prints the front-end commands this program has a handler for, in the order
// of the command table, as JSON {"available":[...]}, to standard output or the
// file named by the first argument. The page tests' mock bridge reads it so
// that it answers every other name as the program does: as an unknown command.
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_context.h"
#include "tools/tool_output.h"

int main(int argc, char** argv) {
  using namespace qv::desktop;
  nlohmann::json available = nlohmann::json::array();
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto id = static_cast<CommandId>(i);
    if (command_table().row(id).mode != CommandMode::Unavailable) available.push_back(std::string(command_name(id)));
  }
  std::string text = nlohmann::json{{"available", available}}.dump(1);
  text.push_back('\n');
  return qv::tools::write_tool_output(argc, argv, text);
}
