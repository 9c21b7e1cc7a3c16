#include "core/platform/peer_wifi/adapter_link_report.h"

#include <cstdio>
#include <utility>

namespace qv::platform {

AdapterLinkReport adapter_link_up(std::string local_ip, std::optional<std::string> peer_ip,
                                  std::optional<std::uint32_t> scope_id) {
  AdapterLinkReport r;
  r.kind = AdapterLinkReport::Kind::Up;
  r.local_ip = std::move(local_ip);
  r.peer_ip = std::move(peer_ip);
  r.scope_id = scope_id;
  return r;
}

AdapterLinkReport adapter_link_forming() {
  AdapterLinkReport r;
  r.kind = AdapterLinkReport::Kind::Forming;
  return r;
}

AdapterLinkReport adapter_link_down(std::string reason) {
  AdapterLinkReport r;
  r.kind = AdapterLinkReport::Kind::Down;
  r.reason = std::move(reason);
  return r;
}

namespace {

// A text in double quotes, with quotes, backslashes and control characters
// escaped so the form stays on one line whatever the adapter sent.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string debug_form(const AdapterLinkReport& report) {
  std::string out;
  switch (report.kind) {
    case AdapterLinkReport::Kind::Forming:
      out = "Forming";
      break;
    case AdapterLinkReport::Kind::Up:
      out = "Up { local_ip: ";
      append_quoted(out, report.local_ip);
      out += ", peer_ip: ";
      if (report.peer_ip) {
        out += "Some(";
        append_quoted(out, *report.peer_ip);
        out += ')';
      } else {
        out += "None";
      }
      out += ", scope_id: ";
      out += report.scope_id ? "Some(" + std::to_string(*report.scope_id) + ")" : std::string("None");
      out += " }";
      break;
    case AdapterLinkReport::Kind::Down:
      out = "Down { reason: ";
      append_quoted(out, report.reason);
      out += " }";
      break;
  }
  return out;
}

}  // namespace qv::platform
