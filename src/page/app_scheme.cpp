/*
 * Answers the web view's requests for the app scheme. WebKit calls serve for each one: a path
 * under raw_command_path goes to the raw commands, and the rest are looked up among the embedded
 * files and answered at once. A raw command passes the method and page checks before its body is
 * read, and its reply is brought back to the main thread before it is sent. Both routes end in
 * finish, which puts the content security policy on every response, errors included.
 */
#include "page/app_scheme.hpp"

#include "bridge/command_bridge.hpp"
#include "glib/gobject_ptr.hpp"
#include "glib/main_thread.hpp"
#include "page/embedded_files.hpp"
#include "page/page_bootstrap.hpp"

#include <optional>

namespace korvel {

namespace {

struct Reply {
  int status;
  const char* reason;
  std::string media_type;
  std::string body;
};

Reply answer(const char* raw_path) {
  // Unescaping turns "/a%20b.png" into "/a b.png", the form the table is searched for. GLib
  // returns null for a malformed escape such as "%zz" or for an encoded NUL, and such a path gets
  // the 404 like an unknown one.
  GCharPtr path(g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr));
  const EmbeddedFile* file = path ? find_embedded_file(path.get()) : nullptr;
  if (file == nullptr) return {404, "Not Found", "text/plain", "Not found"};
  std::optional<std::string> body = decompress(*file);
  if (!body) return {500, "Internal Server Error", "text/plain", "Damaged file"};
  return {200, "OK", std::string(media_type_for(file->path)), std::move(*body)};
}

// Borrowed pointers to what register_app_scheme was given. The context owns neither, so both must
// live as long as requests can arrive.
struct SchemeContext {
  const std::string* policy;
  const RawCommands* raw;
};

void finish(WebKitURISchemeRequest* request, const Reply& reply, const std::string& policy, bool no_store) {
  const auto size = static_cast<gint64>(reply.body.size());
  // g_bytes_new copies the body, so the stream stays valid after the caller's reply is gone, even
  // if WebKit reads it later.
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes; this gives up the one from g_bytes_new.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status), reply.reason);
  webkit_uri_scheme_response_set_content_type(response.get(), reply.media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply.media_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  if (no_store) soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The posted body, or nothing when it is larger than any raw command takes or cannot be read.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  // A request without a body stream counts as an empty body, not as a failure.
  if (!stream) return body;
  char buffer[64 * 1024];
  for (;;) {
    // A read may return fewer bytes than the buffer holds, so only 0 marks the end and the loop
    // goes on until then.
    const gssize got = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (got < 0) return std::nullopt;
    if (got == 0) return body;
    // Checked before appending, so the body never grows past the limit; one of exactly max_body
    // bytes is still accepted.
    if (body.size() + static_cast<std::size_t>(got) > RawCommands::max_body) return std::nullopt;
    body.append(buffer, static_cast<std::size_t>(got));
  }
}

// Whether the request comes from a page of the app origin: the web view sends no Origin header
// for a same-origin POST on a custom scheme, so the page the request came from is what counts,
// and an Origin that is sent must be the app's too.
bool from_app_page(WebKitURISchemeRequest* request, const char* origin) {
  if (origin != nullptr && std::string_view(origin) != app_origin) return false;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // The slash ends the origin: without it, an address whose host merely begins with the app's host
  // would pass the prefix test too.
  return page != nullptr && std::string_view(page).starts_with(std::string(app_origin) + "/");
}

// A raw command: only a POST from a page of the app origin itself may run one.
void serve_raw_command(WebKitURISchemeRequest* request, std::string_view name, const SchemeContext& context) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (method == nullptr || std::string_view(method) != "POST") {
    return finish(request, {405, "Method Not Allowed", "text/plain", "Use POST"}, *context.policy, true);
  }
  if (!from_app_page(request, origin)) {
    return finish(request, {403, "Forbidden", "text/plain", "Only the app's own page may do this"}, *context.policy,
                  true);
  }
  auto body = read_body(request);
  if (!body) return finish(request, {413, "Content Too Large", "text/plain", "Too large"}, *context.policy, true);
  const char* peer = soup_message_headers_get_one(headers, std::string(peer_header).c_str());
  // The reply is sent from a callback that can run after this function has returned, so the
  // request is kept alive until then. The matching unref follows finish on the main thread, which
  // means the callback has to be called exactly once.
  g_object_ref(request);
  // The callback captures the policy's address, not the context reference; the string itself
  // outlives the web context.
  const std::string* policy = context.policy;
  context.raw->dispatch(
      name, RawRequest{peer != nullptr ? peer : "", std::move(*body)}, [request, policy](RawReply reply) {
        // WebKit's objects are reached from the main thread only.
        on_main_thread([request, policy, reply = std::move(reply)] {
          finish(request,
                 {200, "OK", reply.binary ? "application/octet-stream" : "application/json", std::move(reply.body)},
                 *policy, true);
          g_object_unref(request);
        });
      });
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const SchemeContext*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path != nullptr ? raw_path : "/";
  // The prefix is compared with the path before unescaping, and the command name is passed on
  // still escaped.
  if (path.starts_with(raw_command_path))
    return serve_raw_command(request, path.substr(raw_command_path.size()), context);
  finish(request, answer(raw_path), *context.policy, false);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const std::string& content_security_policy,
                         const RawCommands& raw) {
  const std::string scheme(app_scheme);
  // The web context takes over the SchemeContext and frees it through the destroy callback; the
  // policy and the commands it points to are left alone.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         new SchemeContext{&content_security_policy, &raw},
                                         [](gpointer data) { delete static_cast<SchemeContext*>(data); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace korvel
