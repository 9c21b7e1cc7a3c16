// Answers the kernel's requests for clip files through callbacks that share one Impl. A request
// for an entry turns its inode into an id, finds that id in a listing that current() refreshes
// when it is old, and replies; reads go on to the content cache for a descriptor to splice from.
// Handlers run on several threads, so mu guards the listing, inode tables and handles, and is let
// go before a LIST, a fetch or a kernel notification. The define has to precede the libfuse
// include, which picks its API by it.
#define FUSE_USE_VERSION 312
#include "fileprovider/fuse_provider.h"

#include <fmt/format.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "core/obs/log.h"
#include "fileprovider/ipc_client.h"
#include "fileprovider/listing.h"

namespace qv::fileprovider {
namespace {
constexpr std::string_view kFuseLog = "quorvane_fileprovider::fuse";
}

// The returned function owns its copy of the path and timings, so it can outlive the caller. The
// connection lasts for one LIST and closes when the client goes out of scope.
ListFn socket_lister(std::string socket_path, desktop::fpipc::FileProviderTimings timings) {
  return [socket_path = std::move(socket_path), timings]() -> FpClientResult<std::vector<QVClipEntry>> {
    auto c = IPCClient::connect(socket_path, timings);
    if (!c) return std::unexpected(c.error());
    return (*c)->list();
  };
}

struct FuseProvider::Impl {
  FuseProviderOptions opt;
  std::unique_ptr<ContentCache> cache;
  fuse_session* se = nullptr;
  bool mounted = false;

  std::mutex mu;  // the listing, the inode table and the open handles
  std::vector<QVClipEntry> listing;
  // Unset until a LIST has succeeded, so the first call of current() goes to the desktop program
  // whatever the clock says.
  std::optional<std::uint64_t> listed_at_ms;
  // The two maps mirror each other and only grow: an id keeps its inode number for the life of the
  // mount, and a number is not given to a second id.
  std::map<std::string, fuse_ino_t> ino_of_id;
  std::map<fuse_ino_t, std::string> id_of_ino;
  fuse_ino_t next_ino = FUSE_ROOT_ID + 1;
  // The id and size as they were at open. Reads use this copy and not the listing, so an open file
  // stays readable after its entry has left the listing.
  struct Handle {
    std::string id;
    std::uint64_t size = 0;
  };
  std::map<std::uint64_t, Handle> handles;
  std::uint64_t next_fh = 1;

  // The caller holds mu. A known id gets its old number back and next_ino stays put; a new one
  // takes next_ino, the first being 2 because the root has 1.
  fuse_ino_t ino_for(const std::string& id) {
    auto [it, fresh] = ino_of_id.emplace(id, next_ino);
    if (fresh) id_of_ino[next_ino++] = id;
    return it->second;
  }

  // The listing, from the cache while it is young.
  FpClientResult<std::vector<QVClipEntry>> current(bool fresh = false) {
    {
      std::lock_guard lk(mu);
      // With listing_ms at 2000, a listing taken at 10000 is still used at 11999 and replaced at
      // 12000. `fresh` skips this test.
      if (!fresh && listed_at_ms && opt.clock->mono_ms() - *listed_at_ms < opt.timings.listing_ms) return listing;
    }
    // Called without mu, so a slow desktop program does not hold up reads and releases. Two
    // threads may therefore list at once, and the later to finish sets the stored listing.
    auto got = opt.list();
    if (!got) {
      qv::log::warn(kFuseLog, fmt::format("LIST failed: {}", got.error().message));
      // The stored listing and its time stay as they were, so the next call tries again; the
      // caller gets the error, not the old entries.
      return got;
    }
    std::lock_guard lk(mu);
    listing = *got;
    listed_at_ms = opt.clock->mono_ms();
    return got;
  }

  std::optional<std::string> id_of(fuse_ino_t ino) {
    std::lock_guard lk(mu);
    auto it = id_of_ino.find(ino);
    if (it == id_of_ino.end()) return std::nullopt;
    return it->second;
  }

  // A null `e` stands for a folder without an entry at hand: the root, or the "." and ".." rows of
  // op_readdir. The write bits grant nothing, as the mount is read-only and op_open refuses
  // writers.
  struct stat attr_of(fuse_ino_t ino, const QVClipEntry* e) {
    struct stat st{};
    st.st_ino = ino;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    if (!e) {
      st.st_mode = S_IFDIR | 0500;
      st.st_nlink = 2;
    } else if (e->isDir) {
      st.st_mode = S_IFDIR | 0700;
      st.st_nlink = 2;
    } else {
      st.st_mode = S_IFREG | 0600;
      st.st_nlink = 1;
      st.st_size = static_cast<off_t>(e->size);
      // Counted in units of 512 bytes, rounded up: 1025 bytes give 1536 / 512 = 3 blocks, and an
      // empty file gives 0.
      st.st_blocks = static_cast<blkcnt_t>((e->size + 511) / 512);
    }
    return st;
  }

