// The send-session commands: open a send to a device, name the local file
// behind each announced file, start the transfer, and describe a local file
// before it is announced. The shell keeps one SendEntry per open session in
// CoreState.send.
#include <memory>

#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/retry_send.h"
#include "core/services/sessions/sender/send_start.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/file_meta_args.h"
#include "desktop/events/transfer_events.h"
#include "desktop/state/send_sessions.h"

namespace qv::desktop {
namespace {

// The three create commands differ only in the key that names the peer.
template <const char* PeerKey>
std::expected<OffloadWork, Rejection> create_send_session_command(CommandContext& c) {
  auto peer = arg_string(c, PeerKey);
  if (!peer) return std::unexpected(std::move(peer.error()));
  auto files = deserialize_file_metas(c);
  if (!files) return std::unexpected(std::move(files.error()));
  // The core is looked up before the file list is checked for being empty, so a request that fails
  // on both counts is rejected for the missing core.
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  if (files->empty()) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "no files in nearby send session"));
  // Shared by the core's send and the SendEntry, so both work with the same listener object.
  auto listener = std::make_shared<ShellSendListener>(c.shell.app());
  std::vector<transfer::FileMeta> metas;
  metas.reserve(files->size());
  for (const auto& f : *files) {
    // Every file is converted before anything is offloaded; one bad entry rejects the command
    // while no session has been opened yet.
    auto m = file_meta_to_core(f);
    if (!m) return std::unexpected(Rejection::error(m.error()));
    metas.push_back(std::move(*m));
  }
  // The work holds the core and the shell state by handle, as it may run after this command and
  // its context are done. It is mutable so that the captured file list can be moved into the
  // entry.
  return OffloadWork([core = std::move(*core), state = c.shell.state_handle(), peer = std::move(*peer),
                      files = std::move(*files), metas = std::move(metas), listener]() mutable -> Answer {
    auto opened = sessions::run_nearby_send_ladder(*core, peer, metas, listener, false);
    // A failed open returns before any entry is inserted, so the shell keeps no session for it.
    if (!opened) return std::unexpected(Rejection::qv(std::move(opened.error())));
    std::vector<SessionFile> list;
    list.reserve(files.size());
    // Each path starts empty. The set_send_file_path commands fill it in, and
    // start_transfer_command refuses a file whose path is still empty.
    for (auto& f : files) list.push_back(SessionFile{std::move(f), {}});
    auto entry = std::make_shared<SendEntry>(std::move(*opened), listener, std::move(list));
    // Copied out first, because the next line moves the entry away and leaves this pointer null.
    const std::string id = entry->session_id();
    insert_send_session(*state, std::move(entry));
    return respond_string(id);
  });
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kReceiverDeviceId[] = "receiverDeviceId";
constexpr char kNearbyDeviceId[] = "nearbyDeviceId";

// Sets the path of the first file and leaves the others as they are, so it suits a session with a
// single file; set_send_file_paths_command handles lists. With an empty list nothing is stored and
// the answer is still unit.
Answer set_send_file_path_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = arg_string(c, "localPath");
  if (!path) return std::unexpected(std::move(path.error()));
  auto entry = session_by_id(c.shell.state(), *id);
  if (!entry) return std::unexpected(Rejection::error(entry.error()));
  (*entry)->files.with([&](auto& files) {
    if (!files.empty()) files.front().path = *path;
  });
  return respond_unit();
}

Answer set_send_file_paths_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto paths = deserialize_file_path_entries(c);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto entry = session_by_id(c.shell.state(), *id);
  if (!entry) return std::unexpected(Rejection::error(entry.error()));
  // Matching and storing happen within one access to the list; the result is carried out of the
  // callback so that a failure can be answered as a rejection.
  auto attached = (*entry)->files.with([&](auto& files) { return attach_file_paths(files, *paths); });
  if (!attached) return std::unexpected(Rejection::error(attached.error()));
  return respond_unit();
}

