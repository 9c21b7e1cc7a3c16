// Prints the front-end commands this program has a handler for, in the order
// of the command table, as JSON {"available":[...]}, to standard output or the
// file named by the first argument. The page tests' mock bridge reads it so
// that it answers every other name as the program does: as an unknown command.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_context.h"

int main(int argc, char** argv) {
  using namespace qv::desktop;
  nlohmann::json available = nlohmann::json::array();
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto id = static_cast<CommandId>(i);
    if (command_table().row(id).mode != CommandMode::Unavailable) available.push_back(std::string(command_name(id)));
  }
  std::string text = nlohmann::json{{"available", available}}.dump(1);
  text.push_back('\n');
  std::FILE* out_file = argc > 1 ? std::fopen(argv[1], "wb") : stdout;
  if (out_file == nullptr) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), out_file) == text.size();
  return (argc > 1 ? std::fclose(out_file) == 0 : std::fflush(out_file) == 0) && written ? 0 : 1;
}
