#include "page/page_scripts.hpp"

namespace korvel {

std::string script_value(const Json& value) {
  // ensure_ascii writes U+2028 and U+2029 (line ends to a script) and everything else past ASCII
  // as escapes. In JSON text <, > and & can only stand inside strings, where \u escapes mean the
  // same; escaping them keeps "</script>" and "<!--" out of the script.
  const std::string json = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  std::string safe;
  safe.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        safe += "\\u003c";
        break;
      case '>':
        safe += "\\u003e";
        break;
      case '&':
        safe += "\\u0026";
        break;
      default:
        safe += c;
    }
  }
  return safe;
}

std::string page_callback_script(std::string_view callback, const std::optional<Json>& argument) {
  return "window." + std::string(callback) + "?.(" + (argument ? script_value(*argument) : std::string()) + ")";
}

std::string maximized_class_script(bool maximized) {
  return std::string("document.documentElement.classList.toggle('app-maximized', ") + (maximized ? "true" : "false") +
         ")";
}

std::string quit_request_script() {
  // Both calls give promises, which the web view cannot hand back as a script's result and would
  // report as a failed script: the shell would then quit at once, without the page's question.
  const std::string callback = "window." + std::string(request_quit_callback);
  return "if (typeof " + callback + " === 'function') void " + callback +
         "(); else void window.__KORVEL_IPC__.invoke('quit_app');";
}

}  // namespace korvel
