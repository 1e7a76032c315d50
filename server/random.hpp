#pragma once

#include <cstddef>
#include <string>

namespace korvel::server {

// A fresh version-4 UUID in lower-case text, from the system's secure random source.
std::string random_uuid_v4();

// `bytes` random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

// True when `text` is a lower-case version-4 UUID, exactly as room ids are written.
bool is_room_id(const std::string& text);

}  // namespace korvel::server