  // libfuse takes seconds, so 1500 ms becomes 1.5. The kernel thus keeps names and attributes for
  // as long as current() keeps a listing.
  double attr_timeout() const { return static_cast<double>(opt.timings.listing_ms) / 1000.0; }

  // The error a failed LIST gives a caller of the file system.
  static int errno_of(const FpClientError&) { return EIO; }

  // The listed entry of the inode `ino` (not the root), or an errno.
  std::expected<QVClipEntry, int> entry_of(fuse_ino_t ino) {
    auto id = id_of(ino);
    if (!id) return std::unexpected(ENOENT);
    auto list = current();
    if (!list) return std::unexpected(errno_of(list.error()));
    for (const auto& e : *list) {
      if (e.id == *id) return e;
    }
    // The inode was handed out earlier, but its id is no longer listed.
    return std::unexpected(ENOENT);
  }

  // The entries in the folder `ino` (the root or a listed folder), or an errno.
  std::expected<std::vector<QVClipEntry>, int> children_of(fuse_ino_t ino) {
    // Stays empty for the root, which makes qvItems pick the entries whose parent is empty.
    std::string key;
    if (ino != FUSE_ROOT_ID) {
      auto id = id_of(ino);
      if (!id) return std::unexpected(ENOENT);
      key = *id;
    }
    auto list = current();
    if (!list) return std::unexpected(errno_of(list.error()));
    // Without this test a folder that has left the listing would look like an empty one instead of
    // a missing one.
    if (ino != FUSE_ROOT_ID &&
        std::none_of(list->begin(), list->end(), [&](const QVClipEntry& e) { return e.id == key; })) {
      return std::unexpected(ENOENT);
    }
    return qvItems(*list, key);
  }
};

namespace {

FuseProvider::Impl* impl_of(fuse_req_t req) { return static_cast<FuseProvider::Impl*>(fuse_req_userdata(req)); }

// Finds the name among the parent's children and gives the entry its inode number. If two children
// share a name, the first listed wins.
void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* p = impl_of(req);
  auto children = p->children_of(parent);
  if (!children) return (void)fuse_reply_err(req, children.error());
  for (const auto& e : *children) {
    if (e.name != name) continue;
    fuse_entry_param ep{};
    {
      std::lock_guard lk(p->mu);
      ep.ino = p->ino_for(e.id);
    }
    ep.attr = p->attr_of(ep.ino, &e);
    ep.attr_timeout = p->attr_timeout();
    ep.entry_timeout = p->attr_timeout();
    return (void)fuse_reply_entry(req, &ep);
  }
  fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto* p = impl_of(req);
  if (ino == FUSE_ROOT_ID) {
    auto st = p->attr_of(ino, nullptr);
    return (void)fuse_reply_attr(req, &st, p->attr_timeout());
  }
  auto e = p->entry_of(ino);
  if (!e) return (void)fuse_reply_err(req, e.error());
  auto st = p->attr_of(ino, &*e);
  fuse_reply_attr(req, &st, p->attr_timeout());
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  auto* p = impl_of(req);
  auto children = p->children_of(ino);
  if (!children) return (void)fuse_reply_err(req, children.error());
  struct Row {
    std::string name;
    struct stat st;
  };
  // Rows are built anew for each call, and `off` is an index into them: 0 is ".", 1 is "..", and
  // the entries follow in listing order.
  std::vector<Row> rows;
  rows.push_back({".", p->attr_of(ino, nullptr)});
  rows.push_back({"..", p->attr_of(FUSE_ROOT_ID, nullptr)});
  for (const auto& e : *children) {
    std::lock_guard lk(p->mu);
    const fuse_ino_t child = p->ino_for(e.id);
    rows.push_back({e.name, p->attr_of(child, &e)});
  }
  std::string buf(size, '\0');
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(off); i < rows.size(); ++i) {
    // Each row carries the offset of the one after it, so a kernel that stopped after row 4 comes
    // back with 5. The return value is the space the row needs, even when it did not fit and
    // nothing was written.
    const std::size_t n = fuse_add_direntry(req, buf.data() + used, size - used, rows[i].name.c_str(), &rows[i].st,
                                            static_cast<off_t>(i + 1));
    if (n > size - used) break;
    used += n;
  }
  // An empty reply tells the kernel that the folder has ended, which is what an offset past the
  // last row gives.
  fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* p = impl_of(req);
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return (void)fuse_reply_err(req, EROFS);
  if (ino == FUSE_ROOT_ID) return (void)fuse_reply_err(req, EISDIR);
  auto e = p->entry_of(ino);
  if (!e) return (void)fuse_reply_err(req, e.error());
  if (e->isDir) return (void)fuse_reply_err(req, EISDIR);
  // Pairs with the release in op_release: one open in the cache for each handle made here, both by
  // the entry's id.
  p->cache->open(e->id, e->size);
  {
    std::lock_guard lk(p->mu);
    fi->fh = p->next_fh++;
    p->handles[fi->fh] = {e->id, e->size};
  }
  // A whole copy keeps the kernel's pages of it: a second read costs what a
  // local file does. Dropping the copy drops the pages too (evict_due).
  fi->keep_cache = p->cache->complete(e->id) ? 1 : 0;
  fuse_reply_open(req, fi);
}

