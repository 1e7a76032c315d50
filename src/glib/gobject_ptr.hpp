#pragma once
// Owning handles for GLib-side objects.
#include <glib-object.h>

#include <memory>

namespace korvel {

// A deleter that hands a pointer, unless null, to the C library's own release function.
template <auto release>
struct ReleasedBy {
  template <typename T>
  void operator()(T* handle) const {
    if (handle != nullptr) release(handle);
  }
};

using GObjectUnref = ReleasedBy<g_object_unref>;
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

using GCharPtr = std::unique_ptr<char, ReleasedBy<g_free>>;

using GErrorPtr = std::unique_ptr<GError, ReleasedBy<g_error_free>>;

using GVariantPtr = std::unique_ptr<GVariant, ReleasedBy<g_variant_unref>>;

}  // namespace korvel
