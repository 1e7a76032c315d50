/*
 * Adjusts the libnice agents inside a GStreamer bin in two separate steps. Pacing is applied from
 * a signal as elements are added, so it must be connected before the nice elements arrive; those
 * already in the bin are not visited. Receive buffers are enlarged on the sockets that exist at
 * the moment of the call, found by walking the nicesrc elements to their agents.
 */
#include "rtc/ice_tuning.hpp"

#include "glib/gobject_ptr.hpp"

#include <gio/gio.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace korvel {

namespace {

struct IteratorFree {
  void operator()(GstIterator* iterator) const { gst_iterator_free(iterator); }
};
struct PtrArrayUnref {
  void operator()(GPtrArray* array) const { g_ptr_array_unref(array); }
};
struct ValueUnset {
  void operator()(GValue* value) const { g_value_unset(value); }
};

// One ICE component: an agent, held, with its stream and component number.
struct Component {
  GObjectPtr<NiceAgent> agent;
  guint stream;
  guint component;
};

// The components the nicesrc elements under `bin` read from, each once (an agent serves a
// sending and a receiving element for each stream).
std::vector<Component> components_under(GstBin* bin) {
  std::vector<Component> found;
  std::unique_ptr<GstIterator, IteratorFree> elements(gst_bin_iterate_all_by_element_factory_name(bin, "nicesrc"));
  if (!elements) return found;
  GValue item = G_VALUE_INIT;
  // Declared after the value, so it unsets it on return while it still exists.
  const std::unique_ptr<GValue, ValueUnset> unset_item(&item);
  for (bool more = true; more;) {
    switch (gst_iterator_next(elements.get(), &item)) {
      case GST_ITERATOR_OK: {
        NiceAgent* agent = nullptr;
        guint stream = 0;
        guint component = 0;
        g_object_get(g_value_get_object(&item), "agent", &agent, "stream", &stream, "component", &component, nullptr);
        // g_object_get returned a new reference to the agent; this takes it over, and a skipped or
        // duplicate component releases it.
        Component next{GObjectPtr<NiceAgent>(agent), stream, component};
        // Drops the reference to the element but keeps the value's type, ready for the next round.
        g_value_reset(&item);
        if (!next.agent || stream == 0 || component == 0) break;
        const bool known = std::any_of(found.begin(), found.end(), [&](const Component& seen) {
          return seen.agent.get() == agent && seen.stream == stream && seen.component == component;
        });
        if (!known) found.push_back(std::move(next));
        break;
      }
      case GST_ITERATOR_RESYNC:
        // The bin changed during the walk, so it starts over, and the results go too, since they
        // may name elements that have left.
        gst_iterator_resync(elements.get());
        found.clear();
        break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE:
        // An error ends the walk like a normal end: the components found so far are still
        // returned.
        more = false;
        break;
    }
  }
  return found;
}

void pace_agent_of(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  // The signal fires for elements of every kind at any depth; only these two are asked for an
  // agent.
  if (g_strcmp0(name, "nicesrc") != 0 && g_strcmp0(name, "nicesink") != 0) return;
  NiceAgent* agent = nullptr;
  g_object_get(element, "agent", &agent, nullptr);
  const GObjectPtr<NiceAgent> held(agent);
  if (held) g_object_set(held.get(), "stun-pacing-timer", check_pacing_ms, nullptr);
}

}  // namespace

void pace_connectivity_checks(GstElement* bin) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return;
  // Runs on whichever thread adds the element; setting an agent's property takes its own lock.
  g_signal_connect(bin, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) { pace_agent_of(element); }),
                   nullptr);
}

// Returns how many UDP sockets accepted the request, not how large their buffers became: Linux
// silently caps the size at its system limit.
int enlarge_receive_buffers(GstElement* bin) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return 0;
  int asked = 0;
  for (const auto& [agent, stream, component] : components_under(GST_BIN(bin))) {
    const std::unique_ptr<GPtrArray, PtrArrayUnref> sockets(nice_agent_get_sockets(agent.get(), stream, component));
    if (!sockets) continue;
    for (guint i = 0; i < sockets->len; ++i) {
      auto* socket = G_SOCKET(g_ptr_array_index(sockets.get(), i));
      if (g_socket_get_protocol(socket) != G_SOCKET_PROTOCOL_UDP) continue;
      const int size = wanted_receive_buffer;
      // A refusal leaves the kernel's default, which still works, only with more losses.
      if (setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) ++asked;
    }
  }
  return asked;
}

}  // namespace korvel
