// Signaling sockets over plain TCP, compiled in a unit of their own (see sessions.hpp).

#include "websocket_session.hpp"

namespace korvel::server {

template void start_websocket_session<PlainStream>(PlainStream&&, Hub&, std::unique_ptr<ConnectionSlot>,
                                                   std::unique_ptr<AddressSlot>, std::unique_ptr<AddressSlot>,
                                                   std::string, http::request<http::string_body>);

}  // namespace korvel::server
