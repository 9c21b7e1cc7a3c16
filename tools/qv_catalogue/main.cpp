// Prints the core's error catalogue as JSON, so the front end carries the same
// rows as the program, to standard output or the file named by the first
// argument: {"sentinel":{...},"rows":[{"code":..,"key":..,...}]}.
#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/error_catalogue.h"
#include "tools/tool_output.h"

namespace {

nlohmann::json catalogue_row_json(std::uint16_t code, const qv::ErrorCatalogEntry& e) {
  return {{"code", code},
          {"key", std::string(e.key)},
          {"developer", std::string(e.developer)},
          {"user_message", std::string(e.user_message)},
          {"hint", std::string(e.hint)}};
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json out;
  out["sentinel"] = catalogue_row_json(0, qv::error_catalog_entry(0));
  out["rows"] = nlohmann::json::array();
  for (const auto& row : qv::error_catalogue_rows()) out["rows"].push_back(catalogue_row_json(row.code, row.entry));
  std::string text = out.dump(1);
  text.push_back('\n');
  return qv::tools::write_tool_output(argc, argv, text);
}