struct ReadInterrupt {
  std::atomic<bool> flag{false};
  ContentCache* cache = nullptr;
};

void on_interrupt(fuse_req_t, void* data) {
  auto* ri = static_cast<ReadInterrupt*>(data);
  // The flag is set before the wake, so a reader that wakes up finds it set.
  ri->flag = true;
  ri->cache->wake();
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* p = impl_of(req);
  FuseProvider::Impl::Handle h;
  {
    std::lock_guard lk(p->mu);
    auto it = p->handles.find(fi->fh);
    if (it == p->handles.end()) return (void)fuse_reply_err(req, EBADF);
    // Copied out so that the fetch below, which may wait long, runs without mu.
    h = it->second;
  }
  ReadInterrupt ri;
  ri.cache = p->cache.get();
  // If the interrupt has already come, libfuse calls on_interrupt from inside this call, so `ri`
  // has to be filled in first.
  fuse_req_interrupt_func(req, on_interrupt, &ri);
  auto range = p->cache->open_range(h.id, h.size, static_cast<std::uint64_t>(off), size, &ri.flag);
  // `ri` lives on this stack frame, so the callback has to be taken back before the function
  // returns.
  fuse_req_interrupt_func(req, nullptr, nullptr);
  if (!range) {
    if (ri.flag) return (void)fuse_reply_err(req, EINTR);
    qv::log::warn(kFuseLog, fmt::format("read of {} at {} failed: {}", h.id, off, range.error().message));
    return (void)fuse_reply_err(req, EIO);
  }
  if (range->length == 0) return (void)fuse_reply_buf(req, nullptr, 0);
  // The bytes go from the copy to the kernel by splice where it can, never
  // through a buffer of this program.
  fuse_bufvec data{};
  data.count = 1;
  data.buf[0].size = range->length;
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
  data.buf[0].fd = range->fd;
  // The copy is laid out like the file itself: the read position in the file is also the position
  // in the descriptor.
  data.buf[0].pos = off;
  if (const int rc = fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE); rc != 0) {
    qv::log::warn(kFuseLog, fmt::format("read of {} at {}: the reply failed ({})", h.id, off, -rc));
  }
  ::close(range->fd);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* p = impl_of(req);
  std::optional<std::string> id;
  {
    std::lock_guard lk(p->mu);
    auto it = p->handles.find(fi->fh);
    if (it != p->handles.end()) id = it->second.id;
  }
  // The cache hears of the release before the handle goes, so a file counted
  // as closed is closed in the cache too.
  if (id) p->cache->release(*id);
  {
    std::lock_guard lk(p->mu);
    p->handles.erase(fi->fh);
  }
  // An error of 0 is how libfuse reports success. A handle that is not in the table gets the same
  // answer.
  fuse_reply_err(req, 0);
}

void refuse(fuse_req_t req) { fuse_reply_err(req, EROFS); }
void op_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { refuse(req); }
void op_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); }
void op_unlink(fuse_req_t req, fuse_ino_t, const char*) { refuse(req); }
void op_rmdir(fuse_req_t req, fuse_ino_t, const char*) { refuse(req); }
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { refuse(req); }
void op_rename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) { refuse(req); }
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { refuse(req); }
void op_setattr(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { refuse(req); }
void op_write(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) { refuse(req); }
void op_create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { refuse(req); }

// Reads are answered by splicing from the copies where the kernel lets us.
void op_init(void*, fuse_conn_info* conn) {
  // Asked for only when the kernel offers it.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
  ops.mkdir = op_mkdir;
  ops.mknod = op_mknod;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.setattr = op_setattr;
  ops.write = op_write;
  ops.create = op_create;
  return ops;
}();

}  // namespace

