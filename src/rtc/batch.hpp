#pragma once
// Batches of data-channel frames as they cross between page and program: each frame's length as
// an unsigned 32-bit little-endian number, then its bytes; nothing before, between or after.
#include "common/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The largest frame handed to the data channel. Larger ones would be split on the way, since the
// native WebRTC here announces no larger message size, and the peer's protocol never needs them.
inline constexpr std::size_t max_frame_size = 65536;

std::string encode_batch(const std::vector<std::string>& frames);

// Reads a batch the page sent. Every byte must belong to a frame, and every frame must hold from 1
// to max_frame_size bytes: the page's link never sends an empty frame, and the native data channel
// cannot carry one. The frames, or why the batch was refused.
Result<std::vector<std::string>> decode_batch(std::string_view batch);

}  // namespace korvel
