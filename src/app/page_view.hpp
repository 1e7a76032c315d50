#pragma once
// The web view holding the chat page: the page bootstrap (globals and command bridge, main frame
// only, before the page's scripts), the navigation and new-window policies, and page
// notifications shown as system notifications.
#include "bridge/command_bridge.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace korvel {

class Notifications;

struct PageEvents {
  std::function<void()> load_started;
  std::function<void(WebKitWebView*)> load_finished;
};

class PageView {
 public:
  PageView(WebKitWebContext* context, const CommandBridge& bridge, Notifications& notifications,
           const std::string& globals_script, PageEvents events);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  void load_app_page();

 private:
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  const CommandBridge& bridge_;
  Notifications& notifications_;
  PageEvents events_;
  WebKitUserContentManager* content_;  // owned
  WebKitWebView* view_;                // owned through a sunk floating reference
};

// Lets the page's notifications show without asking: the permission reads "granted".
void grant_notifications_to_app_origin(WebKitWebContext* context);

}  // namespace korvel
