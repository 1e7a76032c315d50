/*
 * Turns environment strings, portal properties and Response results into plain values, and builds
 * the object paths a caller listens on. An Offer read from the properties feeds choose_sources,
 * while the element from sender_element and a token go into the path builders. The functions share
 * no state and make no bus calls. Dictionaries are type-checked before they are read, and a
 * mismatch ends as a zero field or a Failure.
 */
#include "rtc/screen_cast_rules.hpp"

#include "glib/gobject_ptr.hpp"

#include <cstring>

namespace korvel::screen_cast {

namespace {

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

bool is_vardict(GVariant* value) { return value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT); }

// A path element takes letters, digits and underscores only.
bool fits_path_element(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!g_ascii_isalnum(c) && c != '_') return false;
  }
  return true;
}

// Joins the parts unchecked, so `sender` must already have passed through sender_element:
// "request", "1_42" and "korvel_7" give /org/freedesktop/portal/desktop/request/1_42/korvel_7.
std::string object_path(std::string_view kind, std::string_view sender, std::string_view token) {
  std::string path = "/org/freedesktop/portal/desktop/";
  path.append(kind).append("/").append(sender).append("/").append(token);
  return path;
}

std::uint32_t lookup_uint(GVariant* dict, const char* key) {
  // The lookup gives null for a missing key and for a value of another type alike, so both read as
  // 0.
  const GVariantPtr value(g_variant_lookup_value(dict, key, G_VARIANT_TYPE_UINT32));
  return value ? g_variant_get_uint32(value.get()) : 0;
}

}  // namespace

SessionKind session_kind(const char* display, const char* wayland_display, const char* session_type) {
  // An empty variable counts as unset, but a session type of "wayland" is enough by itself.
  if (is_set(wayland_display) || (session_type != nullptr && std::strcmp(session_type, "wayland") == 0))
    return SessionKind::wayland;
  return is_set(display) ? SessionKind::x11 : SessionKind::none;
}

Offer offer_from_properties(GVariant* properties) {
  if (!is_vardict(properties)) return {};
  return Offer{lookup_uint(properties, "version"), lookup_uint(properties, "AvailableSourceTypes"),
               lookup_uint(properties, "AvailableCursorModes")};
}

bool offers_screen(const Offer& offer) { return offer.version >= 1 && (offer.source_types & source_monitor) != 0; }

Selection choose_sources(const Offer& offer) {
  // The mask drops source types this code does not know: an offer of 7 becomes 3, and 1 stays 1.
  Selection selection{offer.source_types & (source_monitor | source_window), std::nullopt};
  // Cursor modes came with the interface's second version; an older portal refuses the option.
  if (offer.version >= 2 && (offer.cursor_modes & cursor_embedded) != 0) selection.cursor_mode = cursor_embedded;
  return selection;
}

Result<std::string> sender_element(std::string_view unique_name) {
  // The length test turns away an empty name and a lone ":", which would leave no element.
  if (unique_name.size() < 2 || unique_name.front() != ':') return Failure{"the bus connection has no unique name"};
  std::string element(unique_name.substr(1));
  for (char& c : element) {
    if (c == '.') c = '_';
  }
  if (!fits_path_element(element)) return Failure{"the bus connection's unique name makes no path"};
  return element;
}

std::string token(std::uint64_t serial) { return "korvel_" + std::to_string(serial); }

std::string request_path(std::string_view sender, std::string_view token) {
  return object_path("request", sender, token);
}

std::string session_path(std::string_view sender, std::string_view token) {
  return object_path("session", sender, token);
}

Outcome outcome_of(std::uint32_t response) {
  switch (response) {
    case 0:
      return Outcome::granted;
    case 1:
      return Outcome::refused;
    default:
      return Outcome::failed;
  }
}

Result<std::string> session_handle_of(GVariant* results) {
  if (!is_vardict(results)) return Failure{"the portal's answer is not a dictionary"};
  // No type is asked for here because two are accepted; the check below must come before
  // g_variant_get_string, which reads both.
  const GVariantPtr handle(g_variant_lookup_value(results, "session_handle", nullptr));
  if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
    return Failure{"the portal made no session"};
  const char* path = g_variant_get_string(handle.get(), nullptr);
  // A plain string can hold anything, so its form is checked before it is used as a path.
  if (!g_variant_is_object_path(path)) return Failure{"the portal's session is not an object path"};
  return std::string(path);
}

Result<Stream> stream_of(GVariant* results) {
  if (!is_vardict(results)) return Failure{"the portal's answer is not a dictionary"};
  const GVariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) return Failure{"the portal gave no stream"};
  std::uint32_t node = 0;
  GVariant* raw_properties = nullptr;
  // The "@" hands back a new reference to the inner dictionary, which `properties` takes over and
  // releases.
  g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, &raw_properties);
  const GVariantPtr properties(raw_properties);
  Stream stream{node, std::nullopt, std::nullopt};
  std::int32_t width = 0;
  std::int32_t height = 0;
  // A size counts only when both sides are positive: (1920, 0) leaves it unset, and the stream is
  // still returned.
  if (g_variant_lookup(properties.get(), "size", "(ii)", &width, &height) && width > 0 && height > 0)
    stream.size = std::pair(width, height);
  std::uint32_t source_type = 0;
  if (g_variant_lookup(properties.get(), "source_type", "u", &source_type)) stream.source_type = source_type;
  return stream;
}

}  // namespace korvel::screen_cast
