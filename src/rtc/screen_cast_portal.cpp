/*
 * Asks the desktop portal over D-Bus to share a screen and hands back the chosen stream with a
 * PipeWire descriptor. A ScreenCastRequest takes fixed steps, each started by the answer to the
 * one before: session bus, properties, CreateSession, SelectSources, Start, OpenPipeWireRemote.
 * The middle three go through ask(), whose result comes as a Response signal. Success, failure and
 * cancelling all end in finish(), which cleans up and calls the asker at most once. On success the
 * session passes to a PortalScreen, which closes it when destroyed.
 */
#include "rtc/screen_cast_portal.hpp"

#include "glib/main_thread.hpp"
#include "rtc/gst_handles.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace korvel {

namespace {

constexpr const char* portal_bus = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* screen_cast_interface = "org.freedesktop.portal.ScreenCast";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* session_interface = "org.freedesktop.portal.Session";

using FdListPtr = GObjectPtr<GUnixFDList>;
// A method's reply or its error, and the descriptors it carried.
using Reply = std::function<void(GVariantPtr reply, GErrorPtr error, FdListPtr descriptors)>;

int milliseconds(std::chrono::milliseconds limit) { return static_cast<int>(limit.count()); }

// Calls one of the portal's methods; `reply` runs on the calling thread's main loop once the
// reply, an error or the time-out is there.
void call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* parameters,
          const GVariantType* reply_type, std::chrono::milliseconds limit, Reply reply) {
  // GIO checks the reply against `reply_type` and reports a mismatch as an error, so `reply` can
  // unpack what it gets without testing it. Floating `parameters` are taken over by the call.
  g_dbus_connection_call_with_unix_fd_list(
      bus, portal_bus, path, interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, milliseconds(limit),
      nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // GIO calls back once, whether with a reply, an error or a time-out, so taking the
        // function into a unique_ptr here frees it at the right moment.
        const std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
        GError* raw_error = nullptr;
        GUnixFDList* raw_descriptors = nullptr;
        GVariantPtr answer(g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &raw_descriptors,
                                                                           result, &raw_error));
        (*reply)(std::move(answer), GErrorPtr(raw_error), FdListPtr(raw_descriptors));
      },
      make_glib_datum<Reply>(std::move(reply)));
}

// Ends a Request (closing its dialog) or a Session. Nobody waits for it, and an object already
// gone is no matter.
void close_object(GDBusConnection* bus, const std::string& path, const char* interface) {
  // Without a callback the message is sent and no reply is expected. NO_AUTO_START keeps this from
  // starting a portal merely to close something in it.
  g_dbus_connection_call(bus, portal_bus, path.c_str(), interface, "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// The session bus, or null when there is none.
void with_session_bus(std::function<void(GObjectPtr<GDBusConnection>)> then) {
  using Then = std::function<void(GObjectPtr<GDBusConnection>)>;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Then> then(static_cast<Then*>(data));
        GError* raw = nullptr;
        GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
        // Held only so that it is freed; callers go by the null bus.
        const GErrorPtr error(raw);
        (*then)(std::move(bus));
      },
      make_glib_datum<Then>(std::move(then)));
}

// The ScreenCast interface's properties, which also starts a portal that is started on demand.
void read_properties(GDBusConnection* bus, std::chrono::milliseconds limit, std::function<void(GVariant*)> then) {
  call(bus, portal_path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", screen_cast_interface),
       G_VARIANT_TYPE("(a{sv})"), limit, [then = std::move(then)](GVariantPtr reply, GErrorPtr, FdListPtr) {
         if (!reply) return then(nullptr);
         // The reply is a tuple of one, and child 0 is the dictionary. It is released when this
         // lambda returns, so `then` must not keep the pointer.
         const GVariantPtr properties(g_variant_get_child_value(reply.get(), 0));
         then(properties.get());
       });
}

