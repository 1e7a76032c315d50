#pragma once
// Files both ways, as the page moves them: own files go one at a time (an offer, then the chunks
// in order, each read only when the channel has room for it), and each counts as on its way until
// the other side's RECEIPT or cancel. Their files are taken only into the save directory, within
// the chat's limits (IncomingTransfers), written as they arrive and named only once whole; without
// a save directory every offer is declined, and the person is told how to take files.
#include "chat_output.hpp"
#include "conversation.hpp"
#include "file_names.hpp"
#include "native_chat.hpp"
#include "save_dir.hpp"

#include "protocol/transfer.hpp"

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel::cli {

class FileTransfers {
 public:
  // `save_dir` may be null: then every offer is declined. All outlive this. The conversation
  // knows every file message too, so that replies quote them and they disappear in time.
  FileTransfers(NativeChat& chat, ChatOutput& output, Conversation& conversation, const SaveDir* save_dir);

  // Files to send, in order, after every file asked for before; they start once the chat is open.
  void queue(const std::vector<std::string>& paths);
  // Takes a message about files: an offer, a chunk, a cancel, or the receipt of an own file. False
  // for any other message.
  bool take(const protocol::Message& message);
  // The chat opened, or the channel took what it held: sending goes on.
  void pump();
  // The other side deleted one of its messages: a file of theirs still arriving is dropped (their
  // deletion tells this side; no cancel goes back).
  void deleted(const std::string& id);
  // Stops every file on its way, either way, as the page's Cancel does (the other side is told),
  // and drops the files still waiting to go. The number stopped.
  std::size_t cancel_all();
  // This side deleted one of its messages for both: an own file still going out stops (no cancel
  // goes; the deletion tells the other side), and one waiting for its receipt is no longer awaited.
  void removed(const std::string& id);
  // After the conversation's timers ran: a file whose message disappeared while still on its
  // way stops, as the page stops it (no cancel goes; each side's own timer stops its half).
  void tick();
  // The chat ended: files still arriving are removed, files waiting are dropped.
  void ended();

  // Nothing waits to go, is going or waits for its receipt, and nothing is arriving.
  bool idle() const;
  // Own files asked for that did not arrive (unreadable, too large, cancelled or declined).
  unsigned undelivered() const { return undelivered_; }
  // Their files still arriving when the chat ended.
  unsigned lost() const { return lost_; }
  // Called each time idle() becomes true.
  std::function<void()> on_idle;

 private:
  struct Outgoing {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    std::ifstream file;
    std::unique_ptr<protocol::ChunkReader> reader;
    std::uint32_t index = 0;
    std::uint64_t done = 0;
    protocol::TransferMeter meter;
    double started = 0;
    double shown = -1e18;
  };
  struct Incoming {
    std::string name;
    PartialFile file;
    protocol::TransferMeter meter;
    double started = 0;
    double shown = -1e18;
  };

  bool start_next();
  void send_chunks();
  void stop_sending(const std::string& line);
  void receive_offer(const protocol::FileOffer& offer);
  void receive_chunk(const protocol::FileChunk& chunk);
  void complete(const std::string& id, const protocol::IncomingTransfer& transfer);
  void drop_incoming(const std::string& id, const std::string& line);
  void show(FileProgress progress, protocol::TransferMeter& meter, double started, double& shown, bool last);
  void check_idle();
  static double now_ms();

  NativeChat& chat_;
  ChatOutput& output_;
  Conversation& conversation_;
  const SaveDir* save_dir_;
  protocol::IncomingTransfers incoming_{{}, protocol::IncomingTransfers::Data::passed_on};
  std::map<std::string, Incoming> arriving_;
  std::deque<std::string> waiting_;
  std::unique_ptr<Outgoing> sending_;
  // Own files whose chunks have all gone, by id: their names, until the receipt or a cancel.
  std::map<std::string, std::string> unconfirmed_;
  unsigned undelivered_ = 0;
  unsigned lost_ = 0;
  bool told_save_dir_ = false;
  bool pumping_ = false;
  bool was_idle_ = true;
  bool ended_ = false;
};

}  // namespace korvel::cli
