#pragma once
// The unread count on the program's launcher (dock or taskbar entry), through the launcher-entry
// signal that docks and panels listen for. Desktops without one simply show nothing.
#include <cstdint>

namespace korvel {

void show_launcher_count(std::uint32_t count);

}  // namespace korvel
