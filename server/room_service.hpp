#pragma once

// The rooms as the hub uses them, wherever they are kept. The decisions are made by a pure
// registry, free of sockets and clocks (RoomRegistry in this process, SharedRoomRegistry for
// rooms in Redis); a room service is the glue that carries them out on the event loop: it keeps
// the registry's timers, talks to Redis where there is one, and hands every message to the hub.

#include "activity.hpp"
#include "rooms.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::server {

class RoomService {
 public:
  // Hands messages for members to the hub, which writes them to their sockets.
  using Deliver = std::function<void(std::vector<Outgoing>)>;

  virtual ~RoomService() = default;

  // Called once the hub holds the service: connects to the rooms' store, when there is one.
  virtual void start() = 0;

  // `client_key` is what rate limits count by: the client's network address.
  virtual void connect(MemberId member, std::string client_key) = 0;
  virtual void receive(MemberId member, std::string_view text) = 0;
  virtual void disconnect(MemberId member) = 0;
  virtual Standing standing(MemberId member) const = 0;

  // Why no new chat can be made now; empty when one can.
  virtual std::string not_ready_reason() const = 0;
  // Fills in what /metrics tells of where the rooms are kept.
  virtual void add_gauges(ServerGauges& gauges) const = 0;
  // For the next connection to the rooms' store, when it has a password; the one open now stays.
  virtual void set_password(std::string password) = 0;
  // The server stops: no timer fires again, and rooms kept elsewhere are closed.
  virtual void stop() = 0;
};

}  // namespace korvel::server
