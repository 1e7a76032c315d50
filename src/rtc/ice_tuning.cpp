#include "rtc/ice_tuning.hpp"

#include <gio/gio.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <set>
#include <tuple>

namespace korvel {

namespace {

// One ICE component: an agent's stream and component number.
using Component = std::tuple<NiceAgent*, guint, guint>;

// The components the nicesrc elements under `bin` read from. An agent outlives this call: each
// element holds it while the element is in the bin, and the bin is only changed on this thread.
std::set<Component> components_under(GstBin* bin) {
  std::set<Component> found;
  GstIterator* elements = gst_bin_iterate_all_by_element_factory_name(bin, "nicesrc");
  if (elements == nullptr) return found;
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        NiceAgent* agent = nullptr;
        guint stream = 0;
        guint component = 0;
        g_object_get(g_value_get_object(&item), "agent", &agent, "stream", &stream, "component", &component, nullptr);
        if (agent != nullptr && stream != 0 && component != 0) found.emplace(agent, stream, component);
        if (agent != nullptr) g_object_unref(agent);
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);
        found.clear();
        break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

void pace_agent_of(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (g_strcmp0(name, "nicesrc") != 0 && g_strcmp0(name, "nicesink") != 0) return;
  NiceAgent* agent = nullptr;
  g_object_get(element, "agent", &agent, nullptr);
  if (agent == nullptr) return;
  g_object_set(agent, "stun-pacing-timer", check_pacing_ms, nullptr);
  g_object_unref(agent);
}

}  // namespace

void pace_connectivity_checks(GstElement* bin) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return;
  // Runs on whichever thread adds the element; setting an agent's property takes its own lock.
  g_signal_connect(bin, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) { pace_agent_of(element); }),
                   nullptr);
}

int enlarge_receive_buffers(GstElement* bin) {
  if (bin == nullptr || !GST_IS_BIN(bin)) return 0;
  int asked = 0;
  for (const auto& [agent, stream, component] : components_under(GST_BIN(bin))) {
    GPtrArray* sockets = nice_agent_get_sockets(agent, stream, component);
    if (sockets == nullptr) continue;
    for (guint i = 0; i < sockets->len; ++i) {
      auto* socket = G_SOCKET(g_ptr_array_index(sockets, i));
      if (g_socket_get_protocol(socket) != G_SOCKET_PROTOCOL_UDP) continue;
      const int size = wanted_receive_buffer;
      // A refusal leaves the kernel's default, which still works, only with more losses.
      if (setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) ++asked;
    }
    g_ptr_array_unref(sockets);
  }
  return asked;
}

}  // namespace korvel
