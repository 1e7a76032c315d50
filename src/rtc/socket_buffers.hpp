#pragma once
// The receive buffers of a connection's UDP sockets. The kernel's default (208 KiB, which holds
// only about ninety packets of a data channel) overflows whenever the thread reading the socket
// is kept off a busy processor for a few milliseconds while the other side sends at full speed;
// every packet lost there costs a retransmission and halves the sender's congestion window.
#include <gst/gst.h>

namespace korvel {

// What each UDP socket asks the kernel for; the kernel grants at most its own ceiling
// (net.core.rmem_max), and counts twice what it grants, as it does for every socket.
inline constexpr int wanted_receive_buffer = 1024 * 1024;

// Asks for `wanted_receive_buffer` on every UDP socket of the ICE agents under `bin` (found
// through their nicesrc elements); TCP sockets keep the kernel's own tuning. Returns how many
// sockets were asked.
int enlarge_receive_buffers(GstElement* bin);

}  // namespace korvel
