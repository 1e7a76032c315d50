#include "origin.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace korvel::server {

std::string socketOriginFor(std::string_view httpOrigin) {
    for (auto [http, ws] : {std::pair<std::string_view, std::string_view>{"https://", "wss://"}, {"http://", "ws://"}}) {
        if (httpOrigin.starts_with(http)) {
            std::string_view host = httpOrigin.substr(http.size());
            if (!isPlainHost(host)) return {};
            return std::string(ws) + std::string(host);
        }
    }
    return {};
}

std::string socketOriginOfRequest(std::string_view publicOrigin, std::string_view host, bool tls) {
    if (!publicOrigin.empty()) return socketOriginFor(publicOrigin);
    return socketOriginFor(std::string(tls ? "https://" : "http://") + std::string(host));
}

bool isPlainHost(std::string_view host) {
    if (host.empty() || host.size() > 261) return false;
    std::size_t portStart = std::string_view::npos;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        for (char c : host.substr(1, close - 1)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        }
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return false;
            portStart = close + 2;
        }
    } else {
        auto colon = host.find(':');
        for (char c : host.substr(0, colon)) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
        }
        if (colon == 0) return false;
        if (colon != std::string_view::npos) portStart = colon + 1;
    }
    if (portStart == std::string_view::npos) return true;
    std::string_view port = host.substr(portStart);
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace korvel::server
