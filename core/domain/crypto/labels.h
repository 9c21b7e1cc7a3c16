// Domain-separation labels: the fixed texts mixed into every key derivation,
// seal, signature and proof so that material made for one purpose is useless
// for any other. Each names the product, its one purpose and a version.
//
// These texts are part of the wire contract between devices: every device of
// every build must use exactly these bytes (no terminator), so they never
// change. A new purpose gets a new label; a new version of a construction gets
// a new text with a higher version, never an edit of an old one.
//
// This header is the home of labels: add new ones here, in the block of the
// area that uses them. The transfer-offer seal and the LAN candidate labels
// live with their area, in core/services/offers/offer_labels.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::crypto::labels {

// --- Sealed values ---------------------------------------------------------
// HKDF info for the key, and the head of the associated data, of values that
// the account's devices keep sealed on the account server; one per domain so
// a value sealed in one domain never opens in another.
inline constexpr std::string_view kGroupSyncSeal = "quorvane group sync seal v1";
inline constexpr std::string_view kProfileSyncSeal = "quorvane profile sync seal v1";

// --- Control seal ----------------------------------------------------------
// HKDF-Expand info prefix of the control-seal key; the context bytes follow it.
inline constexpr std::string_view kControlSeal = "quorvane control-seal v1";

// SHA-256 head of the fingerprint by which a peer's cached control-seal
// contexts are told apart (the link secret follows; the secret is not kept).
inline constexpr std::string_view kControlSealContextFingerprint = "quorvane control-seal context fingerprint v1";
// HMAC head of a paired device's seal-salt advert (device key, fresh, half follow).
inline constexpr std::string_view kSealSaltAdvert = "quorvane seal-salt advert v1";

// --- Quick share -----------------------------------------------------------
// HKDF info of the 8-byte rendezvous token two devices running a quick share
// recognise each other by.
inline constexpr std::string_view kQuickShareRendezvous = "quorvane quick-share rendezvous v2";
// HKDF info of the six digits a quick-share window shows (from its nonce and
// ephemeral key).
inline constexpr std::string_view kQuickShareCode = "quorvane quick-share code v1";

// --- Account key rotation --------------------------------------------------
// Seal of the rotation record to each kept device: HKDF info head and head of
// the associated data.
inline constexpr std::string_view kAccountRotationSeal = "quorvane account rotation seal v1";
// Head of the message the retiring account key signs over a rotation.
inline constexpr std::string_view kAccountRotationSignature = "quorvane account rotation signature v1";
// Head of the message a device key signs over the X25519 rotation key it
// publishes, so that the server cannot hand out a key of its own in its place.
inline constexpr std::string_view kRotationKeyPublication = "quorvane rotation key publication v1";

// --- Recovery --------------------------------------------------------------
// HKDF info of the key the recovery escrow is sealed under (from the phrase's
// entropy and the blob's salt). Every device that recovers derives the same.
inline constexpr std::string_view kRecoveryWrap = "quorvane recovery wrap v1";

// --- File transfer ---------------------------------------------------------
// HKDF-Expand info head of the per-file key every sealed block frame of a file
// is sealed under; the 16-byte file id follows it.
inline constexpr std::string_view kFileBlockKey = "quorvane per-file key v1";

// --- Transfer sessions -----------------------------------------------------
// Head of the 108-byte transcript each side of a session handshake signs over
// its own session id, ephemeral key and TLS fingerprint (28 bytes, so the
// transcript keeps its length).
inline constexpr std::string_view kSessionBind = "quorvane session bind sig v1";
// HKDF info head of a nearby transfer key; the 32-byte binding value follows
// (31 bytes, so the info keeps its 63).
inline constexpr std::string_view kNearbyTransfer = "quorvane nearby transfer key v1";
// HKDF info head of the session key; the two ordered device-id digests follow.
inline constexpr std::string_view kSessionKey = "quorvane session key v1";
// HKDF-Expand info of the probe key drawn from the session key.
inline constexpr std::string_view kProbeKey = "quorvane probe key v1";
// HKDF-Expand info head of the answerer's probe-ack proof; session id and nonce
// follow.
inline constexpr std::string_view kProbeAck = "quorvane probe ack mac v1";
// Head of the HMAC message of the probe proof; the 16-byte nonce follows. Five
// bytes: the product, the proof and its version in short.
inline constexpr std::string_view kProbeProof = "qvpp1";

