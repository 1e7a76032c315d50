/*
 * Keeps one entry per transceiver in a vector whose index is the transceiver's number, so entries
 * are only appended, never removed or reordered. A local track reuses an entry or appends one, and
 * a report from webrtcbin appends those it made itself. Reports and entries are paired by index
 * alone, so a transceiver the caller is told to make must exist before the next report comes in.
 */
#include "rtc/transceiver_book.hpp"

namespace korvel {

TransceiverBook::Placement TransceiverBook::add_sender(MediaKind kind, std::uint32_t track) {
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    if (entry.kind != kind || entry.is_sender || entry.has_sent || !entry.may_send) continue;
    entry.is_sender = entry.has_sent = true;
    entry.track = track;
    return {i, false};
  }
  entries_.push_back({kind, std::nullopt, true, true, true, track, std::nullopt});
  return {static_cast<std::uint32_t>(entries_.size() - 1), true};
}

bool TransceiverBook::replace_track(std::uint32_t sender, std::optional<std::uint32_t> track) {
  if (sender >= entries_.size() || !entries_[sender].is_sender) return false;
  entries_[sender].track = track;
  if (track) entries_[sender].has_sent = true;
  return true;
}

std::optional<std::uint32_t> TransceiverBook::track_of(std::uint32_t sender) const {
  if (sender >= entries_.size() || !entries_[sender].is_sender) return std::nullopt;
  return entries_[sender].track;
}

std::vector<TransceiverBook::Arrival> TransceiverBook::described(const std::vector<Seen>& now) {
  std::vector<Arrival> arrivals;
  for (std::uint32_t i = 0; i < now.size(); ++i) {
    // Earlier rounds have filled each lower index, so i is at most the size and one append is
    // enough.
    if (i == entries_.size())
      entries_.push_back({now[i].kind, std::nullopt, false, false, true, std::nullopt, std::nullopt});
    Entry& entry = entries_[i];
    // webrtcbin never changes a transceiver's kind; a report that does is not this book's.
    if (entry.kind != now[i].kind) continue;
    if (now[i].mid) entry.mid = now[i].mid;
    entry.may_send = now[i].may_send;
    // The number, once given, stays: a transceiver that stops and later resumes receiving is not
    // announced again.
    if (!now[i].receiving || entry.remote_track) continue;
    entry.remote_track = next_remote_track_++;
    arrivals.push_back({i, *entry.remote_track, entry.kind, entry.mid});
  }
  return arrivals;
}

}  // namespace korvel
