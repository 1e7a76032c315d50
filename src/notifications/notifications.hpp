#pragma once
// System notifications through the desktop's notification service. A notification with a tag
// replaces the one still showing with the same tag, as web notifications do.
#include "glib/gobject_ptr.hpp"

#include <libnotify/notify.h>

#include <map>
#include <string>

namespace korvel {

class Notifications {
 public:
  explicit Notifications(const char* application_name);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Best effort: a notification that cannot be shown is dropped.
  void show(const std::string& title, const std::string& body, const std::string& tag);

 private:
  static void on_closed(NotifyNotification* notification, gpointer self);
  std::map<std::string, GObjectPtr<NotifyNotification>> by_tag_;
};

}  // namespace korvel