FpClientResult<std::unique_ptr<FuseProvider>> FuseProvider::mount(FuseProviderOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  std::string folder = impl->opt.cache_folder;
  if (folder.empty()) {
    auto made = make_cache_folder();
    if (!made) return std::unexpected(made.error());
    folder = *made;
  }
  impl->cache = std::make_unique<ContentCache>(folder, impl->opt.connect_fetch, impl->opt.timings, *impl->opt.clock);
  const char* argv[] = {"QuorvaneFileProvider", "-o", "ro,nosuid,nodev,noexec,fsname=quorvane,subtype=quorvane"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  // Impl's address is the user data that impl_of reads back. It stays valid when the unique_ptr
  // moves into the FuseProvider, since the object itself does not move.
  impl->se = fuse_session_new(&args, &kOps, sizeof kOps, impl.get());
  fuse_opt_free_args(&args);  // the session parsed what it needs; libfuse may have copied the list
  if (!impl->se) return std::unexpected(FpClientError{FpClientError::Kind::unreachable, "fuse_session_new failed"});
  if (fuse_session_mount(impl->se, impl->opt.mount_point.c_str()) != 0) {
    // Impl has no destructor that would free the session, and no FuseProvider exists yet to do it.
    fuse_session_destroy(impl->se);
    impl->se = nullptr;
    return std::unexpected(FpClientError{FpClientError::Kind::unreachable,
                                         fmt::format("could not mount {}", impl->opt.mount_point)});
  }
  impl->mounted = true;
  return std::unique_ptr<FuseProvider>(new FuseProvider(std::move(impl)));
}

FuseProvider::FuseProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The session goes first so that no handler can still be using the cache when it is destroyed.
// After exit() `mounted` is false, and the unmount is not repeated.
FuseProvider::~FuseProvider() {
  if (impl_->se) {
    if (impl_->mounted) fuse_session_unmount(impl_->se);
    fuse_session_destroy(impl_->se);
  }
  // Copied because the cache that holds the path is gone by the time the folder is removed; rmdir
  // takes the folder only if it is empty.
  const std::string folder = impl_->cache->folder();
  impl_->cache.reset();
  ::unlink((folder + "/quorvane-fetchContents.log").c_str());
  ::rmdir(folder.c_str());
}

int FuseProvider::run() {
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  const int rc = fuse_session_loop_mt(impl_->se, cfg);
  fuse_loop_cfg_destroy(cfg);
  return rc;
}

void FuseProvider::exit() {
  // Marked as ended before the unmount wakes the loop, so that the workers stop.
  fuse_session_exit(impl_->se);
  // The loop waits in a read of the device; an unmount ends it.
  if (impl_->mounted) {
    fuse_session_unmount(impl_->se);
    impl_->mounted = false;
  }
}

void FuseProvider::relist() {
  std::vector<QVClipEntry> before;
  {
    std::lock_guard lk(impl_->mu);
    before = impl_->listing;
  }
  auto now = impl_->current(true);
  // A failed LIST changes nothing: the kernel's entries and the copies stay.
  if (!now) return;
  const auto old_key = qvListingKey(before);
  // A listing without a key counts as changed, since nothing shows that its ids still mean the
  // same entries.
  if (old_key && old_key == qvListingKey(*now)) return;
  // The old generation's names and inodes go at once, not when their time-out runs out.
  std::vector<std::string> listed;
  for (const auto& e : *now) listed.push_back(e.id);
  for (const auto& e : before) {
    fuse_ino_t ino = 0;
    fuse_ino_t parent = FUSE_ROOT_ID;
    {
      // Held for the table lookups only. The notifications below enter the kernel, which may wait
      // for a request whose handler needs mu.
      std::lock_guard lk(impl_->mu);
      auto it = impl_->ino_of_id.find(e.id);
      if (it != impl_->ino_of_id.end()) ino = it->second;
      if (!e.parent.empty()) {
        auto pt = impl_->ino_of_id.find(e.parent);
        if (pt != impl_->ino_of_id.end()) parent = pt->second;
      }
    }
    fuse_lowlevel_notify_inval_entry(impl_->se, parent, e.name.c_str(), e.name.size());
    // Offset 0 with length 0 drops all the cached pages of the inode. An entry that never got an
    // inode has none to drop.
    if (ino != 0) fuse_lowlevel_notify_inval_inode(impl_->se, ino, 0, 0);
  }
  impl_->cache->forget_except(listed);
}

void FuseProvider::remove_cache() {
  // Taking an error code keeps remove_all from throwing; a failure is ignored.
  std::error_code ec;
  std::filesystem::remove_all(impl_->cache->folder(), ec);
}

std::size_t FuseProvider::open_files() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handles.size();
}

void FuseProvider::evict_due() {
  for (const auto& id : impl_->cache->evict_due()) {
    fuse_ino_t ino = 0;
    {
      std::lock_guard lk(impl_->mu);
      auto it = impl_->ino_of_id.find(id);
      if (it != impl_->ino_of_id.end()) ino = it->second;
    }
    // The kernel may still hold pages of the dropped copy, kept because of keep_cache in op_open.
    if (ino != 0) fuse_lowlevel_notify_inval_inode(impl_->se, ino, 0, 0);
  }
}

}  // namespace qv::fileprovider
