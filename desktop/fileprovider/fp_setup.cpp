#include "desktop/fileprovider/fp_setup.h"

#include "core/obs/log.h"
#include "desktop/clipboard/fpipc/fp_places.h"

namespace qv::desktop::fileprovider {
namespace {
constexpr std::string_view kSetupLog = "quorvane_desktop::fileprovider";
}

std::unique_ptr<FileProviderSetup> FileProviderSetup::start(std::shared_ptr<fpipc::ClipStreams> streams,
                                                            clipboard::PasteProgressSinks sinks,
                                                            const fpipc::FileProviderTimings& timings,
                                                            std::shared_ptr<clipboard::PasteMountSlot> slot) {
  std::unique_ptr<FileProviderSetup> setup(new FileProviderSetup());
  setup->slot_ = std::move(slot);
  // A new layout asks the program to list again; before the program runs (or
  // once it is stopped) there is no one to ask.
  setup->mount_ = std::make_shared<clipboard::PasteMount>([e = setup->enumerator_] {
    std::lock_guard lock(e->mu);
    if (e->domain) e->domain->signal_fp_enumerator();
  });
  sinks.mounted_clip_of = [m = std::weak_ptr(setup->mount_)](const std::string& item_id) -> std::optional<std::string> {
    auto mount = m.lock();
    if (!mount) return std::nullopt;
    auto found = mount->find_mount_item(item_id);
    if (!found) return std::nullopt;
    return found->clip_id;
  };
  setup->progress_ = std::make_shared<clipboard::PasteProgressPublisher>(std::move(sinks), timings);
  // Connections may outlive this object by a moment: the source keeps the
  // mount, and the sink the publisher, alive until the last one ends.
  auto mount = setup->mount_;
  std::shared_ptr<fpipc::FpClipSource> source(new fpipc::PasteMountClipSource(*mount, std::move(streams)),
                                              [mount](fpipc::FpClipSource* s) { delete s; });
  fpipc::FpProgressSink sink = [p = setup->progress_](const fpipc::FpFetchProgress& r) { p->publish_paste_progress(r); };
  // 3. The socket the FUSE program asks.
  setup->server_ = fpipc::start_fp_socket_server(std::move(source), std::move(sink), timings);
  if (!setup->server_) return setup;
  if (setup->slot_) setup->slot_->set({setup->mount_, std::nullopt});
  // 4. The FUSE program and its mount.
  FpDomainOptions options{fpipc::fp_extension_path(), setup->server_->path(), fpipc::fp_mount_point_path()};
  auto domain = FpDomain::register_fp_domain(options);
  if (!domain) {
    log::warn(kSetupLog, domain.error());
    return setup;
  }
  setup->domain_ = std::move(*domain);
  {
    std::lock_guard lock(setup->enumerator_->mu);
    setup->enumerator_->domain = setup->domain_.get();
  }
  if (setup->slot_) setup->slot_->set({setup->mount_, std::filesystem::path(setup->domain_->mount_root())});
  return setup;
}

FileProviderSetup::~FileProviderSetup() {
  if (slot_) slot_->clear();
  {
    std::lock_guard lock(enumerator_->mu);
    enumerator_->domain = nullptr;
  }
  domain_.reset();
  server_.reset();
}

}  // namespace qv::desktop::fileprovider
