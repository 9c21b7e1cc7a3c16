// Small owners for GDBus calls: a GError slot and a reply variant, both freed
// on scope exit, and the blocking method call and property read every D-Bus
// client of the tree makes through them.
//
//   GVariantRef r = gdbus_call(bus, kName, path, iface, "GetDevices", nullptr, G_VARIANT_TYPE("(ao)"), &why);
//   if (!r) return fail(ErrorKind::Transport, why);
//
// Thread-safe as GDBus is: a connection may be called from any thread.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>

namespace qv::platform {

// A GError* filled by a GLib call, freed on scope exit.
struct GErrorSlot {
  GError* error = nullptr;
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// One reference to a GVariant (a reply or an unboxed value), dropped on scope exit.
class GVariantRef {
 public:
  explicit GVariantRef(GVariant* value = nullptr) : v_(value) {}
  GVariantRef(const GVariantRef&) = delete;
  GVariantRef& operator=(const GVariantRef&) = delete;
  GVariantRef(GVariantRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  GVariantRef& operator=(GVariantRef&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = std::exchange(o.v_, nullptr);
    }
    return *this;
  }
  ~GVariantRef() { reset(); }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  void reset() {
    if (v_) g_variant_unref(std::exchange(v_, nullptr));
  }
  GVariant* v_ = nullptr;
};

inline constexpr gint kGdbusCallTimeoutMs = 5'000;

// A blocking method call. `params` (floating) is consumed. On failure the
// reply is empty and `why` (when given) holds the bus's text.
inline GVariantRef gdbus_call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                              const char* method, GVariant* params, const GVariantType* reply_type,
                              std::string* why = nullptr, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
  if (!bus) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    if (why) *why = "the bus cannot be reached";
    return GVariantRef{};
  }
  GErrorSlot e;
  GVariantRef r{g_dbus_connection_call_sync(bus, name, path, iface, method, params, reply_type, flags,
                                            kGdbusCallTimeoutMs, nullptr, &e.error)};
  if (!r && why) *why = e.text();
  return r;
}

// The unboxed value of one property, or none when it cannot be read.
inline std::optional<GVariantRef> gdbus_property(GDBusConnection* bus, const char* name, const char* path,
                                                 const char* iface, const char* property) {
  GVariantRef r = gdbus_call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", iface, property), G_VARIANT_TYPE("(v)"));
  if (!r) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(r.get(), "(v)", &inner);
  return std::optional<GVariantRef>(std::in_place, inner);
}

}  // namespace qv::platform
