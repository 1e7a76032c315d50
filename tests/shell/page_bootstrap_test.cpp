/*
 * Compares the text prepared for the page with exact expected strings: the script that sets its
 * globals, and the content security policy built around the server's origin. The policy is also
 * compared with the shared builder's result and tried with the server origin from the build
 * configuration.
 */
#include "page/page_bootstrap.hpp"

#include "common/content_security_policy.hpp"
#include "common/socket_origin.hpp"
#include "config/build_config.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(PageGlobals, AreOneLineByteForByte) {
  // The adjacent literals join into one string, so the expected script has no line break between
  // its statements.
  EXPECT_EQ(page_globals_script("https://chat.example.org", "linux", "4.3.1"),
            "window.__KORVEL_SERVER__ = \"https://chat.example.org\";window.__KORVEL_OS__ = \"linux\";"
            "window.__KORVEL_VERSION__ = \"4.3.1\";");
}

TEST(PageGlobals, WriteEachValueAsAJsonStringLiteral) {
  // Nothing in a value can end the literal early and run as script.
  EXPECT_EQ(page_globals_script("http://x\";alert(1);//", "li\\nux", "1.0\n\u00e9\x01"),
            "window.__KORVEL_SERVER__ = \"http://x\\\";alert(1);//\";window.__KORVEL_OS__ = \"li\\\\nux\";"
            "window.__KORVEL_VERSION__ = \"1.0\\n\u00e9\\u0001\";");
}

TEST(ContentSecurityPolicy, ListsTheDirectivesInOrderForAnHttpsServer) {
  EXPECT_EQ(app_content_security_policy("https://chat.example.org"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
            "manifest-src 'self'; connect-src 'self' https://chat.example.org wss://chat.example.org; base-uri 'none'; "
            "form-action 'none'; require-trusted-types-for 'script'; trusted-types 'none'");
}

TEST(ContentSecurityPolicy, UsesPlainWebSocketsForTheDevelopmentServer) {
  // The socket entry keeps host and port and changes only the scheme: http becomes ws here, as
  // https becomes wss above.
  EXPECT_EQ(app_content_security_policy("http://localhost:3000"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
            "manifest-src 'self'; connect-src 'self' http://localhost:3000 ws://localhost:3000; base-uri 'none'; "
            "form-action 'none'; require-trusted-types-for 'script'; trusted-types 'none'");
}

TEST(ContentSecurityPolicy, IsTheSharedPolicyWithTheServerAndItsSocket) {
  // The bracketed IPv6 origin has colons inside its host, which must not be mistaken for the port
  // separator.
  for (const char* origin : {"https://chat.example.org", "http://localhost:3000", "http://[::1]:8080"}) {
    EXPECT_EQ(app_content_security_policy(origin),
              content_security_policy({origin, socket_origin_for(origin)}, Framing::unrestricted))
        << origin;
  }
}

TEST(ContentSecurityPolicy, TheBuiltInServerHasASocketOrigin) {
  // Otherwise the page could not reach the signaling socket at all.
  EXPECT_NE(socket_origin_for(build::server_origin), "");
  // The leading space and closing semicolon make this match a whole entry at the end of its
  // directive, not just part of a longer origin.
  EXPECT_NE(app_content_security_policy(build::server_origin).find(" " + socket_origin_for(build::server_origin) + ";"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel
