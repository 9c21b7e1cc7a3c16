// Writes the seeds that the project's own writers make into the fuzz corpus:
//   build/asan/fuzz/qv_fuzz_seeds fuzz/corpus
// Each seed is a small valid input of one target's decoder, so the fuzzer
// starts from what a real peer or file holds rather than finding the form by
// chance. Keys and nonces are fixed, so a second run writes the same bytes;
// a seed whose writer changed shows up in `git diff`. Seeds that no writer of
// this program makes (texts of the account server, hand-made edge cases and
// every reproducer found) sit beside these and are never overwritten.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/control_seal/control_seal_frame.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/nearby/pairing_code.h"
#include "core/domain/crypto/nearby/quick_share_qr.h"
#include "core/domain/pair_state/pair_state_codec.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"
#include "core/identity/rotation/account_rotate_record.h"
#include "core/identity/rotation/account_rotate_wire.h"
#include "core/identity/rotation/rotation_file_format.h"
#include "core/identity/rotation/rotation_seal_plaintext.h"
#include "core/identity/rotation/rotation_signing.h"
#include "core/services/control/control_keys.h"
#include "core/services/enroll/credential_envelope.h"
#include "core/services/discovery/nearby_advert.h"
#include "core/transfer/mailbox/mailbox_test_support_internal.h"
#include "core/transfer/sealed_block_frame.h"
#include "core/transports/lan/http/lan_client_framing.h"
#include "core/transports/lan/lan_request.h"
#include "core/wires/ble/advert_beacon.h"
#include "core/wires/ble/ble_frame.h"
#include "core/wires/control/control_codec.h"
#include "desktop/app/instance_message.h"

namespace qv::fuzz_seeds {

namespace fs = std::filesystem;

class SeedWriter {
 public:
  explicit SeedWriter(fs::path root) : root_(std::move(root)) {}

