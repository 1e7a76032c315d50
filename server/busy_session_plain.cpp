// Refusals over plain TCP, compiled in a unit of their own (see sessions.hpp).

#include "busy_session.hpp"

namespace korvel::server {

template void start_busy_session<PlainStream>(PlainStream&&, Hub&, std::unique_ptr<ConnectionSlot>, const Refusal&,
                                              std::string);
template void answer_busy<PlainStream>(PlainStream&&, Hub&, std::unique_ptr<ConnectionSlot>, const Refusal&,
                                       std::string, http::request<http::string_body>);

}  // namespace korvel::server