// "{sv}" wraps the value in a variant and takes over a floating one, so callers pass fresh values
// and free nothing.
void add_option(GVariantBuilder& options, const char* key, GVariant* value) {
  g_variant_builder_add(&options, "{sv}", key, value);
}

// One count for the whole process: requests running side by side get different tokens, and so
// don't listen on each other's paths.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

}  // namespace

// ---- PortalScreen ----

PortalScreen::PortalScreen(GObjectPtr<GDBusConnection> bus, std::string session, int remote, screen_cast::Stream stream)
    : bus_(std::move(bus)),
      session_(std::move(session)),
      remote_(remote),
      stream_(stream),
      closed_(std::make_shared<std::function<void()>>()) {
  using Weak = std::weak_ptr<std::function<void()>>;
  // The subscription holds a weak pointer to the function's holder, not to the screen. on_closed
  // can therefore fill it in later, and a signal delivered after the screen has gone finds nothing
  // to call.
  closed_subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), portal_bus, session_interface, "Closed", session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
        const auto closed = datum_of<Weak>(data).lock();
        // Whoever is told may let go of this screen, which must not happen inside its own signal.
        if (closed && *closed) later_on_main_thread(*closed);
      },
      make_glib_datum<Weak>(closed_), release_datum<Weak>);
}

PortalScreen::~PortalScreen() {
  // Unsubscribing comes first, so that ending the session here can't be reported as a closing from
  // outside.
  g_dbus_connection_signal_unsubscribe(bus_.get(), closed_subscription_);
  close_object(bus_.get(), session_, session_interface);
  // The screen owns the descriptor, and a negative one stands for none.
  if (remote_ >= 0) ::close(remote_);
}

// Replaces an earlier callback. A Closed signal that came while none was set is not repeated.
void PortalScreen::on_closed(std::function<void()> closed) { *closed_ = std::move(closed); }

// ---- ScreenCastRequest ----

std::shared_ptr<ScreenCastRequest> ScreenCastRequest::start(Done done, ScreenCastLimits limits) {
  std::shared_ptr<ScreenCastRequest> request(new ScreenCastRequest(std::move(done), limits));
  // Each step holds the request until its answer is in, so that what the portal made meanwhile
  // is ended even when the asker has gone.
  with_session_bus([request](GObjectPtr<GDBusConnection> bus) { request->connected(std::move(bus)); });
  // g_bus_get reports through the main loop, so `done` has not run yet and the caller can store
  // the request first.
  return request;
}

// Let go of while the portal still asks: as cancelled.
ScreenCastRequest::~ScreenCastRequest() { cancel(); }

std::string ScreenCastRequest::next_token() { return screen_cast::token(next_serial()); }

void ScreenCastRequest::connected(GObjectPtr<GDBusConnection> bus) {
  // The request may have been given up while this step was under way, so the steps ask before they
  // go on.
  if (!asking()) return;
  if (!bus) return fail("There's no session bus to reach the desktop portal");
  bus_ = std::move(bus);
  // The portal builds its object paths from the caller's bus name, so the name has to be known
  // before a path can be worked out.
  const char* unique_name = g_dbus_connection_get_unique_name(bus_.get());
  auto sender = screen_cast::sender_element(unique_name != nullptr ? unique_name : "");
  if (!sender) return fail(sender.error());
  sender_ = std::move(*sender);
  read_properties(bus_.get(), limits_.answer,
                  [self = shared_from_this()](GVariant* properties) { self->learned(properties); });
}

void ScreenCastRequest::learned(GVariant* properties) {
  if (!asking()) return;
  const auto offer = screen_cast::offer_from_properties(properties);
  // Nothing has been made in the portal yet, so failing here leaves no session to close.
  if (!screen_cast::offers_screen(offer)) return fail("The desktop portal can't share a screen");
  selection_ = screen_cast::choose_sources(offer);

  const auto session_token = next_token();
  // Known now, so that it is ended even if the answer never comes.
  session_ = screen_cast::session_path(sender_, session_token);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  add_option(options, "session_handle_token", g_variant_new_string(session_token.c_str()));
  ask("CreateSession", {}, options, limits_.answer, &ScreenCastRequest::session_made);
}

void ScreenCastRequest::ask(const char* method, std::vector<GVariant*> parameters, GVariantBuilder& options,
                            std::chrono::milliseconds limit, Respond respond) {
  // The Request's path follows from the token and this connection's name, so its Response is
  // listened for before the call: it can come before the call's own reply.
  const auto token = next_token();
  // Kept by value in the reply's callback below, which compares it with `request_` to see whether
  // this step is still the current one.
  const auto expected = screen_cast::request_path(sender_, token);
  listen_for_response(expected);
  // Set before the call goes out, because responded() ignores a signal while this is null.
  respond_ = respond;
  add_option(options, "handle_token", g_variant_new_string(token.c_str()));
  // The options are the last argument of these methods, so the finished dictionary goes in after
  // the other parameters. The caller's builder is used up here and must not be added to
  // afterwards.
  parameters.push_back(g_variant_builder_end(&options));

  using Weak = std::weak_ptr<ScreenCastRequest>;
  // A timer of its own, because the limit given to call() covers only the method's reply, which
  // merely names the Request. The Response follows as a signal that GDBus sets no limit for, and
  // without the timer a silent portal would keep the request waiting for ever.
  time_out_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      +[](gpointer data) -> gboolean {
        if (const auto self = datum_of<Weak>(data).lock()) {
          // The return value already removes this source, so stop_waiting, reached through fail(),
          // must not remove it a second time.
          self->time_out_ = 0;
          self->fail("The desktop portal did not answer in time");
        }
        return G_SOURCE_REMOVE;
      },
      make_glib_datum<Weak>(weak_from_this()), release_datum<Weak>);

  call(bus_.get(), portal_path, screen_cast_interface, method,
       g_variant_new_tuple(parameters.data(), parameters.size()), G_VARIANT_TYPE("(o)"), limit,
       [self = shared_from_this(), expected](GVariantPtr reply, GErrorPtr error, FdListPtr) {
         const char* returned = nullptr;
         // "&o" lends a pointer into `reply` without copying, so `returned` is valid only as long
         // as the reply.
         if (reply) g_variant_get(reply.get(), "(&o)", &returned);
         // Asked and given up meanwhile: what the call made goes at once.
         if (!self->asking()) {
           if (returned != nullptr) close_object(self->bus_.get(), returned, request_interface);
           return;
         }
         // When the Response overtakes this reply, stop_waiting has cleared `request_` or the next
         // step has put its own path there. Going on would point the subscription back at a
         // finished Request.
         if (self->request_ != expected) return;  // answered already
         if (!reply) return self->fail(std::string("The desktop portal refused: ") + error->message);
         // A portal older than the path rules puts the Request elsewhere.
         if (expected != returned) self->listen_for_response(returned);
       });
}

void ScreenCastRequest::listen_for_response(const std::string& path) {
  // One Response is awaited at a time, so a new path replaces the old subscription. `request_`
  // moves with it, as responded() compares signals with it and finish() closes the Request it
  // names.
  if (response_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), response_subscription_);
  request_ = path;
  using Weak = std::weak_ptr<ScreenCastRequest>;
  response_subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), portal_bus, request_interface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char* object, const char*, const char*, GVariant* parameters,
          gpointer data) {
        if (const auto self = datum_of<Weak>(data).lock()) self->responded(object, parameters);
      },
      make_glib_datum<Weak>(weak_from_this()), release_datum<Weak>);
}

void ScreenCastRequest::responded(const std::string& path, GVariant* parameters) {
  if (!asking() || path != request_ || respond_ == nullptr) return;
  // Taken out before the step runs, because the step's own ask() sets the next one. A null here
  // also tells finish() that this Request has answered and has no dialog left to close.
  const auto respond = std::exchange(respond_, nullptr);
  // Must come before the step: the step's ask() starts a new timer and subscription, and stopping
  // afterwards would take those down.
  stop_waiting();
  // A signal's parameters are not checked by the subscription, and g_variant_get must not be given
  // a format that doesn't fit the value.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
    return fail("The desktop portal's answer makes no sense");
  std::uint32_t response = 2;
  GVariant* raw_results = nullptr;
  // "@a{sv}" hands out a reference of its own, which `results` releases once the step has
  // returned.
  g_variant_get(parameters, "(u@a{sv})", &response, &raw_results);
  const GVariantPtr results(raw_results);
  (this->*respond)(screen_cast::outcome_of(response), results.get());
}

void ScreenCastRequest::stop_waiting() {
  // The numbers are set to 0 once let go of, so a second call, as when a step fails and finish()
  // follows responded(), does nothing.
  if (response_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), response_subscription_);
  response_subscription_ = 0;
  if (time_out_ != 0) g_source_remove(time_out_);
  time_out_ = 0;
  // An empty path equals no Request's path, so a late reply or signal is recognised as out of
  // date.
  request_.clear();
}

void ScreenCastRequest::session_made(screen_cast::Outcome outcome, GVariant* results) {
  if (outcome == screen_cast::Outcome::refused) return fail(refused);
  if (outcome != screen_cast::Outcome::granted) return fail("The desktop portal could not make a session");
  auto session = screen_cast::session_handle_of(results);
  if (!session) return fail(session.error());
  // The handle the portal reports replaces the path learned() worked out in advance, and is the
  // one used from here on.
  session_ = std::move(*session);
  using Weak = std::weak_ptr<ScreenCastRequest>;
  // Without this, a session the portal ends would leave the request waiting until its time-out.
  closed_subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), portal_bus, session_interface, "Closed", session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
        if (const auto self = datum_of<Weak>(data).lock()) {
          self->session_.clear();  // nothing left to end
          self->fail("The desktop portal ended the session");
        }
      },
      make_glib_datum<Weak>(weak_from_this()), release_datum<Weak>);

  // This step and Start wait for limits_.choice because a person may be deciding in a dialog.
  // CreateSession, which asks nobody, gets limits_.answer.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  add_option(options, "types", g_variant_new_uint32(selection_.types));
  // One source only, as a PortalScreen carries a single stream.
  add_option(options, "multiple", g_variant_new_boolean(FALSE));
  // Left out when choose_sources picked none, which leaves the pointer to the portal's default.
  if (selection_.cursor_mode) add_option(options, "cursor_mode", g_variant_new_uint32(*selection_.cursor_mode));
  // Some portals show their dialog here (wlroots' runs its chooser), others at Start.
  ask("SelectSources", {g_variant_new_object_path(session_.c_str())}, options, limits_.choice,
      &ScreenCastRequest::sources_selected);
}

void ScreenCastRequest::sources_selected(screen_cast::Outcome outcome, GVariant*) {
  if (outcome == screen_cast::Outcome::refused) return fail(refused);
  if (outcome != screen_cast::Outcome::granted) return fail("The desktop portal refused the screen's sources");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // No parent window: the web view's window has no handle the portal could take on both
  // display systems, and the dialog stands on its own.
  ask("Start", {g_variant_new_object_path(session_.c_str()), g_variant_new_string("")}, options, limits_.choice,
      &ScreenCastRequest::started);
}

