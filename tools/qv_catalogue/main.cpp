// Prints the core's error catalogue as JSON, so the front end carries the same
// rows as the program: {"sentinel":{...},"rows":[{"code":..,"key":..,...}]}.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/error_catalogue.h"

namespace {

nlohmann::json catalogue_row_json(std::uint16_t code, const qv::ErrorCatalogEntry& e) {
  return {{"code", code},
          {"key", std::string(e.key)},
          {"developer", std::string(e.developer)},
          {"user_message", std::string(e.user_message)},
          {"hint", std::string(e.hint)}};
}

}  // namespace

int main() {
  nlohmann::json out;
  out["sentinel"] = catalogue_row_json(0, qv::error_catalog_entry(0));
  out["rows"] = nlohmann::json::array();
  for (const auto& row : qv::error_catalogue_rows()) out["rows"].push_back(catalogue_row_json(row.code, row.entry));
  std::string text = out.dump(1);
  text.push_back('\n');
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
