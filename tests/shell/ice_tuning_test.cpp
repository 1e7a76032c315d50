// The ICE agent's settings that the program chooses, on a real agent and its real sockets.
#include "rtc/ice_tuning.hpp"

#include "glib/gobject_ptr.hpp"

#include <gio/gio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

namespace korvel {
namespace {

int receive_buffer(GSocket* socket) {
  int size = 0;
  socklen_t length = sizeof size;
  getsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

// Each of the component's sockets with its receive buffer and whether it is UDP.
std::map<GSocket*, std::pair<bool, int>> sockets_of(NiceAgent* agent, guint stream) {
  std::map<GSocket*, std::pair<bool, int>> found;
  GPtrArray* sockets = nice_agent_get_sockets(agent, stream, 1);
  for (guint i = 0; i < sockets->len; ++i) {
    auto* socket = G_SOCKET(g_ptr_array_index(sockets, i));
    found[socket] = {g_socket_get_protocol(socket) == G_SOCKET_PROTOCOL_UDP, receive_buffer(socket)};
  }
  g_ptr_array_unref(sockets);
  return found;
}

TEST(IceTuning, EveryUdpSocketOfAnAgentUnderTheBinGetsTheLargerBufferAndTcpKeepsItsOwn) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  // An agent that gathers on loopback only, with ICE-TCP as webrtcbin's agent has it.
  const GObjectPtr<NiceAgent> agent(nice_agent_new(g_main_context_default(), NICE_COMPATIBILITY_RFC5245));
  g_object_set(agent.get(), "ice-tcp", TRUE, "ice-udp", TRUE, nullptr);
  NiceAddress loopback;
  ASSERT_TRUE(nice_address_set_from_string(&loopback, "127.0.0.1"));
  ASSERT_TRUE(nice_agent_add_local_address(agent.get(), &loopback));
  const guint stream = nice_agent_add_stream(agent.get(), 1);
  ASSERT_NE(stream, 0u);
  ASSERT_TRUE(nice_agent_gather_candidates(agent.get(), stream));
  const auto before = sockets_of(agent.get(), stream);
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& entry) { return entry.second.first; }));

  // webrtcbin keeps its nicesrc elements in bins of their own inside it.
  GstElement* outer = gst_bin_new(nullptr);
  GstElement* inner = gst_bin_new(nullptr);
  GstElement* source = gst_element_factory_make("nicesrc", nullptr);
  ASSERT_NE(source, nullptr) << "gstreamer1.0-nice is not installed";
  g_object_set(source, "agent", agent.get(), "stream", stream, "component", 1u, nullptr);
  gst_bin_add(GST_BIN(inner), source);
  gst_bin_add(GST_BIN(outer), inner);

  int ceiling = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> ceiling;
  ASSERT_GT(ceiling, 0);
  // The kernel grants at most its ceiling and reports twice what it grants.
  const int granted = 2 * std::min(wanted_receive_buffer, ceiling);

  const int asked = enlarge_receive_buffers(outer);
  int udp = 0;
  for (const auto& [socket, was] : sockets_of(agent.get(), stream)) {
    const auto [is_udp, size_before] = before.at(socket);
    if (is_udp) {
      ++udp;
      EXPECT_EQ(was.second, granted);
      EXPECT_GT(was.second, size_before);
    } else {
      EXPECT_EQ(was.second, size_before) << "a TCP socket keeps the kernel's own tuning";
    }
  }
  EXPECT_EQ(asked, udp);
  gst_object_unref(outer);
}

TEST(IceTuning, NothingToEnlargeWithoutAnAgent) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  EXPECT_EQ(enlarge_receive_buffers(nullptr), 0);
  GstElement* bin = gst_bin_new(nullptr);
  // A source not yet bound to an agent, as before a transport's agent is set.
  gst_bin_add(GST_BIN(bin), gst_element_factory_make("nicesrc", nullptr));
  EXPECT_EQ(enlarge_receive_buffers(bin), 0);
  GstElement* lone = gst_element_factory_make("nicesrc", nullptr);
  EXPECT_EQ(enlarge_receive_buffers(lone), 0) << "an element that is not a bin holds no sources";
  gst_object_unref(gst_object_ref_sink(lone));
  gst_object_unref(bin);
}

TEST(IceTuning, AnAgentWhoseElementJoinsTheBinLaterPacesItsChecksFaster) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  const GObjectPtr<NiceAgent> agent(nice_agent_new(g_main_context_default(), NICE_COMPATIBILITY_RFC5245));
  const GObjectPtr<NiceAgent> elsewhere(nice_agent_new(g_main_context_default(), NICE_COMPATIBILITY_RFC5245));
  const auto pacing = [](NiceAgent* of) {
    guint value = 0;
    g_object_get(of, "stun-pacing-timer", &value, nullptr);
    return value;
  };
  const guint library_default = pacing(agent.get());
  ASSERT_NE(library_default, check_pacing_ms);

  GstElement* pipeline = gst_pipeline_new(nullptr);
  pace_connectivity_checks(pipeline);
  // As webrtcbin does it: the transport's bin is in place first, its ICE elements come later.
  GstElement* transport = gst_bin_new(nullptr);
  gst_bin_add(GST_BIN(pipeline), transport);
  GstElement* sink = gst_element_factory_make("nicesink", nullptr);
  ASSERT_NE(sink, nullptr) << "gstreamer1.0-nice is not installed";
  g_object_set(sink, "agent", agent.get(), nullptr);
  gst_bin_add(GST_BIN(transport), sink);
  EXPECT_EQ(pacing(agent.get()), check_pacing_ms);

  // An agent outside the bin keeps the library's pacing.
  GstElement* outside = gst_bin_new(nullptr);
  GstElement* source = gst_element_factory_make("nicesrc", nullptr);
  g_object_set(source, "agent", elsewhere.get(), nullptr);
  gst_bin_add(GST_BIN(outside), source);
  EXPECT_EQ(pacing(elsewhere.get()), library_default);
  gst_object_unref(outside);
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace korvel
