#pragma once
// The numbers the page knows its native connections by. Numbers are never reused within a run, so
// a page that names a connection it closed, or one from before a reload, reaches nothing.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace korvel {

template <typename Peer>
class PeerTable {
 public:
  std::uint32_t add(std::shared_ptr<Peer> peer) {
    const std::uint32_t id = next_++;
    peers_.emplace(id, std::move(peer));
    return id;
  }

  std::shared_ptr<Peer> find(std::uint32_t id) const {
    const auto found = peers_.find(id);
    return found == peers_.end() ? nullptr : found->second;
  }

  std::shared_ptr<Peer> remove(std::uint32_t id) {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return nullptr;
    auto peer = std::move(found->second);
    peers_.erase(found);
    return peer;
  }

  // Empties the table, handing every connection back in number order.
  std::vector<std::shared_ptr<Peer>> take_all() {
    std::vector<std::shared_ptr<Peer>> all;
    for (auto& [id, peer] : peers_) all.push_back(std::move(peer));
    peers_.clear();
    return all;
  }

  std::size_t size() const { return peers_.size(); }

 private:
  std::map<std::uint32_t, std::shared_ptr<Peer>> peers_;
  std::uint32_t next_ = 1;
};

}  // namespace korvel
