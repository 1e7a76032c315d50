#pragma once
// The content security policy the chat page runs under, in the website and in the desktop
// program alike. The two differ only in where the page may connect and in framing, so those are
// the parameters; every other directive is written once, here.
#include <string>
#include <vector>

namespace korvel {

// Whether the policy also refuses every framing ancestor. The website does, against
// click-jacking; the desktop program's app origin is never framed, and its policy lists only
// the directives its page needs.
enum class Framing { unrestricted, forbidden };

// `connect_sources` are the origins the page may connect to besides its own (empty ones are
// skipped), in the order given.
std::string content_security_policy(const std::vector<std::string>& connect_sources, Framing framing);

}  // namespace korvel