void ScreenCastRequest::started(screen_cast::Outcome outcome, GVariant* results) {
  if (outcome == screen_cast::Outcome::refused) return fail(refused);
  if (outcome != screen_cast::Outcome::granted) return fail("The desktop portal could not share the screen");
  auto stream = screen_cast::stream_of(results);
  if (!stream) return fail(stream.error());
  // Kept until remote_opened, because the stream and the descriptor come in two separate answers.
  stream_ = *stream;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // This method answers directly and makes no Request, so it goes through call() and not ask().
  // The limit given here is the only one running, since stop_waiting has removed the step's timer.
  call(bus_.get(), portal_path, screen_cast_interface, "OpenPipeWireRemote",
       g_variant_new("(oa{sv})", session_.c_str(), &options), G_VARIANT_TYPE("(h)"), limits_.answer,
       [self = shared_from_this()](GVariantPtr reply, GErrorPtr error, FdListPtr descriptors) {
         int remote = -1;
         if (reply && descriptors) {
           // The "h" in the reply is an index into the descriptors carried with it, not a
           // descriptor. g_unix_fd_list_get returns a duplicate, which outlives the list and has
           // to be closed by whoever ends up with it.
           gint32 index = -1;
           g_variant_get(reply.get(), "(h)", &index);
           GError* raw = nullptr;
           remote = g_unix_fd_list_get(descriptors.get(), index, &raw);
           const GErrorPtr ignored(raw);
         }
         // finish() has already dealt with the session, but it never knew of this descriptor, so
         // it is closed here.
         if (!self->asking()) {
           if (remote >= 0) ::close(remote);
           return;
         }
         if (remote < 0)
           return self->fail(std::string("The desktop portal gave no PipeWire remote") +
                             (error ? std::string(": ") + error->message : std::string()));
         self->remote_opened(remote);
       });
}

void ScreenCastRequest::remote_opened(int remote) {
  // The screen takes the session over; this request lets go of it without ending it.
  auto session = std::exchange(session_, std::string());
  // A reference of the screen's own, since the screen outlives this request.
  GObjectPtr<GDBusConnection> bus(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
  // The screen subscribes to Closed in its constructor, before finish() drops this request's
  // subscription, so the session is watched without a gap.
  finish(std::make_unique<PortalScreen>(std::move(bus), std::move(session), remote, stream_));
}

void ScreenCastRequest::cancel() {
  if (!asking()) return;
  // Dropped first, so that finish() cleans up without calling the asker.
  done_ = nullptr;
  finish(Failure{"cancelled"});
}

void ScreenCastRequest::fail(std::string why) { finish(Failure{std::move(why)}); }

void ScreenCastRequest::finish(Result<std::unique_ptr<PortalScreen>> result) {
  if (finished_) return;
  // Set before the clean-up, so that a second ending, whether a late time-out or the destructor's
  // cancel(), returns at once.
  finished_ = true;
  // A dialog still open closes, and a session the screen does not keep ends.
  if (bus_ && !request_.empty() && respond_ != nullptr) close_object(bus_.get(), request_, request_interface);
  respond_ = nullptr;
  // Comes after the Request is closed above, which still needs the path that this clears.
  stop_waiting();
  // Done before the session is closed below, so that its Closed signal doesn't come back as a
  // failure.
  if (closed_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), closed_subscription_);
  closed_subscription_ = 0;
  if (bus_ && !session_.empty()) close_object(bus_.get(), session_, session_interface);
  session_.clear();
  // Called last, when nothing is left to undo, because the asker may let go of this request from
  // inside it. The exchange empties `done_` before the call.
  if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
}

// ---- availability ----

void find_portal_screen_cast(std::function<void(bool)> answer, std::chrono::milliseconds limit) {
  // Makes no session and opens no dialog. It reads the same properties and applies the same test
  // as learned(), so its answer agrees with how far a real request would get.
  with_session_bus([answer = std::move(answer), limit](GObjectPtr<GDBusConnection> bus) {
    if (!bus) return answer(false);
    read_properties(bus.get(), limit, [answer](GVariant* properties) {
      answer(screen_cast::offers_screen(screen_cast::offer_from_properties(properties)));
    });
  });
}

}  // namespace korvel
