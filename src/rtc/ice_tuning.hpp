#pragma once
// Two settings of the ICE agent that webrtcbin makes and does not let a user choose.
//
// Its sockets' receive buffers. The kernel's default (208 KiB, which holds only about ninety
// packets of a data channel) overflows whenever the thread reading the socket is kept off a busy
// processor for a few milliseconds while the other side sends at full speed; every packet lost
// there costs a retransmission and halves the sender's congestion window.
//
// The pacing of its connectivity checks. libnice sends one check every 20 ms; with a dozen
// candidate pairs and a second round to nominate the pair, that pacing made up most of the time
// from the checks starting to the connection, several times what two browsers take. ICE allows
// pacing down to 5 ms for all of a host's checks together. The chat page holds one connection at
// a time and the start-up warm-up never gathers, so the one agent checking may use all of it
// (the figures before and after: bench/README.md, "Desktop program's native link").
#include <gst/gst.h>

namespace korvel {

// What each UDP socket asks the kernel for; the kernel grants at most its own ceiling
// (net.core.rmem_max), and counts twice what it grants, as it does for every socket.
inline constexpr int wanted_receive_buffer = 1024 * 1024;

// The interval between two connectivity checks (ICE's Ta), in milliseconds.
inline constexpr guint check_pacing_ms = 5;

// Asks for `wanted_receive_buffer` on every UDP socket of the ICE agents under `bin` (found
// through their nicesrc elements); TCP sockets keep the kernel's own tuning. Returns how many
// sockets were asked. The sockets exist once the agent gathers.
int enlarge_receive_buffers(GstElement* bin);

// From now on, every ICE agent whose nicesrc or nicesink element is added anywhere under `bin`
// paces its checks at `check_pacing_ms`. webrtcbin adds those elements while it applies the
// first description, before any check is sent.
void pace_connectivity_checks(GstElement* bin);

}  // namespace korvel
