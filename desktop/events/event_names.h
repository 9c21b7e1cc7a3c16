// The names of the front-end events, grouped by the listener interface (or
// shell code) that raises them, and the attention set: the eleven events that
// bring the main window forward before they are delivered.
//
// QV_EVENT_NAMES(X) expands X(name) once per event and gives the constants
// event::onProgress and its kin, and the name table.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

// clang-format off
#define QV_EVENT_NAMES(X) \
  X(onProgress) \
  X(onPathDropped) \
  X(onPathRestored) \
  X(onBytesSent) \
  X(onFileCompleted) \
  X(onSessionFailed) \
  X(onTransferBlocked) \
  X(onTransferResumed) \
  X(onGuidedStep) \
  X(onTransferCancelled) \
  X(onIncomingSession) \
  X(onIncomingProgress) \
  X(onIncomingFileCompleted) \
  X(onIncomingSessionFailed) \
  X(onIncomingNearbySession) \
  X(onQuickShareIncoming) \
  X(onIncomingOffer) \
  X(onOfferStatus) \
  X(onMailboxNotify) \
  X(onTransferFallbackAvailable) \
  X(onTransferHistoryChanged) \
  X(onOfferSessionStarted) \
  X(onFriendSendStarted) \
  X(onOfferDismissed) \
  X(onSettingsChanged) \
  X(onFriendSendReceipt) \
  X(onGroupSendsChanged) \
  X(onShareUploadProgress) \
  X(onFriendRequest) \
  X(onFriendAccepted) \
  X(onFriendPresence) \
  X(onFriendsChanged) \
  X(onGroupsChanged) \
  X(onNearbyFriendAsk) \
  X(onNearbyFriendAnswer) \
  X(onPeerTransferPhase) \
  X(onPeerLinkState) \
  X(onPeerWifiConsentRequest) \
  X(onPeerWifiLinkState) \
  X(onPeerWifiCapabilitiesChanged) \
  X(onUnifiedDeviceAppeared) \
  X(onUnifiedDeviceUpdated) \
  X(onUnifiedDeviceLost) \
  X(onBleDeviceFound) \
  X(onRosterUpdated) \
  X(onAccountRevoked) \
  X(onNearbyDeviceAppeared) \
  X(onNearbyDeviceLost) \
  X(onNearbyDiscoveryStopped) \
  X(onPeerAppeared) \
  X(onPeerLost) \
  X(onDiscoveryStopped) \
  X(onPairingSasReady) \
  X(onPairingVerified) \
  X(onPairingFailed) \
  X(onPairingWaiting) \
  X(onPairingStateChanged) \
  X(onNearbyVisibilityChanged) \
  X(onQuickShareArmed) \
  X(onQuickShareDisarmed) \
  X(onQuickShareLaneDown) \
  X(onQuickShareEstablished) \
  X(onQuickShareSasReady) \
  X(onQuickShareFailed) \
  X(onQuickShareDone) \
  X(onQuickShareSessionEnded) \
  X(onSasReady) \
  X(onEnrollmentCompleted) \
  X(onEnrollmentFailed) \
  X(onEnrollmentAborted) \
  X(onEnrollmentInvite) \
  X(onEnrollOfferSeen) \
  X(onClipboardText) \
  X(onClipboardFilesPending) \
  X(onClipboardFilesReady) \
  X(onClipboardHistoryChanged) \
  X(onClipboardFailed) \
  X(onClipboardFileBlocked) \
  X(onClipboardPasteProgress) \
  X(onShareLink) \
// clang-format on

namespace qv::desktop {

namespace event {
#define QV_EVENT_CONSTANT(name) inline constexpr std::string_view name = #name;
QV_EVENT_NAMES(QV_EVENT_CONSTANT)
#undef QV_EVENT_CONSTANT
}  // namespace event

inline constexpr std::array kEventNames = {
#define QV_EVENT_TEXT(name) event::name,
    QV_EVENT_NAMES(QV_EVENT_TEXT)
#undef QV_EVENT_TEXT
};

// In the fixed order the emitter compares them.
inline constexpr std::array kAttentionEvents = {
    event::onIncomingOffer,
    event::onEnrollmentInvite,
    event::onClipboardFileBlocked,
    event::onTransferFallbackAvailable,
    event::onPairingSasReady,
    event::onIncomingNearbySession,
    event::onQuickShareSasReady,
    event::onQuickShareIncoming,
    event::onPeerWifiConsentRequest,
    event::onGuidedStep,
    event::onNearbyFriendAsk,
};

// True for the eleven events that surface the main window (length first, then
// the bytes).
constexpr bool is_attention_event(std::string_view name) {
  for (std::string_view a : kAttentionEvents) {
    if (a.size() == name.size() && a == name) return true;
  }
  return false;
}

namespace event_names_check {

consteval bool all_unique() {
  auto sorted = kEventNames;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

consteval bool attention_set_is_named() {
  return std::all_of(kAttentionEvents.begin(), kAttentionEvents.end(), [](std::string_view a) {
    return std::find(kEventNames.begin(), kEventNames.end(), a) != kEventNames.end();
  });
}

consteval bool all_start_with_on() {
  return std::all_of(kEventNames.begin(), kEventNames.end(), [](std::string_view n) {
    return n.size() > 2 && n.starts_with("on") && n[2] >= 'A' && n[2] <= 'Z';
  });
}

static_assert(kEventNames.size() == 80, "the front end listens for 80 event names");
static_assert(kAttentionEvents.size() == 11, "eleven events need the user's attention");
static_assert(all_unique(), "event names must be unique");
static_assert(attention_set_is_named(), "every attention event is an event");
static_assert(all_start_with_on(), "event names are \"on\" and a CamelCase phrase");

}  // namespace event_names_check

}  // namespace qv::desktop
