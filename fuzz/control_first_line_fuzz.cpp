// A control connection's opening bytes as the router reads them: the first
// line (up to the newline), then what it takes of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/sessions/receiver/opening_line.h"
#include "core/services/sessions/receiver/probe_answer.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

// Tries each newline-separated piece of the input as an opening line, so one run covers many. A
// line goes through the salt peek, the type reader and the control decoder; a decoded probe proof
// is then answered and the verdict checked against itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  while (!stream.empty()) {
    const auto nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    (void)qv::sessions::parse_seal_salt_peek(line);
    (void)qv::sessions::line_type(line);
    if (auto m = qv::wires::decode_control_line(line)) {
      if (auto* p = std::get_if<qv::wires::ProbeProof>(&*m)) {
        auto v = qv::sessions::answer_opening_probe(*p, qv::crypto::SecretBytes(32));
        QV_FUZZ_CHECK(v.ack.session_id == p->session_id);
        QV_FUZZ_CHECK(v.ack.ok == (v.why == "proof ok"));
        // A refused proof must give the peer nothing in return, so the ack proof has to be empty.
        if (!v.ack.ok) QV_FUZZ_CHECK(v.ack.ack_proof.empty());
      }
    }
    if (nl == std::string_view::npos) break;
    // Input ending in a newline leaves an empty rest, which ends the loop without trying another
    // line.
    stream = stream.substr(nl + 1);
  }
  return 0;
}
