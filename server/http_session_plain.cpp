// The website over plain TCP connections, compiled in a unit of its own (see sessions.hpp).

#include "http_session.hpp"

namespace korvel::server {

template void start_http_session<PlainStream>(PlainStream&&, Hub&, std::unique_ptr<ConnectionSlot>,
                                              std::unique_ptr<AddressSlot>, std::string);

}  // namespace korvel::server