// --- BLE visibility --------------------------------------------------------
// Appended to the device public key under SHA-256; the first 8 bytes are the
// identity token the BLE beacon and the nearby advert carry.
inline constexpr std::string_view kBleVisibility = "quorvane ble visibility v1";

// --- dark sibling advert ---------------------------------------------------
// HKDF-Expand info of the key a device id is sealed under for the devices of
// its own account, and the head of that seal's associated data (the advert
// epoch follows as eight big-endian bytes).
inline constexpr std::string_view kSiblingAdvert = "quorvane sibling advert v1";

// --- Nearby pairing --------------------------------------------------------
// Head of the message each side's device key signs over its ephemeral key.
inline constexpr std::string_view kPairingEphSig = "quorvane nearby pairing eph-sig v1";
// Head of the SHA-256 commitment to the sender's ephemeral key (mode "sas").
inline constexpr std::string_view kPairingCommit = "quorvane nearby pairing commit v1";
// Head of the transcript hash, and of the HKDF info of the pairing key.
inline constexpr std::string_view kPairingTranscript = "quorvane nearby pairing v1";
// Heads of the digests the six SAS digits and the six SAS words are read from.
inline constexpr std::string_view kPairingSasDigits = "quorvane nearby pairing sas digits v1";
inline constexpr std::string_view kPairingSasWords = "quorvane nearby pairing sas words v1";
// HKDF info of the key pairings.bin is sealed under.
inline constexpr std::string_view kPairingStore = "quorvane pairing store v1";
// Heads of the HMACs a pair-state message proves itself with, one per kind
// (the answer to a check and an unpair notice), so a proof made for one kind
// is never a valid proof of the other.
inline constexpr std::string_view kPairStateAckProof = "quorvane pair-state ack proof v1";
inline constexpr std::string_view kPairStateUnpairProof = "quorvane pair-state unpair proof v1";
// Head of the HMAC by which a hello proves the scanned code's nonce (pairing
// QR) or the quick-share code's key.
inline constexpr std::string_view kQuickShareHello = "quorvane quick-share hello v1";
// Heads of the three reconnect proofs over a BLE link, under the pairing key:
// the dialer's opener proof, the dialed side's answer, the dialer's confirm.
inline constexpr std::string_view kReconnectOpenerProof = "quorvane ble reconnect opener v1";
inline constexpr std::string_view kReconnectAuthProof = "quorvane ble reconnect auth v1";
inline constexpr std::string_view kReconnectConfirmProof = "quorvane ble reconnect confirm v1";
inline constexpr std::string_view kLinkOpenerProof = "quorvane ble link opener v1";
// Head of the HMAC a friend's dial tag is cut from: under the two device
// keys' X25519 secret, with the 300-second epoch after it.
inline constexpr std::string_view kFriendDialTag = "quorvane friend-dial tag v1";
// HKDF info head of a cert-link session's transfer key, and the hash head of
// the id under which a relayed transfer is known to both ends.
inline constexpr std::string_view kCertLinkTransfer = "quorvane cert-link transfer key v1";
inline constexpr std::string_view kRelayTransferId = "quorvane relay transfer id v1";

