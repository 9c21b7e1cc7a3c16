/*
 * Turns the command line into the argument struct of its verb, or into a one-line reason for
 * refusing it. parse_peer_args picks a parser by argv[1]; the parser takes argv[2] as the data
 * folder and walks the words from index 3 through an OptionReader, whose index it shares. A bad
 * word ends the parse in one of two ways: the parser returns the reason itself, or the reader
 * leaves it in `error`, which is looked at as the loop turn ends. Rules that tie options together
 * are checked after the loop, so the order of the options does not matter to them, and a bad value
 * is reported before a missing option.
 */
#include "testing/qv-peer/peer_args.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "core/domain/crypto/lower_hex.h"
#include "core/services/nearby/path_probe.h"

namespace qv::peer {
namespace detail_peer_args {

// The whole text must be a decimal number of at most `max`. from_chars takes no sign, space or 0x
// prefix for an unsigned value, so "-1" and "" fail with an error code; "12x" parses as 12 but
// stops short of the end, which the second test catches.
std::optional<std::uint32_t> number_of(const std::string& text, std::uint32_t max) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// Reads the option at argv[i] (and its value); false with `error` set when
// it is not one of `ours`' options or its value is bad.
struct OptionReader {
  // Held by reference, so the vector must outlive the reader.
  const std::vector<std::string>& argv;
  // Shared with the parser's loop: value() steps onto the value and the loop's own ++ steps past
  // it. With "--data-port 4000" at 3 and 4, port() moves this to 4 and the next turn starts at 5.
  std::size_t i;
  // Empty means no failure so far.
  std::string error;

  std::optional<std::string> value() {
    // The index stays put on failure, so the message still names the option itself.
    if (i + 1 >= argv.size()) {
      error = argv[i] + " needs a value";
      return std::nullopt;
    }
    ++i;
    return argv[i];
  }
  // An IP address value; `what` names it in the error.
  std::optional<std::string> ip(const char* what) {
    auto v = value();
    if (!v) return std::nullopt;
    // With an error code make_address reports bad text instead of throwing. It looks up no names,
    // so a host name is refused too.
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(*v, ec);
    if (ec) {
      error = std::string("bad ") + what + ": " + *v;
      return std::nullopt;
    }
    return v;
  }
  // --awdl-medium and --awdl-ip, common to both verbs; false when `o` is neither.
  bool awdl_option(const std::string& o, std::optional<AwdlArgs>& awdl) {
    if (o == "--awdl-medium") {
      // Whichever of the two options comes first creates the struct and the other fills in the
      // rest, so either order works. --awdl-ip alone leaves `medium` empty, which the parsers test
      // for after their loops.
      if (auto v = value()) (awdl ? *awdl : awdl.emplace()).medium = *v;
    } else if (o == "--awdl-ip") {
      if (auto v = ip("AWDL address")) (awdl ? *awdl : awdl.emplace()).ip = *v;
    } else {
      return false;
    }
    // True says the option was recognised, not that its value was good; the caller learns that
    // from `error`.
    return true;
  }
  // --server URL (a ws:// or wss:// URL) and --ca FILE.
  bool server_option(const std::string& o, std::optional<std::string>& server, std::optional<std::filesystem::path>& ca) {
    if (o == "--server") {
      auto v = value();
      if (v && !v->starts_with("ws://") && !v->starts_with("wss://")) error = "bad signalling URL: " + *v;
      // Stored even when the prefix was wrong: `error` is set by then, and the parser returns it
      // before the struct is used.
      server = v;
    } else if (o == "--ca") {
      if (auto v = value()) ca = *v;
    } else {
      return false;
    }
    return true;
  }
  std::optional<std::uint16_t> port() {
    auto v = value();
    if (!v) return std::nullopt;
    auto n = number_of(*v, 65535);
    if (!n) error = "bad port: " + *v;
    // number_of has capped the value at 65535, so the cast loses nothing. Port 0 is accepted.
    return n ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n)) : std::nullopt;
  }
};

