/*
 * Answers the web view's requests under the app scheme from the files embedded in the program.
 * register_app_scheme installs serve as the handler; for each request serve hands the path to
 * answer and turns the Reply, success or failure, into a WebKit response with headers. The one
 * thing requests share is the policy string, which serve reaches through the handler's data
 * pointer.
 */
#include "app/app_scheme.hpp"

#include "app/embedded_files.hpp"
#include "app/gobject_ptr.hpp"
#include "app/page_bootstrap.hpp"

#include <optional>

namespace korvel {

namespace {

struct Reply {
  int status;
  const char* reason;
  std::string media_type;
  std::string body;
};

// A null path counts as "/". Escapes are undone before the lookup, so "/a%20b" is looked up as "/a
// b"; a malformed one such as "%zz" unescapes to null and ends as a 404.
Reply answer(const char* raw_path) {
  GCharPtr path(g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr));
  const EmbeddedFile* file = path ? find_embedded_file(path.get()) : nullptr;
  if (file == nullptr) return {404, "Not Found", "text/plain", "Not found"};
  std::optional<std::string> body = decompress(*file);
  if (!body) return {500, "Internal Server Error", "text/plain", "Damaged file"};
  return {200, "OK", std::string(media_type_for(file->path)), std::move(*body)};
}

void serve(WebKitURISchemeRequest* request, gpointer policy) {
  Reply reply = answer(webkit_uri_scheme_request_get_path(request));
  const auto size = static_cast<gint64>(reply.body.size());
  // Copies the body, because WebKit may still read the stream after serve has returned and `reply`
  // is gone. The stream holds its own reference, so ours can go at once.
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status), reply.reason);
  webkit_uri_scheme_response_set_content_type(response.get(), reply.media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply.media_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", static_cast<const std::string*>(policy)->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const std::string& content_security_policy) {
  const std::string scheme(app_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         const_cast<std::string*>(&content_security_policy), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace korvel