// --- Adding a device -------------------------------------------------------
// HKDF info of the six digits an add-device offer shows (from its enroll id
// and ephemeral key).
inline constexpr std::string_view kEnrollCode = "quorvane enroll code v1";
// HKDF info head of the key one add-device exchange is sealed under (the two
// ephemeral keys follow), and head of the credential envelope's associated data.
inline constexpr std::string_view kEnroll = "quorvane enroll v1";
// SHA-256 head of the joiner's commitment to the code it typed.
inline constexpr std::string_view kEnrollCommit = "quorvane enroll commit v1";
// SHA-256 head of the digest the six words both users compare are read from.
inline constexpr std::string_view kEnrollSas = "quorvane enroll sas v1";
// HMAC head of the proof by which an inviter shows a completed pairing with
// the device it invites into the account.
inline constexpr std::string_view kEnrollInviteProof = "quorvane enroll invite proof v1";
// The two fixed nonces of the exchange key: it seals exactly two messages, one
// in each direction, so each has its own nonce and they never coincide.
inline constexpr std::array<std::uint8_t, 12> kEnrollCodeRevealNonce = {'q', 'v', '-', 'e', 'n', 'r',
                                                                         'o', 'l', 'l', '-', 'c', 'r'};
inline constexpr std::array<std::uint8_t, 12> kEnrollEnvelopeNonce = {'q', 'v', '-', 'e', 'n', 'r',
                                                                       'o', 'l', 'l', '-', 'e', 'v'};
static_assert(kEnrollCodeRevealNonce != kEnrollEnvelopeNonce);

// --- Clipboard sharing ------------------------------------------------------
// HKDF info of a clipboard connection's seal key, and head of an update's
// associated data; the heads of the associated data of a fetch, a pull and a
// pull's answer.
inline constexpr std::string_view kClipboardSeal = "quorvane clipboard seal v1";
inline constexpr std::string_view kClipboardFetch = "quorvane clipboard fetch v1";
inline constexpr std::string_view kClipboardPull = "quorvane clipboard pull v1";
inline constexpr std::string_view kClipboardPullReply = "quorvane clipboard pull-reply v1";

// --- Friend adverts ---------------------------------------------------------
// HKDF info heads of the 8-byte epoch tags by which friends and paired
// devices recognise each other's LAN adverts without a server; the value,
// the advert epoch and any extra bytes follow.
inline constexpr std::string_view kFriendAdvertTag = "quorvane friend advert tag v1";
inline constexpr std::string_view kDarkFriendAdvertTag = "quorvane dark friend advert tag v1";
inline constexpr std::string_view kPairedAdvertTag = "quorvane paired advert tag v1";
// SHA-256 head of a hidden device's rotating advert alias (its run's secret
// and the epoch follow).
inline constexpr std::string_view kDarkAdvertAlias = "quorvane dark advert alias v1";

// HKDF info for the key, and the head of the associated data, of the contact
// records the account's devices keep sealed on the account server (as the
// group records are): the server can neither read nor plant a friend.
inline constexpr std::string_view kContactSyncSeal = "quorvane contact sync seal v1";

// HKDF info head of the key each file of a share link is sealed under; the
// file's decimal index follows it. Readers of a share outside this program
// use the same text.
inline constexpr std::string_view kShareFileKey = "quorvane share file v1";

// --- Sealed mailbox --------------------------------------------------------
// HKDF info head (the envelope's ephemeral key and the recipient key follow)
// of the key that wraps an envelope's file key for its one recipient, and head
// of that wrap's associated data (the recipient key follows).
inline constexpr std::string_view kMailboxWrap = "quorvane mailbox wrap v1";
// Associated data of the sealed metadata document in block 0.
inline constexpr std::string_view kMailboxMeta = "quorvane mailbox meta v1";
// The 16 bytes that stand in the file id's place when the metadata key is
// drawn from the envelope's file key, so it never equals a block key.
inline constexpr std::array<std::uint8_t, 16> kMailboxMetaKeyTag = {'q', 'v', '-', 'm', 'b', 'o', 'x', '-',
                                                                    'm', 'e', 't', 'a', '-', 'v', '1', 0};
// Head of the message a sending device signs so that a recipient can trust the
// sender device named inside an envelope (recipient key, file id, digests and
// offset follow).
inline constexpr std::string_view kMailboxSender = "quorvane mailbox sender v1";

}  // namespace qv::crypto::labels
