#pragma once
// The desktop portal's screen-cast rules, apart from the D-Bus traffic that follows them: which
// session reads the screen how, where the portal will announce the answer to a request, what to
// ask for, and what its answers say. A Wayland session shows its screen only through the portal
// (org.freedesktop.portal.ScreenCast), which asks the person in a dialog of its own and hands back
// a PipeWire stream; an X11 session's display is read directly.
#include "common/result.hpp"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::screen_cast {

// How the screen of the session the program runs in can be read, from its environment.
enum class SessionKind { none, x11, wayland };
// A Wayland session (its display, or the session's own type, says so) goes through the portal,
// even where an X display is there too: that is only XWayland's, which shows none of the
// desktop's own windows.
SessionKind session_kind(const char* display, const char* wayland_display, const char* session_type);

// The portal's bitmasks (AvailableSourceTypes and AvailableCursorModes, the `types` and
// `cursor_mode` options).
inline constexpr std::uint32_t source_monitor = 1;
inline constexpr std::uint32_t source_window = 2;
inline constexpr std::uint32_t cursor_hidden = 1;
inline constexpr std::uint32_t cursor_embedded = 2;

// What the portal's ScreenCast interface says it offers.
struct Offer {
  std::uint32_t version = 0;
  std::uint32_t source_types = 0;
  std::uint32_t cursor_modes = 0;  // from version 2 on
};
// The interface's properties (an a{sv}, as Properties.GetAll gives them); absent ones stay 0.
Offer offer_from_properties(GVariant* properties);
// A whole screen can be shared: the interface is there and offers monitors.
bool offers_screen(const Offer& offer);

// What SelectSources asks for: a monitor, or a window where the portal offers windows, one of
// them; the pointer drawn into the picture where the portal can, as a browser's screen share
// shows it.
struct Selection {
  std::uint32_t types = 0;
  std::optional<std::uint32_t> cursor_mode;
};
Selection choose_sources(const Offer& offer);

// The caller's unique bus name as the portal writes it into object paths (":1.42" → "1_42"); a
// failure for anything that is not a unique name or would not make a path element.
Result<std::string> sender_element(std::string_view unique_name);
// A handle_token (or session_handle_token): letters, digits and underscores, unique in the process
// for `serial`.
std::string token(std::uint64_t serial);
// Where the portal puts the Request object of a call made with `token`, and the Session object of
// a session made with it. Known before the call, so the Response signal can be listened for
// before it can be sent.
std::string request_path(std::string_view sender, std::string_view token);
std::string session_path(std::string_view sender, std::string_view token);

// A Request's Response: granted (0), refused by the person (1), or ended another way (2).
enum class Outcome { granted, refused, failed };
Outcome outcome_of(std::uint32_t response);

// CreateSession's results: the session's object path ("session_handle", a string by the
// portal's own documentation, an object path in some backends).
Result<std::string> session_handle_of(GVariant* results);

// The stream Start's results hand over ("streams", a(ua{sv})): the first, since one source was
// asked for.
struct Stream {
  std::uint32_t node = 0;  // the PipeWire node to read
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
  std::optional<std::uint32_t> source_type;
};
Result<Stream> stream_of(GVariant* results);

}  // namespace korvel::screen_cast
