#pragma once
// How a native connection's events reach the page: each one numbered from 0, through the event
// callback the page registered, by a script run in the page.
#include "json/strict_json.hpp"

#include <cstdint>
#include <string>

namespace korvel {

// The script that hands event number `number` to the page's event callback `handle`.
std::string rtc_event_script(std::uint32_t handle, std::uint64_t number, const Json& event);

}  // namespace korvel
