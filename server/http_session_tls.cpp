// The website over TLS connections, compiled in a unit of its own (see sessions.hpp).

#include "http_session.hpp"

namespace korvel::server {

template void start_http_session<TlsStream>(TlsStream&&, Hub&, std::unique_ptr<ConnectionSlot>,
                                            std::unique_ptr<AddressSlot>, std::string);

}  // namespace korvel::server
