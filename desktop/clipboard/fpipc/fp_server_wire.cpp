#include "desktop/clipboard/fpipc/fp_server_wire.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/domain/utf8.h"

namespace qv::desktop::fpipc {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

FpResult<FpRequest> read_fp_request(const FpReadExactly& read) {
  unsigned char head[2];
  if (auto r = read(reinterpret_cast<char*>(head), 2); !r) return std::unexpected(r.error());
  if (head[0] != kFpVersion) return std::unexpected(fmt::format("unsupported protocol version {}", head[0]));
  FpRequest req;
  if (head[1] == 1) return req;
  if (head[1] != 2) return std::unexpected(fmt::format("unknown opcode {}", head[1]));
  req.op = FpRequest::Op::Fetch;
  unsigned char n[8];
  if (auto r = read(reinterpret_cast<char*>(n), 4); !r) return std::unexpected(r.error());
  const auto id_len = static_cast<std::uint32_t>(le(n, 4));
  if (id_len > kFpMaxIdBytes) return std::unexpected(fmt::format("clip id of {} bytes is too long", id_len));
  req.id.resize(id_len);
  if (id_len > 0) {
    if (auto r = read(req.id.data(), id_len); !r) return std::unexpected(r.error());
  }
  if (!is_valid_utf8(req.id)) return std::unexpected(std::string("clip id is not utf-8"));
  if (auto r = read(reinterpret_cast<char*>(n), 8); !r) return std::unexpected(r.error());
  req.offset = le(n, 8);
  if (auto r = read(reinterpret_cast<char*>(n), 8); !r) return std::unexpected(r.error());
  req.length = le(n, 8);
  return req;
}

std::string fp_error_reply(std::string_view message) {
  std::string out{"\x03\x01", 2};
  put_string(out, message);
  return out;
}

std::string fp_list_reply(const std::vector<FpListEntry>& entries) {
  std::string out(kFpOkHeader);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_string(out, e.id);
    put_string(out, e.parent);
    put_string(out, e.name);
    put_u64(out, e.size);
    out.push_back(e.is_folder ? '\x01' : '\x00');
  }
  return out;
}

std::string fp_data_frame_head(std::uint32_t length) {
  std::string out(1, '\0');
  put_u32(out, length);
  return out;
}

std::string fp_error_frame(std::string_view message) {
  std::string out(1, '\x02');
  put_string(out, message);
  return out;
}

bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::vector<FpListEntry> fp_servable_entries(const std::vector<FpListEntry>& entries) {
  std::vector<FpListEntry> kept;
  std::unordered_set<std::string> kept_ids;
  for (const auto& e : entries) {
    if (!is_safe_name(e.name)) continue;
    if (!e.parent.empty() && !kept_ids.contains(e.parent)) continue;
    kept_ids.insert(e.id);
    kept.push_back(e);
  }
  return kept;
}

}  // namespace qv::desktop::fpipc
