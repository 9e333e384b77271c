// Move-only owners for the C resources the library handles.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace ptz {

// A descriptor closed on destruction; release() hands it over.
class UniqueFd {
public:
  UniqueFd () = default;
  explicit UniqueFd (int fd) : fd_ (fd) {}
  UniqueFd (const UniqueFd &) = delete;
  UniqueFd &operator= (const UniqueFd &) = delete;
  UniqueFd (UniqueFd &&other) noexcept : fd_ (other.release ()) {}
  UniqueFd &operator= (UniqueFd &&other) noexcept
  {
    reset (other.release ());
    return *this;
  }
  ~UniqueFd () { reset (); }

  int get () const { return fd_; }
  bool valid () const { return fd_ >= 0; }
  int release () { return std::exchange (fd_, -1); }
  void reset (int fd = -1)
  {
    if (fd_ >= 0)
      ::close (fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

template <typename T, auto Free> struct FreeWith {
  void operator() (T *p) const { Free (p); }
};

using GCharPtr = std::unique_ptr<gchar, FreeWith<gchar, g_free>>;
using GErrorPtr = std::unique_ptr<GError, FreeWith<GError, g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, FreeWith<GVariant, g_variant_unref>>;
using GArrayPtr = std::unique_ptr<GArray, FreeWith<GArray, g_array_unref>>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, FreeWith<GKeyFile, g_key_file_unref>>;
using GStrvPtr = std::unique_ptr<gchar *, FreeWith<gchar *, g_strfreev>>;
using GDBusNodeInfoPtr
    = std::unique_ptr<GDBusNodeInfo, FreeWith<GDBusNodeInfo, g_dbus_node_info_unref>>;

inline void unref_object (gpointer object) { g_object_unref (object); }

// A GObject reference of any GObject type.
template <typename T> using GObjectPtr = std::unique_ptr<T, FreeWith<void, unref_object>>;

// Takes a possibly floating variant and owns a full reference to it.
inline GVariantPtr take_variant (GVariant *variant)
{
  return GVariantPtr (variant ? g_variant_ref_sink (variant) : nullptr);
}

// Out-parameter adaptor: `GError *` slot that fills a GErrorPtr.
class ErrorSlot {
public:
  ErrorSlot () = default;
  ErrorSlot (const ErrorSlot &) = delete;
  ErrorSlot &operator= (const ErrorSlot &) = delete;
  ~ErrorSlot ()
  {
    if (error_)
      g_error_free (error_);
  }
  GError **out () { return &error_; }
  GError *get () const { return error_; }
  explicit operator bool () const { return error_ != nullptr; }
  const char *message () const { return error_ ? error_->message : ""; }

private:
  GError *error_ = nullptr;
};

} // namespace ptz
