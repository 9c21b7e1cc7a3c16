// Sealed control frames arrive base64url-decoded from any carrier. The target
// feeds the input three ways:
//   - as a frame to open under a fixed key (it must be refused cleanly, with
//     one of the four verification texts);
//   - as a plaintext to seal and open again (it must come back unchanged);
//   - as a script of (lane, counter) frames that a peer seals and this end
//     admits, checking that no (lane, counter) pair is ever admitted twice,
//     however windows slide and lanes are evicted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

#include "core/control_seal/control_seal_frame.h"
#include "core/control_seal/control_seal_state.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/wire/key/control_seal_key.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace qv;

constexpr std::array<std::uint8_t, 32> kKeyBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

crypto::SecretBytes fixed_secret() { return crypto::SecretBytes::copy_of(crypto::ByteView(kKeyBytes.data(), kKeyBytes.size())); }

void open_as_frame(crypto::ByteView input) {
  const crypto::SecretBytes key = fixed_secret();
  auto opened = control_seal::open_sealed_control_frame(key.key(), input);
  if (opened) return;  // only a frame sealed under this key opens; possible in principle
  QV_FUZZ_CHECK(opened.error().kind == ErrorKind::VerificationFailed);
}

void seal_and_open(crypto::ByteView input) {
  const crypto::SecretBytes key = fixed_secret();
  wire::LaneId lane{};
  for (std::size_t i = 0; i < lane.size() && i < input.size(); ++i) lane[i] = input[i];
  const std::uint64_t counter = input.size() * 0x9E3779B97F4A7C15ull;
  const std::uint8_t direction = input.empty() ? 0 : (input[0] & 1);
  const crypto::Bytes frame = control_seal::encode_control_seal_frame(key.key(), direction, counter, lane, input);
  auto opened = control_seal::open_sealed_control_frame(key.key(), frame);
  QV_FUZZ_CHECK(opened.has_value());
  QV_FUZZ_CHECK(opened->direction == direction && opened->counter == counter && opened->lane_id == lane);
  QV_FUZZ_CHECK(opened->plaintext == crypto::Bytes(input.begin(), input.end()));
}

// Each step takes 3 bytes: a lane out of 20 (more than the 16 windows kept)
// and a 16-bit counter, spread so that small and large jumps both occur.
void admit_script(crypto::ByteView input) {
  std::array<std::uint8_t, 32> low{}, high{};
  high[0] = 1;
  const crypto::SecretBytes secret = fixed_secret();
  auto peer = control_seal::make_control_seal_state(secret.key(), {}, high, low);
  auto self = control_seal::make_control_seal_state(secret.key(), {}, low, high);
  QV_FUZZ_CHECK(peer && self);
  const crypto::SecretBytes key = wire::control_seal_key(secret.key(), {});

  std::set<std::pair<std::uint8_t, std::uint64_t>> admitted;
  for (std::size_t i = 0; i + 3 <= input.size(); i += 3) {
    wire::LaneId lane{};
    lane[0] = static_cast<std::uint8_t>(input[i] % 20);
    const std::uint64_t counter = (std::uint64_t{input[i + 1]} << 8 | input[i + 2]) * ((input[i] & 0x80) ? 1 : 3);
    const crypto::Bytes frame =
        control_seal::encode_control_seal_frame(key.key(), (*peer)->direction(), counter, lane, {});
    auto accepted = control_seal::control_seal_accept_frame(**self, frame);
    if (!accepted) {
      QV_FUZZ_CHECK(accepted.error().kind == ErrorKind::VerificationFailed);
      continue;
    }
    QV_FUZZ_CHECK(admitted.emplace(lane[0], counter).second);
    const auto high_water = control_seal::seal_window_high_water(**self);
    QV_FUZZ_CHECK(high_water && *high_water >= counter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const crypto::ByteView input(data, size);
  open_as_frame(input);
  seal_and_open(input);
  admit_script(input);
  return 0;
}
