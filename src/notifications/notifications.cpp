/*
 * Shows desktop notifications through libnotify and remembers the tagged ones by tag, so that a
 * later call with the same tag changes the one on screen. The closed signal takes an entry out
 * again. Its handler holds a raw pointer to this object, so the destructor disconnects it before
 * anything else.
 */
#include "notifications/notifications.hpp"

#include <algorithm>

namespace korvel {

Notifications::Notifications(const char* application_name) { notify_init(application_name); }

Notifications::~Notifications() {
  for (auto& [tag, notification] : by_tag_) {
    g_signal_handlers_disconnect_by_data(notification.get(), this);
  }
  by_tag_.clear();
  notify_uninit();
}

void Notifications::show(const std::string& title, const std::string& body, const std::string& tag) {
  const char* text = body.empty() ? nullptr : body.c_str();
  if (!tag.empty()) {
    if (auto showing = by_tag_.find(tag); showing != by_tag_.end()) {
      notify_notification_update(showing->second.get(), title.c_str(), text, nullptr);
      notify_notification_show(showing->second.get(), nullptr);
      return;
    }
  }
  GObjectPtr<NotifyNotification> notification(notify_notification_new(title.c_str(), text, nullptr));
  // Without a tag no later call could find the notification, so it is not kept and needs no closed
  // handler.
  if (!notify_notification_show(notification.get(), nullptr) || tag.empty()) return;
  g_signal_connect(notification.get(), "closed", G_CALLBACK(on_closed), this);
  by_tag_.emplace(tag, std::move(notification));
}

void Notifications::on_closed(NotifyNotification* notification, gpointer self) {
  auto& tags = static_cast<Notifications*>(self)->by_tag_;
  // The signal brings the notification but not its tag, so the map is searched by pointer.
  const auto closed = std::find_if(tags.begin(), tags.end(),
                                   [notification](const auto& entry) { return entry.second.get() == notification; });
  if (closed == tags.end()) return;
  g_signal_handlers_disconnect_by_data(notification, self);
  tags.erase(closed);
}

}  // namespace korvel
