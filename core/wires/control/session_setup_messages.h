// Messages that open, authenticate and probe a transfer session, with their
// nested records. Field names, order and presence are the wire contract; see
// control_fields.h for how they are described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/wires/control/control_fields.h"
#include "core/wires/control/control_kind.h"
#include "core/wires/control/peer_tier.h"

namespace qv::wires {

// One file offered by a hello. Refuses members it does not know.
struct NearbyFileDesc {
  static constexpr bool kRefusesUnknownMembers = true;
  std::string file_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string merkle_root;
  std::vector<std::string> block_hashes;
  std::uint32_t block_size = 0;
  static constexpr auto fields() {
    return std::tuple{field("fileId", &NearbyFileDesc::file_id),
                      field("fileName", &NearbyFileDesc::file_name),
                      field("size", &NearbyFileDesc::size),
                      field("sha256", &NearbyFileDesc::sha256),
                      field("merkleRoot", &NearbyFileDesc::merkle_root),
                      field("blockHashes", &NearbyFileDesc::block_hashes),
                      field("blockSize", &NearbyFileDesc::block_size)};
  }
  bool operator==(const NearbyFileDesc&) const = default;
};

// "session-hello": opens a session. deviceCert is "" in a certless hello.
struct SessionHello {
  static constexpr ControlKind kKind = ControlKind::SessionHello;
  std::string session_id;
  std::string device_cert;
  std::string eph_pub;
  std::string tls_cert_fp;
  std::string eph_sig;
  std::optional<std::vector<NearbyFileDesc>> files;
  bool kex = false;
  std::optional<PeerTier> tier;
  std::optional<std::uint32_t> compat;
  std::optional<std::string> transfer_id;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &SessionHello::session_id),
                      field("deviceCert", &SessionHello::device_cert),
                      field("ephPub", &SessionHello::eph_pub),
                      field("tlsCertFp", &SessionHello::tls_cert_fp),
                      field("ephSig", &SessionHello::eph_sig),
                      field("files", &SessionHello::files, Presence::Optional),
                      field("kex", &SessionHello::kex, Presence::Flag),
                      field("tier", &SessionHello::tier, Presence::Optional),
                      field("compat", &SessionHello::compat, Presence::Optional),
                      field("transferId", &SessionHello::transfer_id, Presence::Optional)};
  }
  bool operator==(const SessionHello&) const = default;
};

// The refusal of offered files that do not fit in the receiver's download
// folder; its ack carries both figures, so the sender can say them.
inline constexpr std::string_view kNotEnoughSpace = "not-enough-space";

// Why a session-ack refuses. needBytes and freeBytes travel with
// "not-enough-space" only; a peer that does not know them skips them.
struct SessionReject {
  std::string reason;
  std::optional<PeerTier> tier;
  std::optional<std::uint64_t> need_bytes{};
  std::optional<std::uint64_t> free_bytes{};
  static constexpr auto fields() {
    return std::tuple{field("reason", &SessionReject::reason),
                      field("tier", &SessionReject::tier, Presence::Optional),
                      field("needBytes", &SessionReject::need_bytes, Presence::Optional),
                      field("freeBytes", &SessionReject::free_bytes, Presence::Optional)};
  }
  bool operator==(const SessionReject&) const = default;
};

// "session-ack": answers a hello; a refusal carries "" in the four key fields.
struct SessionAck {
  static constexpr ControlKind kKind = ControlKind::SessionAck;
  std::string session_id;
  std::string device_cert;
  std::string eph_pub;
  bool accept = false;
  std::string tls_cert_fp;
  std::string eph_sig;
  std::optional<SessionReject> reject;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &SessionAck::session_id),
                      field("deviceCert", &SessionAck::device_cert),
                      field("ephPub", &SessionAck::eph_pub),
                      field("accept", &SessionAck::accept),
                      field("tlsCertFp", &SessionAck::tls_cert_fp),
                      field("ephSig", &SessionAck::eph_sig),
                      field("reject", &SessionAck::reject, Presence::Optional)};
  }
  bool operator==(const SessionAck&) const = default;
};

