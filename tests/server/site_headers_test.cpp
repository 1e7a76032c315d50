/*
 * Pins down the security headers of the server's responses. One test compares the whole policy
 * string that website_policy builds for a socket origin, so even a reordered directive fails; the
 * other fills a response through add_site_headers and expects that same policy in it.
 */
#include "site_headers.hpp"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

namespace http = boost::beast::http;

TEST(SiteHeaders, PolicyNamesTheSocketOriginAndForbidsFraming) {
  EXPECT_EQ(website_policy("wss://chat.example"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
            "manifest-src 'self'; connect-src 'self' wss://chat.example; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'; require-trusted-types-for 'script'; trusted-types 'none'");
  // A socket origin that cannot be known leaves the page its own origin only.
  EXPECT_EQ(website_policy(""),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
            "manifest-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
            "require-trusted-types-for 'script'; trusted-types 'none'");
}

TEST(SiteHeaders, EveryResponseCarriesThem) {
  http::response<http::string_body> response;
  // The third argument is left out here, and then no Strict-Transport-Security header may be set
  // at all.
  add_site_headers(response, "ws://localhost:3000");
  EXPECT_EQ(response["Content-Security-Policy"], website_policy("ws://localhost:3000"));
  EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(response[http::field::cache_control], "no-cache");
  EXPECT_EQ(response[http::field::server], "korvel-server");
  // Only a server that speaks TLS itself may promise it.
  EXPECT_EQ(response.count(http::field::strict_transport_security), 0u);
  http::response<http::string_body> over_tls;
  // With true as the third argument the header must appear; 31536000 seconds are 365 days of 86400
  // seconds.
  add_site_headers(over_tls, "wss://chat.example", true);
  EXPECT_EQ(over_tls[http::field::strict_transport_security], "max-age=31536000");
}

}  // namespace
}  // namespace korvel::server
