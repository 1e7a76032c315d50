#include "page/page_view.hpp"

#include "glib/gobject_ptr.hpp"
#include "glib/main_thread.hpp"
#include "notifications/notifications.hpp"
#include "page/graphics.hpp"
#include "page/navigation.hpp"
#include "page/page_bootstrap.hpp"
#include "page/permissions.hpp"

#include <memory>

namespace korvel {

namespace {

void add_main_frame_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void open_in_browser(const char* uri) {
  // Best effort: with no browser to open it in, the link simply goes nowhere.
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

// Holds what an answer needs until the command answers, possibly after this call returns and
// from another thread. WebKit's objects are only touched, and let go, on the main thread.
struct PendingReply {
  PendingReply(JSCValue* message, WebKitScriptMessageReply* to)
      : context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
        reply(webkit_script_message_reply_ref(to)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  GObjectPtr<JSCContext> context;
  WebKitScriptMessageReply* reply;
};

// A shared PendingReply whose last owner may let go on any thread; the deletion itself happens on
// the main thread.
std::shared_ptr<PendingReply> make_pending_reply(JSCValue* message, WebKitScriptMessageReply* reply) {
  return std::shared_ptr<PendingReply>(new PendingReply(message, reply),
                                       [](PendingReply* pending) { on_main_thread([pending] { delete pending; }); });
}

// The script message handler for window dragging: not a page command, so the command table
// still refuses every name it does not hold.
constexpr const char* drag_handler_name = "korvelWindowDrag";
// The same for the page's load event.
constexpr const char* loaded_handler_name = "korvelPageLoaded";

std::string app_page_uri() { return std::string(app_origin) + "/"; }

}  // namespace

void grant_notifications_to_app_origin(WebKitWebContext* context) {
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* web_context, gpointer) {
                     WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(app_page_uri().c_str());
                     GList* allowed = g_list_append(nullptr, origin);
                     webkit_web_context_initialize_notification_permissions(web_context, allowed, nullptr);
                     g_list_free(allowed);
                     webkit_security_origin_unref(origin);
                   }),
                   nullptr);
}

