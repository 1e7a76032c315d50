#pragma once
// The page's view of a native connection's media: its senders and the tracks it receives, kept
// against webrtcbin's transceivers. A sender is known to the page by the number of the transceiver
// that carries it, so the page's replaceTrack reaches the right one; each transceiver that comes to
// receive gets one remote track number for the connection's life, announced to the page once, as a
// browser fires one track event per receiver.
#include "rtc/media_codecs.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class TransceiverBook {
 public:
  // What webrtcbin reports of one of its transceivers, in its own order.
  struct Seen {
    MediaKind kind;
    std::optional<std::string> mid;
    bool receiving = false;  // the negotiated direction lets the other side send on it
    bool may_send = true;    // not negotiated yet, or negotiated with this side sending
  };

  struct Placement {
    std::uint32_t sender;  // the transceiver's number
    bool new_transceiver;  // the caller makes it, as number `sender`, before anything else
  };

  // A remote track to announce to the page.
  struct Arrival {
    std::uint32_t transceiver;
    std::uint32_t track;
    MediaKind kind;
    std::optional<std::string> mid;
    bool operator==(const Arrival&) const = default;
  };

  // addTrack: the first transceiver of the same kind that has never sent (one made for the other
  // side's offer, which only received so far) takes the track; otherwise a new one does. One
  // negotiated not to send is passed over: webrtcbin cannot change a negotiated direction.
  Placement add_sender(MediaKind kind, std::uint32_t track);

  // replaceTrack on a sender; false for a number that is no sender. No track sends nothing and
  // keeps the transceiver, as a browser's sender keeps it.
  bool replace_track(std::uint32_t sender, std::optional<std::uint32_t> track);

  // The track a sender sends now, if any.
  std::optional<std::uint32_t> track_of(std::uint32_t sender) const;

  // After a description was applied: webrtcbin's transceivers as they are now. Those it made for
  // the other side's media join the book; each that receives for the first time gets its remote
  // track, and those are returned in transceiver order.
  std::vector<Arrival> described(const std::vector<Seen>& now);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    MediaKind kind;
    std::optional<std::string> mid;
    bool has_sent = false;
    bool is_sender = false;
    bool may_send = true;
    std::optional<std::uint32_t> track;
    std::optional<std::uint32_t> remote_track;
  };
  std::vector<Entry> entries_;
  std::uint32_t next_remote_track_ = 1;
};

}  // namespace korvel