// "session-resume": picks a session up again on a new line; the forms are the
// hello's, without an ephemeral key.
struct SessionResume {
  static constexpr ControlKind kKind = ControlKind::SessionResume;
  std::string session_id;
  std::string device_cert;
  std::string tls_cert_fp;
  std::string eph_sig;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &SessionResume::session_id),
                      field("deviceCert", &SessionResume::device_cert),
                      field("tlsCertFp", &SessionResume::tls_cert_fp),
                      field("ephSig", &SessionResume::eph_sig)};
  }
  bool operator==(const SessionResume&) const = default;
};

// "probe-proof": proves possession of the session key on a new path.
struct ProbeProof {
  static constexpr ControlKind kKind = ControlKind::ProbeProof;
  std::string session_id;
  std::string nonce;
  std::string proof;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &ProbeProof::session_id),
                      field("nonce", &ProbeProof::nonce),
                      field("proof", &ProbeProof::proof)};
  }
  bool operator==(const ProbeProof&) const = default;
};

// "probe-ack": answers a probe-proof; ackProof reads as "" when missing.
struct ProbeAck {
  static constexpr ControlKind kKind = ControlKind::ProbeAck;
  std::string session_id;
  bool ok = false;
  std::string ack_proof;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &ProbeAck::session_id),
                      field("ok", &ProbeAck::ok),
                      field("ackProof", &ProbeAck::ack_proof, Presence::Defaulted)};
  }
  bool operator==(const ProbeAck&) const = default;
};

// "progress-query": asks where the receiver stands with one file.
struct ProgressQuery {
  static constexpr ControlKind kKind = ControlKind::ProgressQuery;
  std::string session_id;
  std::string file_id;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &ProgressQuery::session_id), field("fileId", &ProgressQuery::file_id)};
  }
  bool operator==(const ProgressQuery&) const = default;
};

// "progress": the receiver's committed offsets of one file: plaintext bytes,
// bytes of the sealed block stream, and the block at that boundary.
struct Progress {
  static constexpr ControlKind kKind = ControlKind::Progress;
  std::string session_id;
  std::string file_id;
  std::uint64_t committed_offset = 0;
  std::uint64_t committed_sealed_offset = 0;
  std::uint64_t committed_block_index = 0;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &Progress::session_id),
                      field("fileId", &Progress::file_id),
                      field("committedOffset", &Progress::committed_offset),
                      field("committedSealedOffset", &Progress::committed_sealed_offset),
                      field("committedBlockIndex", &Progress::committed_block_index)};
  }
  bool operator==(const Progress&) const = default;
};

// One candidate address; "lan-host" is the only kind this system writes.
struct Candidate {
  std::string kind;
  std::string addr;
  static constexpr auto fields() {
    return std::tuple{field("kind", &Candidate::kind), field("addr", &Candidate::addr)};
  }
  bool operator==(const Candidate&) const = default;
};

// "candidates": the writer's candidate addresses for a session.
struct Candidates {
  static constexpr ControlKind kKind = ControlKind::Candidates;
  std::string session_id;
  std::vector<Candidate> candidates;
  std::optional<std::string> transfer_id;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &Candidates::session_id),
                      field("candidates", &Candidates::candidates),
                      field("transferId", &Candidates::transfer_id, Presence::Optional)};
  }
  bool operator==(const Candidates&) const = default;
};

// "unknown-peer": no pairing record or session state for the sender; the
// session id may be "".
struct UnknownPeer {
  static constexpr ControlKind kKind = ControlKind::UnknownPeer;
  std::string session_id;
  static constexpr auto fields() { return std::tuple{field("sessionId", &UnknownPeer::session_id)}; }
  bool operator==(const UnknownPeer&) const = default;
};

}  // namespace qv::wires