PageView::PageView(WebKitWebContext* context, const CommandBridge& bridge, Notifications& notifications,
                   const std::string& globals_script, PageEvents events)
    : bridge_(bridge),
      notifications_(notifications),
      events_(std::move(events)),
      content_(webkit_user_content_manager_new()) {
  add_main_frame_script(content_, globals_script);
  add_main_frame_script(content_, command_bridge_script());
  const std::string handler(bridge_handler_name);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_command), this);
  add_main_frame_script(content_, window_drag_script(drag_handler_name));
  webkit_user_content_manager_register_script_message_handler(content_, drag_handler_name);
  g_signal_connect(content_, (std::string("script-message-received::") + drag_handler_name).c_str(),
                   G_CALLBACK(on_drag_message), this);
  add_main_frame_script(content_, page_loaded_script(loaded_handler_name));
  webkit_user_content_manager_register_script_message_handler(content_, loaded_handler_name);
  g_signal_connect(content_, (std::string("script-message-received::") + loaded_handler_name).c_str(),
                   G_CALLBACK(on_loaded_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page opens a link from a message with window.open after asking the person, when the
  // click's gesture has run out; without this WebKit would drop the call before the new-window
  // handling below, which hands every such address to the default browser and opens no window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The microphone for voice messages; each request still goes through on_permission_request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // With no graphics card to draw with (a virtual machine, a remote session) WebKit composites on
  // Mesa's software rasterizer, where an animating progress bar costs many times what it costs
  // drawn without compositing and a file transfer's progress takes most of the web view's CPU
  // (bench/README.md, "Desktop program's native link"). Where a card is there, WebKit's own
  // choice stands.
  if (!has_usable_render_node("/dev/dri"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  self_ = std::make_shared<PageView*>(this);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(on_show_notification), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

PageView::~PageView() {
  // Nothing may call back into this object once it is gone: queued scripts included.
  self_.reset();
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, std::string(bridge_handler_name).c_str());
  webkit_user_content_manager_unregister_script_message_handler(content_, drag_handler_name);
  webkit_user_content_manager_unregister_script_message_handler(content_, loaded_handler_name);
  g_object_unref(view_);
  g_object_unref(content_);
}

void PageView::load_app_page() { webkit_web_view_load_uri(view_, app_page_uri().c_str()); }

PageScripts PageView::scripts() const {
  PageScripts scripts;
  scripts.page_ = self_;
  return scripts;
}

void PageScripts::run(std::string script, std::function<void(bool ran)> done) const {
  on_main_thread([page = page_, script = std::move(script), done = std::move(done)]() mutable {
    const auto alive = page.lock();
    if (!alive) return;
    (*alive)->evaluate(script, std::move(done));
  });
}

void PageView::evaluate(const std::string& script, std::function<void(bool ran)> done) {
  auto* finished = done ? new std::function<void(bool)>(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        GError* raw_error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error);
        GErrorPtr error(raw_error);
        if (value != nullptr) g_object_unref(value);
        std::unique_ptr<std::function<void(bool)>> finished(static_cast<std::function<void(bool)>*>(data));
        if (finished) (*finished)(!error);
      },
      finished);
}

gboolean PageView::on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer self) {
  std::string text;
  if (jsc_value_is_string(message)) {
    GCharPtr value(jsc_value_to_string(message));
    text = value.get();
  }
  // A command may answer now, later, or from another thread; the answer is handed to WebKit on
  // the main thread whichever it is.
  auto pending = make_pending_reply(message, reply);
  static_cast<PageView*>(self)->bridge_.dispatch(text, [pending = std::move(pending)](std::string answer) mutable {
    on_main_thread([pending = std::move(pending), answer = std::move(answer)] {
      GObjectPtr<JSCValue> value(jsc_value_new_string(pending->context.get(), answer.c_str()));
      webkit_script_message_reply_return_value(pending->reply, value.get());
    });
  });
  return TRUE;
}

void PageView::on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  // This signal still hands over a result wrapper here, unlike the one with a reply.
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(message)) return;
  GCharPtr value(jsc_value_to_string(message));
  const std::string kind = value.get();
  const auto& events = static_cast<PageView*>(self)->events_;
  if (!events.drag_requested) return;
  if (kind == "move") events.drag_requested(false);
  if (kind == "toggle-maximize") events.drag_requested(true);
}

void PageView::on_loaded_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  const auto& events = static_cast<PageView*>(self)->events_;
  if (events.page_loaded) events.page_loaded();
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  const Navigation choice =
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? decide_navigation(target) : decide_new_window(target);
  if (choice == Navigation::allow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (choice == Navigation::open_in_browser) open_in_browser(target.c_str());
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* PageView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && decide_new_window(uri) == Navigation::open_in_browser) open_in_browser(uri);
  return nullptr;  // the page never gets a window of its own
}

static PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::notification;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::display;
    if (webkit_user_media_permission_is_for_video_device(media)) return PermissionKind::camera;
    if (webkit_user_media_permission_is_for_audio_device(media)) return PermissionKind::microphone;
  }
  return PermissionKind::other;
}

gboolean PageView::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (permission_allowed(permission_kind(request), uri != nullptr ? uri : "")) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean PageView::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self) {
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  const char* tag = webkit_notification_get_tag(notification);
  static_cast<PageView*>(self)->notifications_.show(title ? title : "", body ? body : "", tag ? tag : "");
  return TRUE;
}

void PageView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  const auto& events = static_cast<PageView*>(self)->events_;
  if (event == WEBKIT_LOAD_STARTED && events.load_started) events.load_started();
  if (event == WEBKIT_LOAD_FINISHED && events.load_finished) events.load_finished(view);
}

void PageView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  // A crashed page is loaded afresh rather than leaving an empty window.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) static_cast<PageView*>(self)->load_app_page();
}

}  // namespace korvel
