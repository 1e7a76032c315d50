#pragma once
// Serves the embedded files under the app origin, a scheme of our own that the web view treats
// as secure (so the page is a secure context and has Web Crypto).
#include <webkit2/webkit2.h>

#include <string>

namespace korvel {

// `content_security_policy` must outlive the context.
void register_app_scheme(WebKitWebContext* context, const std::string& content_security_policy);

}  // namespace korvel
