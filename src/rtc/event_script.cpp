/*
 * Builds the script text for one event; in a page without the bridge object the script does
 * nothing.
 */
#include "rtc/event_script.hpp"

#include "page/page_scripts.hpp"

namespace korvel {

std::string rtc_event_script(std::uint32_t handle, std::uint64_t number, const Json& event) {
  return "window.__KORVEL_IPC__?.deliver(" + std::to_string(handle) + "," +
         script_value(Json{{"n", number}, {"event", event}}) + ")";
}

}  // namespace korvel