std::variant<PeerArgs, std::string> parse_receive(const std::vector<std::string>& argv) {
  if (argv.size() < 3) return std::string("receive needs a data folder");
  ReceiveArgs r;
  r.data_dir = argv[2];
  OptionReader rd{argv, 3, {}};
  for (; rd.i < argv.size(); ++rd.i) {
    // Bound before value() moves the index, so `o` goes on naming the option, not its value.
    const std::string& o = argv[rd.i];
    if (o == "--download") {
      if (auto v = rd.value()) r.download_dir = *v;
    } else if (o == "--data-port") {
      r.data_port = rd.port();
    } else if (o == "--control-port") {
      r.control_port = rd.port();
    } else if (o == "--bind") {
      if (auto v = rd.ip("bind address")) r.bind_ip = *v;
    } else if (o == "--awdl-data-port") {
      r.awdl_data_port = rd.port();
    } else if (o == "--flip-channel-message" || o == "--close-channel-message") {
      auto v = rd.value();
      auto n = v ? number_of(*v, 1'000'000) : std::nullopt;
      // Messages are counted from 1, so 0 is refused. When the value is missing, `v` is empty and
      // the reader's own error is returned below.
      if (v && (!n || *n == 0)) return "bad message number: " + *v;
      (o == "--flip-channel-message" ? r.flip_channel_message : r.close_channel_message) = n;
    } else if (rd.server_option(o, r.server, r.ca)) {
    } else if (!rd.awdl_option(o, r.awdl)) {
      return "unknown option: " + o;
    }
    if (!rd.error.empty()) return rd.error;
  }
  // Tested before the data port rule, so a lone --awdl-ip is named as the cause even when
  // --awdl-data-port was given as well.
  if (r.awdl && r.awdl->medium.empty()) return std::string("--awdl-ip needs --awdl-medium");
  if (r.awdl_data_port && !r.awdl) return std::string("--awdl-data-port needs --awdl-medium");
  if (r.ca && !r.server) return std::string("--ca needs --server");
  return r;
}

