#include "core/obs/journal/journal_reader.h"
#include "core/identity/files/read_whole_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

namespace qv::obs {
namespace {

std::optional<ErrorJournalRecord> parse_line(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  // The line's own document: its texts are moved out, not copied.
  auto text = [&](const char* key) -> std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<std::string*>() : nullptr;
  };
  auto ts = j.find("ts");
  std::string* lvl = text("lvl");
  std::string* action = text("action");
  std::string* reason = text("reason");
  if (ts == j.end() || !ts->is_number_integer() || !lvl || !action || !reason) return std::nullopt;
  if (ts->is_number_unsigned() && ts->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  ErrorJournalRecord r;
  r.ts = ts->get<std::int64_t>();
  r.lvl = std::move(*lvl);
  r.action = std::move(*action);
  r.reason = std::move(*reason);
  if (auto ctx = j.find("ctx"); ctx != j.end() && ctx->is_array()) {
    r.ctx.reserve(ctx->size());
    for (auto& c : *ctx) {
      if (c.is_string()) r.ctx.push_back(std::move(*c.get_ptr<std::string*>()));
    }
  }
  if (auto sup = j.find("sup"); sup != j.end() && sup->is_number_unsigned() &&
                                sup->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    r.sup = static_cast<std::uint32_t>(sup->get<std::uint64_t>());
  }
  if (auto state = j.find("state"); state != j.end()) r.state = std::move(*state);
  if (std::string* code = text("code")) {
    r.code = std::move(*code);
  } else if (auto num = j.find("code"); num != j.end() && num->is_number_unsigned() &&
                                        num->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    // A catalogue number: shown as the catalogue writes codes ("E-001A").
    char buf[16];
    std::snprintf(buf, sizeof buf, "E-%04X", static_cast<unsigned>(num->get<std::uint64_t>()));
    r.code = buf;
  }
  return r;
}

}  // namespace

std::vector<ErrorJournalRecord> parse_journal_entries(const std::filesystem::path& path) try {
  std::vector<ErrorJournalRecord> out;
  const auto bytes = identity::read_whole_file(path);
  if (!bytes) return out;
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) {
      if (auto r = parse_line(line)) out.push_back(std::move(*r));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
} catch (...) {
  return {};  // out of memory on a huge file: as if unreadable
}

std::vector<ErrorJournalRecord> parse_newest_journal_entries(const std::filesystem::path& path, std::size_t n) try {
  std::vector<ErrorJournalRecord> out;
  if (n == 0) return out;
  const auto bytes = identity::read_whole_file(path);
  if (!bytes) return out;
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty() && out.size() < n) {
    const std::size_t nl = rest.rfind('\n', rest.size() - 1);
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty()) {
      if (auto r = parse_line(line)) out.push_back(std::move(*r));
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
  }
  return out;
} catch (...) {
  return {};  // out of memory on a huge file: as if unreadable
}

}  // namespace qv::obs
