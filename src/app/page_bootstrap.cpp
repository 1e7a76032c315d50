#include "app/page_bootstrap.hpp"

#include "common/content_security_policy.hpp"
#include "common/socket_origin.hpp"

#include <nlohmann/json.hpp>

namespace korvel {

namespace {

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_globals_script(std::string_view server_origin, std::string_view os, std::string_view version) {
  return "window.__KORVEL_SERVER__ = " + js_string(server_origin) + ";window.__KORVEL_OS__ = " + js_string(os) +
         ";window.__KORVEL_VERSION__ = " + js_string(version) + ";";
}

std::string command_bridge_script() {
  // The handler is taken now, before any page script could replace window.webkit. Arguments
  // travel as JSON text, so what the page passes is exactly what the shell checks.
  return R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.)JS" +
         std::string(bridge_handler_name) + R"JS(;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const invoke = (command, args = {}) => {
    let message;
    try {
      message = stringify({ command, args });
      return post(message).then((reply) => {
        const answer = parse(reply);
        if (Object.hasOwn(answer, 'error')) throw answer.error;
        return answer.result;
      });
    } catch (error) {
      return Promise.reject(String(error));
    }
  };
  Object.defineProperty(window, '__KORVEL_IPC__', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();)JS";
}

std::string app_content_security_policy(std::string_view server_origin) {
  // The server's own endpoints over http(s), and the signaling socket on its host over ws(s).
  const std::string origin(server_origin);
  return content_security_policy({origin, socket_origin_for(origin)}, Framing::unrestricted);
}

}  // namespace korvel
