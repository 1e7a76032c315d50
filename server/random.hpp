#pragma once

#include <cstddef>
#include <string>

namespace korvel::server {

// A fresh version-4 UUID in lower-case text, from the system's secure random source.
std::string randomUuidV4();

// `bytes` random bytes as lower-case hex.
std::string randomHex(std::size_t bytes);

// True when `text` is a lower-case version-4 UUID, exactly as room ids are written.
bool isRoomId(const std::string& text);

}  // namespace korvel::server
