/*
 * Builds the policy as one header value, with the page's own origin first among the connect
 * sources.
 */
#include "common/content_security_policy.hpp"

namespace korvel {

std::string content_security_policy(const std::vector<std::string>& connect_sources, Framing framing) {
  std::string connect = "'self'";
  for (const std::string& source : connect_sources) {
    // Sources go in unescaped, so each must already be a single valid source, without spaces or
    // semicolons.
    if (!source.empty()) connect += " " + source;
  }
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
         "manifest-src 'self'; connect-src " +
         connect + "; base-uri 'none'; form-action 'none'; " +
         (framing == Framing::forbidden ? "frame-ancestors 'none'; " : "") +
         "require-trusted-types-for 'script'; trusted-types 'none'";
}

}  // namespace korvel