  void write(std::string_view target, std::string_view name, std::string_view bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "qv_fuzz_seeds: cannot write %s\n", (dir / name).c_str());
      failed_ = true;
    }
    ++count_;
  }
  void write(std::string_view target, std::string_view name, crypto::ByteView bytes) {
    write(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  bool failed() const { return failed_; }
  int count() const { return count_; }

 private:
  fs::path root_;
  bool failed_ = false;
  int count_ = 0;
};

template <std::size_t N>
crypto::ByteArray<N> filled(std::uint8_t b) {
  crypto::ByteArray<N> a;
  a.fill(b);
  return a;
}

crypto::Ed25519KeyPair numbered_keypair(std::uint8_t n) {
  auto seed = filled<crypto::kKeySize>(0x5a);
  seed[0] = n;
  return crypto::ed25519_keypair_from_secret(seed);
}

// One link of a key chain: `next` installed by `predecessor`, signed as the
// rotation signs it, with two sealed entries.
identity::AccountRotateWire signed_link(const crypto::Ed25519KeyPair& predecessor,
                                        const crypto::Ed25519PublicKey& next, std::uint64_t rev) {
  identity::AccountRotateWire link;
  link.new_account_pub = crypto::hex_lower(next);
  link.removed_device_id = std::string(62, 'd') + "0" + std::to_string(rev % 10);
  link.new_roster_version = {rev + 100, rev, 1'700'000'000'000 + static_cast<std::int64_t>(rev),
                             identity::key_id_hex(predecessor.public_key)};
  link.rot_eph_pub = crypto::hex_lower(filled<32>(0xe0));
  const std::vector<crypto::X25519PublicKey> recipients = {filled<32>(0xb2), filled<32>(0xa1)};
  link.sealed = {{crypto::hex_lower(recipients[0]), std::string(64, 'c')},
                 {crypto::hex_lower(recipients[1]), std::string(64, 'e')}};
  auto message = identity::rotation_signing_message(predecessor.public_key, next, link.removed_device_id,
                                                    link.new_roster_version, recipients);
  link.sig = message ? crypto::hex_lower(crypto::ed25519_sign(*message, predecessor.seed.key())) : "";
  return link;
}

void rotation_seeds(SeedWriter& w) {
  const auto genesis = numbered_keypair(0);
  const auto second = numbered_keypair(1);
  const auto third = numbered_keypair(2);
  const auto first_link = signed_link(genesis, second.public_key, 1);
  const auto second_link = signed_link(second, third.public_key, 2);
  w.write("account_rotate_wire_fuzz", "signed_link", account_rotate_wire_json(first_link).dump());

  identity::RotationFile file;
  file.epoch = {2, 2, 1'700'000'000'002, identity::key_id_hex(third.public_key)};
  file.records = {first_link, second_link};
  file.retired = {crypto::hex_lower(genesis.public_key), crypto::hex_lower(second.public_key)};
  if (auto bytes = identity::encode_rotation_file(file)) w.write("rotation_file_fuzz", "two_links", *bytes);
  if (auto bytes = identity::encode_rotation_file(identity::RotationFile{})) w.write("rotation_file_fuzz", "empty", *bytes);

  identity::CertBody body;
  body.aid = third.public_key;
  body.did = numbered_keypair(9).public_key;
  body.name = "Desk";
  body.type = "desktop";
  body.enrolled = 1'700'000'000'000;
  const auto cert = identity::sign_device_cert(body, third.seed.key());
  const auto plain = identity::encode_rotation_seal_plaintext(cert, third.seed.key(), third.public_key);
  w.write("rotation_seal_plaintext_fuzz", "new_cert_and_seed", plain.view());
}

void control_seal_seeds(SeedWriter& w) {
  // The target opens frames under the key 1, 2, ..., 32.
  std::array<std::uint8_t, 32> key_bytes{};
  for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<std::uint8_t>(i + 1);
  const auto key = crypto::SecretBytes::copy_of(crypto::ByteView(key_bytes.data(), key_bytes.size()));
  const wire::LaneId lane = filled<wire::kLaneIdSize>(0x11);
  const std::string line = R"({"t":"ping"})";
  w.write("open_sealed_control_frame_fuzz", "ping",
          control_seal::encode_control_seal_frame(key.key(), 0, 1, lane, crypto::as_bytes(line)));
  w.write("open_sealed_control_frame_fuzz", "empty_reverse",
          control_seal::encode_control_seal_frame(key.key(), 1, 7, lane, {}));
}

void nearby_code_seeds(SeedWriter& w) {
  const auto device_key = filled<nearby::kDeviceKeySize>(0x21);
  const auto fingerprint = filled<nearby::kFingerprintSize>(0x43);
  const auto nonce = filled<nearby::kNonceSize>(0x65);
  w.write("read_pairing_code_fuzz", "full",
          nearby::write_pairing_code(device_key, fingerprint, nonce, "192.168.1.20:53318", "Desk A", "desktop"));
  w.write("read_pairing_code_fuzz", "no_address",
          nearby::write_pairing_code(device_key, fingerprint, nonce, "", "Émile's phone & co", ""));
  w.write("read_quick_share_qr_fuzz", "send",
          nearby::write_quick_share_qr(filled<nearby::kEphemeralKeySize>(0x87), device_key, fingerprint, nonce,
                                       1'700'000'600));
}

void transfer_seeds(SeedWriter& w) {
  // The target's partial file: four 4-byte blocks "aaaa" ... "dddd" under a
  // zero transfer key, session id and file id.
  const crypto::SecretBytes transfer_key(32);
  const transfer::SessionIdBytes session{};
  const transfer::FileId file{};
  std::string body;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const std::string block(4, static_cast<char>('a' + i));
    auto frame = transfer::seal_block_frame(transfer_key.key(), session, file, i, i == 3, crypto::as_bytes(block));
    if (frame) body.append(reinterpret_cast<const char*>(frame->data()), frame->size());
  }
  w.write("commit_frames_fuzz", "four_sealed_blocks", body);

  w.write("lan_request_head_fuzz", "upload_stream",
          lan::lan_request_head("POST",
                                "/api/localsend/v2/upload-stream?sessionId=" + std::string(32, 'a') +
                                    "&fileId=" + std::string(32, 'b') + "&token=t0k3n&offset=4096",
                                65536));
  // The target's first byte picks the size of the pieces the reply arrives in.
  const std::string reply = R"({"sessionId":"s","files":{"f":"t"}})";
  w.write("read_lan_response_fuzz", "prepare_reply", "\x07" + lan::response_head(200, reply.size()) + reply);
}

// BLE frames as the reassembly target reads them: each frame as a 16-bit
// little-endian length and its bytes.
std::string ble_frame_run(std::uint16_t msg_id, std::size_t budget, std::string_view line) {
  std::string out;
  wires::BleFrameSplitter s(msg_id, budget, crypto::as_bytes(line));
  while (auto f = s.next()) {
    out.push_back(static_cast<char>(f->size() & 0xff));
    out.push_back(static_cast<char>(f->size() >> 8));
    out.append(reinterpret_cast<const char*>(f->data()), f->size());
  }
  return out;
}

void ble_seeds(SeedWriter& w) {
  const std::string mtu_adv = R"({"type":"mtu-adv","rxMtu":185,"compat":2})";
  w.write("ble_frame_reassembly_fuzz", "mtu_adv_at_budget_20", ble_frame_run(1, 20, mtu_adv));
  w.write("ble_frame_reassembly_fuzz", "empty_then_ping",
          ble_frame_run(65535, 20, "") + ble_frame_run(0, 182, R"({"type":"link-ping"})"));
  w.write("ble_frame_reassembly_fuzz", "long_line_at_budget_512", ble_frame_run(9, 512, std::string(1500, 'q')));
  const wires::BleToken token{1, 2, 3, 4, 5, 6, 7, 8};
  w.write("ble_beacon_parse_fuzz", "identity", wires::encode_advert_beacon(wires::BeaconForm::Identity, false, token));
  w.write("ble_beacon_parse_fuzz", "identity_hidden",
          wires::encode_advert_beacon(wires::BeaconForm::Identity, true, token));
  w.write("ble_beacon_parse_fuzz", "rendezvous",
          wires::encode_advert_beacon(wires::BeaconForm::Rendezvous, false, token));
}

void desktop_seeds(SeedWriter& w) {
  w.write("forwarded_launch_fuzz", "share_link",
          desktop::encode_forwarded_launch({{"quorvane-desktop", "quorvane://s/Ab12Cd34"}, "/home/user"}));

  discovery::NearbyAdvert advert;
  advert.alias = "Desk A";
  advert.device_type = "desktop";
  advert.fingerprint = std::string(64, 'c');
  advert.orv = {std::string(64, 'b'), "desktop", "10.77.0.1:53318", std::string(discovery::kNearbyOwnOs)};
  advert.identity_token = "0011223344556677";
  advert.friend_tokens = {"aabbccdd", "eeff0011"};
  w.write("nearby_advert_validate_fuzz", "written_with_friends", discovery::serialize_nearby_advert(advert));
}

void pair_state_seeds(SeedWriter& w) {
  const crypto::Bytes nonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const crypto::Bytes proof(32, 0xab);
  w.write("pair_state_payload_fuzz", "check", pair_state::encode_pair_state_hex(pair_state::PairStateMessage::check(nonce)));
  w.write("pair_state_payload_fuzz", "ack", pair_state::encode_pair_state_hex(pair_state::PairStateMessage::ack(proof)));
  w.write("pair_state_payload_fuzz", "unpair",
          pair_state::encode_pair_state_hex(pair_state::PairStateMessage::unpair(proof, nonce)));

  // The fuzz target's paired peer: pairing key 7s, device key 9s.
  crypto::ByteArray<32> key{};
  key.fill(7);
  crypto::Ed25519PublicKey pub{};
  pub.fill(9);
  const crypto::Bytes half(16, 0x21);
  const std::uint64_t fresh = 1'700'000'000'000;
  wires::SealSalt adv;
  adv.payload.salt = crypto::hex_lower(half);
  w.write("seal_salt_advert_fuzz", "half_only", *wires::encode_control_line(adv));
  adv.payload.mac = crypto::hex_lower(control::seal_salt_advert_mac(key, pub, fresh, half));
  adv.payload.fresh = fresh;
  w.write("seal_salt_advert_fuzz", "with_mac", *wires::encode_control_line(adv));

  const auto account = crypto::ed25519_keypair_from_secret(key);
  identity::CertBody body;
  body.aid = account.public_key;
  body.did.fill(3);
  body.name = "Desk A";
  body.type = "desktop";
  body.enrolled = 1'700'000'000'000;
  w.write("friend_ask_proof_fuzz", "signed_cert",
          identity::encode_cert_envelope(identity::sign_device_cert(body, account.seed.key())));
}

void enroll_seeds(SeedWriter& w) {
  const auto account = numbered_keypair(1);
  const auto cert_of = [&](std::uint8_t n) {
    identity::CertBody b;
    b.aid = account.public_key;
    b.did = numbered_keypair(n).public_key;
    b.name = "Laptop";
    b.type = "desktop";
    b.enrolled = 1'700'000'000'000;
    return identity::sign_device_cert(b, account.seed.key());
  };
  enroll::EnrollCredentialEnvelope e;
  e.aid = account.public_key;
  e.acct = crypto::sha256_digest(account.public_key);
  e.cert = cert_of(2);
  e.seed = account.seed.clone();
  e.roster = {cert_of(3), cert_of(4)};
  if (auto plain = enroll::write_credential_envelope(e)) {
    w.write("credential_envelope_reader_fuzz", "without_profile", plain->view());
  }
  e.profile = {{"profile.name", "Ada", 3}, {"device.x.avatar", std::string(300, 'v'), 0x1'0000'0000ull}};
  if (auto plain = enroll::write_credential_envelope(e)) {
    w.write("credential_envelope_reader_fuzz", "with_profile", plain->view());
  }
}

// Block 0 of mailbox envelopes, sealed to the recipient the target offers.
void mailbox_seeds(SeedWriter& w) {
  for (const auto& [name, block] : transfer::mailbox_test::header_fuzz_seeds()) {
    w.write("mailbox_header_fuzz", name, block);
  }
}

}  // namespace qv::fuzz_seeds

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv_fuzz_seeds <corpus folder, e.g. fuzz/corpus>\n");
    return 2;
  }
  qv::fuzz_seeds::SeedWriter w(argv[1]);
  qv::fuzz_seeds::rotation_seeds(w);
  qv::fuzz_seeds::control_seal_seeds(w);
  qv::fuzz_seeds::nearby_code_seeds(w);
  qv::fuzz_seeds::transfer_seeds(w);
  qv::fuzz_seeds::desktop_seeds(w);
  qv::fuzz_seeds::ble_seeds(w);
  qv::fuzz_seeds::pair_state_seeds(w);
  qv::fuzz_seeds::enroll_seeds(w);
  qv::fuzz_seeds::mailbox_seeds(w);
  std::printf("qv_fuzz_seeds: wrote %d seeds under %s\n", w.count(), argv[1]);
  return w.failed() ? 1 : 0;
}