std::variant<PeerArgs, std::string> parse_send(const std::vector<std::string>& argv) {
  if (argv.size() < 3) return std::string("send needs a data folder");
  SendArgs s;
  s.data_dir = argv[2];
  OptionReader rd{argv, 3, {}};
  for (; rd.i < argv.size(); ++rd.i) {
    const std::string& o = argv[rd.i];
    if (o == "--to") {
      auto v = rd.value();
      if (v && !crypto::is_lower_hex(*v, 64)) return "bad device id: " + *v;
      s.to_device_id = v;
    } else if (o == "--addr") {
      auto v = rd.value();
      if (v) {
        s.addr = nearby::parse_candidate_addr(*v);
        if (!s.addr) return "bad address (HOST:PORT): " + *v;
      }
    } else if (o == "--data-port") {
      s.peer_data_port = rd.port();
    } else if (o == "--find-timeout-ms") {
      auto v = rd.value();
      auto n = v ? number_of(*v, 600'000) : std::nullopt;
      if (v && !n) return "bad timeout: " + *v;
      // Assigned on success alone, which keeps the default of 15000. Unlike the silence bound
      // below, 0 is allowed here.
      if (n) s.find_timeout_ms = *n;
    } else if (o == "--silence-ms") {
      auto v = rd.value();
      auto n = v ? number_of(*v, 600'000) : std::nullopt;
      if (v && (!n || *n == 0)) return "bad silence bound: " + *v;
      s.silence_ms = n;
    } else if (rd.awdl_option(o, s.awdl)) {
    } else if (rd.server_option(o, s.server, s.ca)) {
    } else if (o.starts_with("--")) {
      // Must stay behind the known options, and before the file branch, or a mistyped option would
      // be sent as a file. A file whose name starts with two dashes can be given as ./--name.
      return "unknown option: " + o;
    } else {
      s.files.emplace_back(o);
    }
    if (!rd.error.empty()) return rd.error;
  }
  // Has to come before the count below, where a lone --awdl-ip would pass as a destination.
  if (s.awdl && s.awdl->medium.empty()) return std::string("--awdl-ip needs --awdl-medium");
  // Counts the destinations given: --to with --addr makes 2, none makes 0, and both are refused.
  if (int{s.to_device_id.has_value()} + int{s.addr.has_value()} + int{s.awdl.has_value()} != 1) {
    return std::string("send needs one of --to, --addr and --awdl-medium");
  }
  if (s.files.empty()) return std::string("send needs at least one file");
  if (s.ca && !s.server) return std::string("--ca needs --server");
  return s;
}

std::variant<PeerArgs, std::string> parse_wifi_link(const std::vector<std::string>& argv) {
  if (argv.size() < 3) return std::string("wifi-link needs a data folder");
  WifiLinkArgs w;
  w.data_dir = argv[2];
  OptionReader rd{argv, 3, {}};
  for (; rd.i < argv.size(); ++rd.i) {
    const std::string& o = argv[rd.i];
    // For any other option this binds to `dial`, which is harmless because the slot is written in
    // the next branch alone.
    auto& slot = o == "--listen" ? w.listen : w.dial;
    if (o == "--listen" || o == "--dial") {
      if (auto v = rd.value()) {
        slot = nearby::parse_candidate_addr(*v);
        if (!slot) return "bad address (IP:PORT): " + *v;
      }
    } else if (o == "--group-ns") {
      if (auto v = rd.value()) w.group_ns = *v;
    } else if (o == "--group-if") {
      if (auto v = rd.value()) w.group_if = *v;
    } else if (o == "--wifi-medium") {
      if (auto v = rd.value()) w.medium = *v;
    } else if (o == "--wifi-caps") {
      if (auto v = rd.value()) w.caps = *v;
    } else if (o == "--wifi-auto-consent") {
      w.auto_consent = true;
    } else if (o == "--wifi-refuse-joins-after") {
      auto v = rd.value();
      // Up to 1000, and 0 is a valid count, so an empty result means bad text or a missing value.
      w.refuse_joins_after = v ? number_of(*v, 1000) : std::nullopt;
      if (v && !w.refuse_joins_after) return "bad count: " + *v;
    } else if (o == "--wifi-liveness-ms") {
      auto v = rd.value();
      w.liveness_ms = v ? number_of(*v, 600'000) : std::nullopt;
      if (v && (!w.liveness_ms || *w.liveness_ms == 0)) return "bad interval: " + *v;
    } else if (!rd.awdl_option(o, w.awdl)) {
      // server_option is not consulted for this verb, so --server and --ca end here.
      return "unknown option: " + o;
    }
    if (!rd.error.empty()) return rd.error;
  }
  // Equal when both are given or neither is.
  if (w.listen.has_value() == w.dial.has_value()) return std::string("wifi-link needs one of --listen and --dial");
  if (w.group_ns.empty() || w.group_if.empty() || w.medium.empty()) {
    return std::string("wifi-link needs --group-ns, --group-if and --wifi-medium");
  }
  if (w.awdl && w.awdl->medium.empty()) return std::string("--awdl-ip needs --awdl-medium");
  return w;
}

}  // namespace detail_peer_args

std::variant<PeerArgs, std::string> parse_peer_args(const std::vector<std::string>& argv) {
  const std::string verb = argv.size() > 1 ? argv[1] : "";
  // The counts include the program name and the verb: provision takes two words more, join three.
  // Any other count falls through to the last return.
  if ((verb == "provision" && argv.size() == 4) || (verb == "join" && argv.size() == 5)) return PeerArgs{ProvisionArgs{}};
  if (verb == "receive") return detail_peer_args::parse_receive(argv);
  if (verb == "send") return detail_peer_args::parse_send(argv);
  if (verb == "wifi-link") return detail_peer_args::parse_wifi_link(argv);
  return std::string("unknown verb or wrong number of arguments");
}

}  // namespace qv::peer
