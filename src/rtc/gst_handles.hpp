#pragma once
// Owning handles for what the native connection holds of GStreamer, each released the one way
// GStreamer asks for, and the hand-over of callback data to GLib, which gives each datum back
// exactly once when it lets go of it.
#include "glib/gobject_ptr.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>

namespace korvel {

// An element, pad, bus or other GstObject. Take a new element with `owned_element`, which sinks
// its floating reference.
template <typename T>
using GstPtr = std::unique_ptr<T, ReleasedBy<gst_object_unref>>;

// GStreamer's headers define these two `static inline`, which would make each unit's handle type
// its own; these forwarders are one function in every unit.
inline void unref_promise(GstPromise* promise) { gst_promise_unref(promise); }
inline void unref_caps(GstCaps* caps) { gst_caps_unref(caps); }
inline void unref_buffer(GstBuffer* buffer) { gst_buffer_unref(buffer); }

using PromisePtr = std::unique_ptr<GstPromise, ReleasedBy<unref_promise>>;
using SessionDescriptionPtr =
    std::unique_ptr<GstWebRTCSessionDescription, ReleasedBy<gst_webrtc_session_description_free>>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, ReleasedBy<gst_sdp_message_free>>;
using StructurePtr = std::unique_ptr<GstStructure, ReleasedBy<gst_structure_free>>;
using CapsPtr = std::unique_ptr<GstCaps, ReleasedBy<unref_caps>>;
using BufferPtr = std::unique_ptr<GstBuffer, ReleasedBy<unref_buffer>>;
using BytesPtr = std::unique_ptr<GBytes, ReleasedBy<g_bytes_unref>>;

// A new element of `factory`, owned here rather than floating; null when the factory is missing.
inline GstPtr<GstElement> owned_element(const char* factory, const char* name = nullptr) {
  GstElement* element = gst_element_factory_make(factory, name);
  return GstPtr<GstElement>(element != nullptr ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

// Callback data handed to GLib: `glib_datum` gives up ownership, and the matching release
// function, given to GLib as the datum's destroy notify, takes it back and frees it.
template <typename T>
gpointer glib_datum(std::unique_ptr<T> datum) {
  return datum.release();
}

template <typename T, typename... Args>
gpointer make_glib_datum(Args&&... args) {
  return glib_datum(std::make_unique<T>(std::forward<Args>(args)...));
}

template <typename T>
void release_datum(gpointer data) {
  std::unique_ptr<T> taken(static_cast<T*>(data));
}

// The same for a signal handler's datum, which GLib releases with its closure.
template <typename T>
void release_closure_datum(gpointer data, GClosure*) {
  release_datum<T>(data);
}

template <typename T>
T& datum_of(gpointer data) {
  return *static_cast<T*>(data);
}

}  // namespace korvel
