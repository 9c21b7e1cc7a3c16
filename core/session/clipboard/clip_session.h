// Clipboard sharing as the session runs it: the route admission hands a
// clipboard connection to, the dial of a sibling's clipboard connection, the
// publish of a copied text to every sibling that shows a LAN address, the
// switch and the shell's listener.
//
// publish_text_clip and dial_clip_wire block on the LAN: call them from a
// plain thread (the pasteboard watcher's), never from a runtime worker.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/clipboard_listener.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/clipboard/clip_connection.h"
#include "core/services/discovery/unified_device_row.h"

namespace qv::session {
class CoreSession;
}

namespace qv::clipboard {

// The handler of an admitted clipboard-hello line. Holds the core weakly.
std::function<boost::asio::awaitable<Status>(std::shared_ptr<ports::ControlTransport>)> clipboard_conn_route(
    const std::shared_ptr<session::CoreSession>& core);

// What both ends of a clipboard connection use of this core.
ClipPeerHost clip_peer_host(session::CoreSession& core);

struct ClipPushTarget {
  std::string device_id;
  std::string lan_control_addr;
  friend bool operator==(const ClipPushTarget&, const ClipPushTarget&) = default;
};

// Every same-account row with a device id and a LAN control address, in order.
std::vector<ClipPushTarget> clip_push_targets(const std::vector<discovery::UnifiedDeviceRow>& rows);
// The push targets of the core's unified device list now.
std::vector<ClipPushTarget> current_clip_push_targets(session::CoreSession& core);

// Dials the target's LAN control address, opens a clipboard connection to
// the device it names (within the exchange bound) and runs `on_wire` on it.
// InvalidArgument "bad lan_control_addr {}: {}", Transport "clipboard: peer
// at {} did not complete the KEX in time", the dial's, the exchange's or
// on_wire's error.
Status dial_clip_wire(session::CoreSession& core, const ClipPushTarget& target,
                      const std::function<boost::asio::awaitable<Status>(ClipWire&)>& on_wire);

struct ClipPublishReport {
  std::string clip_id;  // empty: nothing was published (a repeat or a debounced copy)
  std::size_t targets = 0;
  std::size_t sent = 0;
};

// A text copied on this device: published to every push target, unless it
// follows the previous local text within the debounce bound or repeats what
// just arrived or was just published (the echo window). Disabled when
// sharing is off, PayloadTooLarge above 65,536 bytes.
Result<ClipPublishReport> publish_text_clip(session::CoreSession& core, std::string text);

// Files and folders copied on this device, published as one file clip to
// every push target and served to whoever of them fetches it. The clip id;
// "" when nothing was published (a copy within the debounce bound of the
// last one, or the same files as a clip that just arrived or was just
// published). A copy above the background bound is announced at once with
// zero digests and hashed on a thread of its own. Disabled when sharing is
// off; collect_copied_files' errors, the hashing's, PayloadTooLarge for an
// announcement over 122,880 bytes. Every failure but Disabled stands the clip
// down (the shell hears "clip-publish-failed: {error}").
Result<std::string> publish_file_clip(session::CoreSession& core, const std::vector<std::filesystem::path>& paths);

// A local copy could not be published: it is no longer back-filled, and the
// listener hears Failed "clip-publish-failed: {error}" with no clip id.
void stand_down_local_clip(session::CoreSession& core, const QvError& error);

// Pushes `clip` to every push target, one after another; asks for a wake when
// some sibling missed it. The devices reached.
ClipPublishReport clipboard_publish_fanout(session::CoreSession& core, const ClipRecord& clip);

// Sends the text of history row `key` again, as a new clip, to the one
// device `device_id` over the LAN. Disabled when sharing is off;
// InvalidArgument "clipboard history {} has no re-sendable text" for a file
// row or an unknown key; NoLanPath when the device shows no LAN address; the
// push's error.
Status resend_clip_history_row(session::CoreSession& core, std::string_view key, std::string_view device_id);

// A device of the account was sighted on the LAN: when the clip copied here
// still owns the clipboard and the device has not had it in this window, it
// is pushed to it on a thread of its own (up to five attempts, 1, 2, 4 and 8 s
// apart; after the last the device is armed again for its next sighting).
void clip_backfill_on_sighting(session::CoreSession& core, std::string_view device_id);

// Switches sharing on or off and writes clipboard_prefs.json.
Status set_clipboard_enabled(session::CoreSession& core, bool enabled);

void set_clipboard_listener(session::CoreSession& core, std::shared_ptr<ClipboardListener> listener);

}  // namespace qv::clipboard
