#pragma once
// The web view holding the chat page: the page bootstrap (globals and command bridge, main frame
// only, before the page's scripts), the navigation and new-window policies, and page
// notifications shown as system notifications.
#include "bridge/command_bridge.hpp"
#include "page/page_scripts.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

namespace korvel {

class Notifications;

struct PageEvents {
  std::function<void()> load_started;
  std::function<void(WebKitWebView*)> load_finished;
  // The page's load event fired: its scripts have run and its callbacks are defined.
  std::function<void()> page_loaded;
  // The page's window-drag marker asked for a move (`toggle` false) or for maximize/restore.
  std::function<void(bool toggle)> drag_requested;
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

  // The handle other parts of the program (and other threads) run page scripts through.
  PageScripts scripts() const;

 private:
  friend class PageScripts;
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_loaded_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  void evaluate(const std::string& script, std::function<void(bool ran)> done);

  const CommandBridge& bridge_;
  Notifications& notifications_;
  PageEvents events_;
  WebKitUserContentManager* content_;  // owned
  WebKitWebView* view_;                // owned through a sunk floating reference
  std::shared_ptr<PageView*> self_;    // what PageScripts reach the page through; reset first when it goes
};

// Lets the page's notifications show without asking: the permission reads "granted".
void grant_notifications_to_app_origin(WebKitWebContext* context);

}  // namespace korvel