// All checks run before the work is built, and the session is dropped only through the guard made
// after them. A start rejected here therefore leaves the session in place, and the caller can set
// the missing path and start again.
std::expected<OffloadWork, Rejection> start_transfer_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto entry = session_by_id(c.shell.state(), *id);
  if (!entry) return std::unexpected(Rejection::error(entry.error()));
  // The callback returns a copy, so path changes made after this point do not reach the manifest
  // being built.
  auto files = (*entry)->files.with([](const auto& f) { return f; });
  if (files.empty()) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "no files for session"));
  std::vector<sessions::SendFile> manifest;
  manifest.reserve(files.size());
  for (const auto& f : files) {
    // The first file without a path stops the start and is named: with three files and paths for
    // the first and third, the message carries the second one's file_id.
    if (f.path.empty()) {
      return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "no local file path set for file " + f.meta.file_id +
                                              " (call set_send_file_paths)"));
    }
    auto m = file_meta_to_core(f.meta);
    if (!m) return std::unexpected(Rejection::error(m.error()));
    manifest.push_back(sessions::SendFile{std::move(*m), f.path});
  }
  // The entry goes once the send has ended, whatever the outcome; an offload
  // thread that never ran drops the work, and with it this guard.
  struct DropEntry {
    DropEntry(std::shared_ptr<CoreState> s, std::string i) : state(std::move(s)), id(std::move(i)) {}
    // Copying is ruled out because the destructor removes the session: a destroyed copy would drop
    // it while the send is still running.
    DropEntry(const DropEntry&) = delete;
    DropEntry& operator=(const DropEntry&) = delete;
    ~DropEntry() { remove_send_session(*state, id); }
    std::shared_ptr<CoreState> state;
    std::string id;
  };
  // Held by shared_ptr, so the closure can be moved or copied around while a single guard exists;
  // the removal runs when its last owner goes.
  auto drop = std::make_shared<DropEntry>(c.shell.state_handle(), *id);
  return OffloadWork([core = std::move(*core), entry = std::move(*entry), manifest = std::move(manifest),
                      drop = std::move(drop)]() mutable -> Answer {
    sessions::CoreTransferRequest request;
    request.manifest = std::move(manifest);
    request.keep_for_retry = true;
    // The handle belongs to the entry, which is why the work keeps its own reference to the entry
    // until this call returns.
    auto sent = sessions::start_core_transfer(*core, entry->handle, std::move(request));
    // Lets go of the entry first and the guard second, both before the answer is made, rather than
    // leaving it to the closure's own destruction.
    entry.reset();
    drop.reset();
    return respond_status(sent);
  });
}

// Describes a file without needing a core or a session. The block size is checked up front, so a
// bad one is rejected before the file is touched; reading the file is left to the offloaded work.
std::expected<OffloadWork, Rejection> read_file_meta_command(CommandContext& c) {
  auto path = arg_string(c, "localPath");
  if (!path) return std::unexpected(std::move(path.error()));
  auto block_size = u32_arg(c, "blockSize");
  if (!block_size) return std::unexpected(std::move(block_size.error()));
  if (auto ok = check_describe_block_size(*block_size); !ok) return std::unexpected(Rejection::error(ok.error()));
  return OffloadWork([path = std::move(*path), block_size = *block_size]() -> Answer {
    auto meta = transfer::file_meta_of(path, block_size);
    if (!meta) return std::unexpected(Rejection::qv(std::move(meta.error())));
    // Converts from the core's form to the shell's, the opposite direction to file_meta_to_core
    // above.
    return serialize_file_manifest_entry(file_meta_to_input(*meta));
  });
}

}  // namespace

void install_send_commands(CommandTable& t) {
  t.async(CommandId::create_send_session, create_send_session_command<kReceiverDeviceId>);
  t.async(CommandId::create_nearby_send_session, create_send_session_command<kNearbyDeviceId>);
  // Registered with the same instantiation as the command above, so the two ids behave
  // identically.
  t.async(CommandId::create_nearby_send_session_ble, create_send_session_command<kNearbyDeviceId>);
  // The two path setters touch just the shell's own entry and answer directly, so they are sync;
  // opening, sending and reading files are offloaded.
  t.sync(CommandId::set_send_file_path, set_send_file_path_command);
  t.sync(CommandId::set_send_file_paths, set_send_file_paths_command);
  t.async(CommandId::start_transfer, start_transfer_command);
  t.async(CommandId::read_file_meta, read_file_meta_command);
}

}  // namespace qv::desktop
