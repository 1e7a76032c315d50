/*
 * Builds the scripts that tie the page to the native program, and the page's content security
 * policy. The functions only return text; the caller has to inject it. Scripts that post messages
 * take their handler as they start, so they belong before the page's own scripts. Run-time values
 * go in through js_string, while bridge_handler_name, app_origin and raw_command_path are pasted
 * in as they are and must suit their places: a JavaScript property name and the inside of a
 * single-quoted string.
 */
#include "page/page_bootstrap.hpp"

#include "common/content_security_policy.hpp"
#include "common/socket_origin.hpp"

#include <nlohmann/json.hpp>

namespace korvel {

namespace {

// A JSON string is also a JavaScript string literal, with its quotes, so a quote or backslash in
// the text cannot end it early: a"b becomes "a\"b". Bytes that are not UTF-8 turn into U+FFFD;
// with the default handler dump would throw.
std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The opening of a main-frame script that posts to the named message handler through `post`; the
// script goes on with its own lines and closes with "})();".
std::string posting_script_start(std::string_view handler_name) {
  // The name is a string inside brackets, so it need not be a JavaScript identifier. The bind
  // keeps the handler as the receiver when a script calls plain post(...).
  return R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers[)JS" +
         js_string(handler_name) + R"JS(];
  const post = handler.postMessage.bind(handler);
)JS";
}

}  // namespace

// js_string supplies the quotes, so the os value linux gives window.__KORVEL_OS__ = "linux"; and
// none are added here.
std::string page_globals_script(std::string_view server_origin, std::string_view os, std::string_view version) {
  return "window.__KORVEL_SERVER__ = " + js_string(server_origin) + ";window.__KORVEL_OS__ = " + js_string(os) +
         ";window.__KORVEL_VERSION__ = " + js_string(version) + ";";
}

// Defines window.__KORVEL_IPC__, frozen and not replaceable. invoke stringifies inside its try, so
// arguments that cannot be turned into JSON reject the promise instead of throwing at the caller.
// invokeRaw sends a message only when there is no body and the engine has Uint8Array.fromBase64;
// otherwise it posts with fetch, and the content type tells bytes from JSON. On both routes an
// "error" member is thrown. Listener handles count up from 1 and are not reused, so an event for a
// removed handle reaches nobody.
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
  // Raw commands carry bytes. A body goes up as a POST to the app origin: script messages cannot
  // carry binary data here, and base64 would cost the page CPU on every byte. A command with no
  // body (a receive) goes as a script message, and the bytes of its answer come back as base64
  // text: WebKit hands a response body to the page 8 KiB at a time, each piece its own trip between
  // processes, which costs far more than the engine's own base64 decoding.
  const fetchNow = window.fetch.bind(window);
  const bytesType = 'application/octet-stream';
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64.bind(Uint8Array) : null;
  const invokeRaw = async (command, body, headers = {}) => {
    if (fromBase64 !== null && (body == null || body.byteLength === 0)) {
      const answer = parse(await post(stringify({ command, raw: headers })));
      if (Object.hasOwn(answer, 'error')) throw answer.error;
      if (Object.hasOwn(answer, 'bytes')) return fromBase64(answer.bytes);
      return answer.result;
    }
    const response = await fetchNow(')JS" +
         std::string(app_origin) + std::string(raw_command_path) + R"JS(' + encodeURIComponent(command), {
      method: 'POST',
      body,
      headers,
      cache: 'no-store',
    });
    if (!response.ok) throw `the ${command} request failed with status ${response.status}`;
    if (response.headers.get('content-type') === bytesType) return new Uint8Array(await response.arrayBuffer());
    const answer = parse(await response.text());
    if (Object.hasOwn(answer, 'error')) throw answer.error;
    return answer.result;
  };
  // Event callbacks the shell calls by handle, with numbered events.
  const listeners = new Map();
  let lastHandle = 0;
  const listen = (callback) => {
    lastHandle += 1;
    listeners.set(lastHandle, callback);
    return lastHandle;
  };
  const unlisten = (handle) => {
    listeners.delete(handle);
  };
  const deliver = (handle, message) => {
    listeners.get(handle)?.(message);
  };
  Object.defineProperty(window, '__KORVEL_IPC__', {
    value: Object.freeze({ invoke, invokeRaw, listen, unlisten, deliver }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();)JS";
}

// Walks from the pressed element up to its ancestors until a marker or a clickable element
// decides. A plain span in a "deep" area drags, but a button there keeps its click because it is
// met first; an area marked "true" drags only when pressed itself, not through a child. With no
// decision the page keeps the press. Listening in the capture phase lets a drag be stopped before
// handlers on the elements see it. A first press posts move, the second of a double click
// toggle-maximize.
std::string window_drag_script(std::string_view handler_name) {
  return posting_script_start(handler_name) +
         R"JS(  const clickableTags = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']);
  const clickableRoles = new Set(['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']);
  const clickable = (element) => {
    if (clickableTags.has(element.tagName.toUpperCase())) return true;
    const editable = element.getAttribute('contenteditable');
    if (editable !== null && editable.toLowerCase() !== 'false') return true;
    const tabIndex = element.getAttribute('tabindex');
    if (tabIndex !== null && Number.parseInt(tabIndex, 10) !== -1) return true;
    return clickableRoles.has((element.getAttribute('role') ?? '').trim().toLowerCase());
  };
  // true: drag; false: the press belongs to the page.
  const decide = (pressed) => {
    for (let element = pressed; element instanceof Element; element = element.parentElement) {
      const marker = element.getAttribute('data-window-drag');
      if (marker === null) {
        if (clickable(element)) return false;
        continue;
      }
      if (marker === 'false') return false;
      if (marker === 'deep') return true;
      if (marker === '' || marker === 'true') return element === pressed;
      if (clickable(element)) return false;
    }
    return false;
  };
  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
    const target = event.target instanceof Element ? event.target : event.target?.parentElement;
    if (!target || !decide(target)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    post(event.detail === 2 ? 'toggle-maximize' : 'move');
  }, true);
})();)JS";
}

// Has to be injected before the window's load event, which fires once per document: a listener
// added later would never post. Each reload needs the script to run again in the new document.
std::string page_loaded_script(std::string_view handler_name) {
  return posting_script_start(handler_name) +
         R"JS(  window.addEventListener('load', () => post('loaded'), { once: true });
})();)JS";
}

std::string app_content_security_policy(std::string_view server_origin) {
  // The server's own endpoints over http(s), and the signaling socket on its host over ws(s).
  const std::string origin(server_origin);
  // The socket's origin is derived from the server's, so the two entries cannot drift apart when
  // the server changes.
  return content_security_policy({origin, socket_origin_for(origin)}, Framing::unrestricted);
}

}  // namespace korvel
