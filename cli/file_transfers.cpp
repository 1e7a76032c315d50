/*
 * Sends the queued files one at a time and saves the ones that arrive, keeping each file's state
 * until it is confirmed, saved or dropped. An own path moves from waiting_ to sending_ and, after
 * its last chunk, to unconfirmed_, where it stays until a receipt or a cancel. An arriving file is
 * tracked in both incoming_, which judges offers and chunks, and arriving_, which holds the file
 * on disk, so the two are dropped together. Calls into the chat may come back here or end it, so
 * the state is settled before sending and checked again afterwards. Once ended() has run, nothing
 * more is sent or taken.
 */
#include "file_transfers.hpp"

#include "creator_flow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace korvel::cli {

namespace {

// The page's cadence: the status text at most this often, the rate only after a second.
constexpr double PROGRESS_MS = 250;
constexpr double RATE_AFTER_MS = 1000;

// Trailing slashes go first, or "/a/b/" would give an empty name instead of "b".
std::string base_name(const std::string& path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

// The system clock, for times the conversation compares with its own; progress is timed with
// now_ms().
WallTime wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A kind that isn't known counts as a plain file.
MessageKind kind_of(std::string_view kind) {
  return kind == "image" ? MessageKind::image : kind == "audio" ? MessageKind::audio : MessageKind::file;
}

std::string in_quotes(std::string_view name) { return "\u201c" + printable_line(name) + "\u201d"; }

}  // namespace

// `save_dir` may be null, and each offer is then declined. The pointer is kept, so the directory
// object has to outlive this one.
FileTransfers::FileTransfers(NativeChat& chat, ChatOutput& output, Conversation& conversation, const SaveDir* save_dir)
    : chat_(chat), output_(output), conversation_(conversation), save_dir_(save_dir) {}

// The steady clock, since rates and pauses would go wrong if the system time were set while a file
// is on its way.
double FileTransfers::now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void FileTransfers::queue(const std::vector<std::string>& paths) {
  if (ended_) return;
  for (const std::string& path : paths) waiting_.push_back(path);
  // Marks the queue as busy before anything is tried. If the only path turns out to be missing,
  // pump() empties the queue at once, and on_idle still fires because was_idle_ was cleared here.
  check_idle();
  pump();
}

// An own file keeps this false until its receipt comes, not just until its last chunk has left.
bool FileTransfers::idle() const { return waiting_.empty() && !sending_ && unconfirmed_.empty() && arriving_.empty(); }

// Calls on_idle only on the change from busy to idle, however often it is called while idle.
void FileTransfers::check_idle() {
  bool now_idle = idle();
  if (now_idle && !was_idle_ && !ended_) {
    // Set before the callback, which may queue more files. That nested call clears the flag again,
    // and the early return keeps the outdated `now_idle` from overwriting it.
    was_idle_ = true;
    if (on_idle) on_idle();
    return;
  }
  was_idle_ = now_idle;
}

void FileTransfers::pump() {
  // Sending reaches the channel, whose drained report may come back here; one loop does it all.
  if (pumping_ || ended_ || !chat_.is_open()) return;
  pumping_ = true;
  while (!ended_ && chat_.is_open()) {
    // A half-sent file goes on before a new one is started. When a file is finished or stopped,
    // sending_ is empty and the loop comes back here for the next.
    if (!sending_ && !start_next()) break;
    send_chunks();
    if (sending_) break;  // waiting for room in the channel
  }
  pumping_ = false;
  if (!ended_) check_idle();
}

// Takes paths off the queue until one could be offered; each unusable one is reported, counted in
// undelivered_ and passed over. Returns false when the queue ran out or the chat ended.
bool FileTransfers::start_next() {
  while (!waiting_.empty() && !ended_) {
    std::string path = std::move(waiting_.front());
    waiting_.pop_front();
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      ++undelivered_;
      output_.command_error("cannot send " + in_quotes(path) + ": " + std::strerror(errno));
      continue;
    }
    // Tested before the file is opened, because opening a named pipe would wait for a writer.
    // stat() follows links, so a link to a regular file can be sent.
    if (!S_ISREG(info.st_mode)) {
      ++undelivered_;
      output_.command_error("cannot send " + in_quotes(path) + ": it is not a file");
      continue;
    }
    OfferedFile offered = offered_file(base_name(path));
    if (static_cast<std::uint64_t>(info.st_size) > protocol::MAX_FILE_SIZE) {
      ++undelivered_;
      output_.command_error(too_large_text(offered.name));
      continue;
    }
    auto id = protocol::random_id();
    if (!id) {
      ++undelivered_;
      output_.command_error(id.error());
      continue;
    }
    double now = now_ms();
    // The size read here is what the offer promises; send_chunks() holds the file to it until the
    // end.
    auto outgoing = std::make_unique<Outgoing>(Outgoing{*id, offered.name, static_cast<std::uint64_t>(info.st_size),
                                                        std::ifstream(path, std::ios::binary), nullptr, 0, 0,
                                                        protocol::TransferMeter(info.st_size, now), now});
    if (!outgoing->file) {
      ++undelivered_;
      output_.command_error("cannot send " + in_quotes(path) + ": " + std::strerror(errno));
      continue;
    }
    // Made only now that the stream has its final place on the heap: the reader works on that very
    // stream, and moving the pointer into sending_ doesn't move it.
    outgoing->reader = std::make_unique<protocol::ChunkReader>(outgoing->file);
    sending_ = std::move(outgoing);
    // It goes with the disappearing setting in force, as every own message does.
    int expires_in = conversation_.disappear_after();
    // Has to happen for each file offered, since tick() drops a file whose id the conversation
    // doesn't know.
    conversation_.remember(*id, true, kind_of(offered.kind), "", offered.name, expires_in, wall_ms());
    chat_.send(protocol::FileOffer{*id, offered.name, sending_->size, offered.mime, offered.kind, "", expires_in});
    // The send may have ended the chat, and ended() clears sending_.
    return !ended_;
  }
  return false;
}

// Sends the current file until it is done, stopped, or the channel is full. In the last case
// sending_ stays set, and the next pump() goes on at the same chunk.
void FileTransfers::send_chunks() {
  while (!ended_ && sending_ && chat_.is_open()) {
    Outgoing& file = *sending_;
    // Tested before reading, so an empty file is finished by its offer alone, without a chunk.
    if (file.done == file.size) {
      // Every chunk has gone: the file waits for its receipt, and the next one may start.
      show({file.id, file.name, true, file.done, file.size, 0, std::nullopt}, file.meter, file.started, file.shown,
           true);
      unconfirmed_.emplace(file.id, file.name);
      output_.notice("Sent " + in_quotes(file.name) + " (" + format_bytes(file.size) +
                     "); waiting for them to take it.");
      sending_.reset();
      return;
    }
    if (chat_.buffered() > NativeChat::HIGH_WATER) return;
    auto chunk = file.reader->next();
    // The file changed while it was going out: what was offered can no longer be sent whole.
    if (!chunk) return stop_sending("could not read " + in_quotes(file.name) + " to the end; it was stopped.");
    // Bytes are still owed at this point, so no chunk means the file became shorter, and more
    // bytes than are owed means it grew.
    if (!chunk->has_value() || file.done + (*chunk)->size() > file.size) {
      return stop_sending(in_quotes(file.name) + " changed while it was being sent; it was stopped.");
    }
    const protocol::Bytes data = std::move(**chunk);
    // Each chunk has to be full except the last, which holds exactly the rest. With 10 bytes owed,
    // a chunk of 7 passes the test above but is stopped here.
    if (data.size() != std::min<std::uint64_t>(protocol::CHUNK_SIZE, file.size - file.done)) {
      return stop_sending(in_quotes(file.name) + " changed while it was being sent; it was stopped.");
    }
    chat_.send_chunk(file.id, file.index, protocol::ByteView(data));
    // The send can lead to ended(), which destroys the object `file` refers to, so this test has
    // to come before `file` is used again.
    if (ended_ || !sending_) return;
    file.index += 1;
    file.done += data.size();
    show({file.id, file.name, true, file.done, file.size, 0, std::nullopt}, file.meter, file.started, file.shown,
         false);
  }
}

// Gives up the current file for a reason on this side. The id is copied because the reset destroys
// it, and pump() then goes on with the next path.
void FileTransfers::stop_sending(const std::string& line) {
  if (!sending_) return;
  std::string id = sending_->id;
  sending_.reset();
  ++undelivered_;
  output_.command_error(line);
  // The other side is told, or the half-sent file would hold one of its few places all chat long.
  chat_.send(protocol::FileCancel{id});
}

void FileTransfers::show(FileProgress progress, protocol::TransferMeter& meter, double started, double& shown,
                         bool last) {
  double now = now_ms();
  // The meter is fed on every call, also when nothing is shown, so that the rate rests on all the
  // progress made.
  auto reading = meter.update(progress.done, now);
  // `shown` is the caller's field and keeps the time of the last output: after one at 1000 ms, a
  // call at 1200 is silent and one at 1250 is shown. The last report of a file is never held back.
  if (!last && now - shown < PROGRESS_MS) return;
  shown = now;
  if (now - started >= RATE_AFTER_MS && reading.rate > 0) {
    progress.bytes_per_second = reading.rate;
    // The estimate can be infinite, and a finished file has no time left to tell; both leave the
    // field empty.
    if (std::isfinite(reading.seconds_left) && progress.done < progress.size) {
      progress.seconds_left = reading.seconds_left;
    }
  }
  output_.file_progress(progress);
}

// Returns whether the message was dealt with here. False leaves it to the caller, such as a
// receipt whose id belongs to no file waiting for one. A cancel with an unknown id counts as dealt
// with and changes nothing.
bool FileTransfers::take(const protocol::Message& message) {
  if (ended_) return false;
  if (const auto* offer = std::get_if<protocol::FileOffer>(&message)) {
    receive_offer(*offer);
  } else if (const auto* chunk = std::get_if<protocol::FileChunk>(&message)) {
    receive_chunk(*chunk);
  } else if (const auto* cancel = std::get_if<protocol::FileCancel>(&message)) {
    // Either way: their cancel stops an own file still on its way, or drops one of theirs.
    if (sending_ && sending_->id == cancel->id) {
      // The first flag says that the file is this side's own, the second that the other side
      // cancelled it; cancel_all() passes false for the second.
      output_.file_cancelled({sending_->id, sending_->name, true, true});
      sending_.reset();
      ++undelivered_;
      pump();
    } else if (auto sent = unconfirmed_.find(cancel->id); sent != unconfirmed_.end()) {
      output_.file_cancelled({sent->first, sent->second, true, true});
      unconfirmed_.erase(sent);
      ++undelivered_;
    } else if (auto arriving = arriving_.find(cancel->id); arriving != arriving_.end()) {
      incoming_.cancel(cancel->id);
      output_.file_cancelled({arriving->first, arriving->second.name, false, true});
      arriving_.erase(arriving);
    }
  } else if (const auto* receipt = std::get_if<protocol::Receipt>(&message)) {
    // A receipt before the last chunk has left changes nothing; the file is still on its way.
    if (sending_ && sending_->id == receipt->id) return true;
    auto sent = unconfirmed_.find(receipt->id);
    if (sent == unconfirmed_.end()) return false;
    // The conversation may have forgotten the message by now, for instance when it disappeared;
    // the quote is then built from the name kept here.
    output_.receipt({sent->first, "delivered",
                     conversation_.quote_for(sent->first).value_or(Quote{"You", sent->second, sent->first}),
                     wall_ms()});
    unconfirmed_.erase(sent);
  } else {
    return false;
  }
  if (!ended_) check_idle();
  return true;
}

void FileTransfers::receive_offer(const protocol::FileOffer& offer) {
  // An id already known: its chunks find no transfer and are dropped, as the page does.
  if (conversation_.knows(offer.id)) return;
  if (!save_dir_) {
    // The offer never reaches incoming_, so there is nothing to undo. The hint about the directory
    // is given with the first declined file only.
    chat_.send(protocol::FileCancel{offer.id});
    std::string line =
        "Declined " + in_quotes(protocol::safe_file_name(offer.name)) + " (" + format_bytes(offer.size) + ")";
    if (!told_save_dir_) {
      line += ": korvel-cli takes files only into a directory named with --save-dir DIR.";
      told_save_dir_ = true;
    }
    return output_.notice(line);
  }
  // A duplicate, a fourth at once or an oversized offer breaks the rules and ends the chat.
  auto result = incoming_.offer(offer);
  if (!result) return chat_.refuse();
  // Unlike a broken rule, this turns down the one file and leaves the chat open.
  if (result->declined) {
    chat_.send(protocol::FileCancel{offer.id});
    return output_.notice("Declined " + in_quotes(protocol::safe_file_name(offer.name)) +
                          ": this chat has already received a lot of data. Start a new chat to receive more.");
  }
  const protocol::IncomingTransfer& transfer = result->transfer;
  auto file = save_dir_->begin();
  if (!file) {
    // incoming_ has already accepted the offer, so it has to let go of it again when no file can
    // be opened on disk.
    incoming_.cancel(offer.id);
    chat_.send(protocol::FileCancel{offer.id});
    return output_.command_error("cannot save " + in_quotes(transfer.name) + " in " +
                                 printable_line(save_dir_->path()) + ": " + file.error() + "; it was declined.");
  }
  double now = now_ms();
  arriving_.emplace(offer.id,
                    Incoming{transfer.name, std::move(*file), protocol::TransferMeter(transfer.size, now), now});
  // Goes together with the entry in arriving_: without it, the next tick() would take the file for
  // one that has disappeared.
  conversation_.remember(offer.id, false, kind_of(transfer.kind), transfer.caption, transfer.name, transfer.expires_in,
                         wall_ms());
  std::string line = "Receiving " + in_quotes(transfer.name) + " (" + format_bytes(transfer.size) + ")";
  if (!transfer.caption.empty()) line += ": " + printable_line(transfer.caption);
  output_.notice(line);
  // An empty file has no chunks to wait for and is complete with its offer.
  if (result->done) complete(offer.id, transfer);
}

void FileTransfers::receive_chunk(const protocol::FileChunk& chunk) {
  auto result = incoming_.chunk(chunk.id, chunk.index, protocol::ByteView(chunk.data));
  // Out of order or of the wrong size: the rules are broken, and the chat ends.
  if (!result) return chat_.refuse();
  if (!result->has_value()) return;  // cancelled, declined, finished or never offered
  auto arriving = arriving_.find(chunk.id);
  if (arriving == arriving_.end()) return;
  auto written = arriving->second.file.write(protocol::ByteView(chunk.data));
  if (!written) {
    return drop_incoming(
        chunk.id, "cannot save " + in_quotes(arriving->second.name) + ": " + written.error() + "; it was cancelled.");
  }
  const protocol::IncomingTransfer& transfer = (*result)->transfer;
  // complete() shows the final progress itself, so the paced report below is only for chunks in
  // between.
  if ((*result)->done) return complete(chunk.id, transfer);
  Incoming& file = arriving->second;
  show({chunk.id, file.name, false, transfer.received, transfer.size, 0, std::nullopt}, file.meter, file.started,
       file.shown, false);
}

void FileTransfers::complete(const std::string& id, const protocol::IncomingTransfer& transfer) {
  auto arriving = arriving_.find(id);
  if (arriving == arriving_.end()) return;
  // `*saved` is the name the file got in the directory, used for the path below. The receipt goes
  // out only after this step succeeded; a failure sends a cancel instead.
  auto saved = arriving->second.file.finish(transfer.name);
  if (!saved) {
    return drop_incoming(id, "cannot save " + in_quotes(transfer.name) + ": " + saved.error() + "; it was cancelled.");
  }
  // Moved out and erased before anything is reported or sent: the meter is still needed for
  // show(), and if the receipt's send ends the chat, ended() mustn't count a saved file as lost.
  Incoming file = std::move(arriving->second);
  arriving_.erase(arriving);
  show({id, file.name, false, transfer.size, transfer.size, 0, std::nullopt}, file.meter, file.started, file.shown,
       true);
  output_.file_saved({id, transfer.name, save_dir_->path() + "/" + *saved, transfer.size});
  if (transfer.expires_in > 0) {
    // The page lets it go from view in time; a file saved on disk stays until the person removes it.
    output_.notice(
        "It came as a disappearing message; korvel-cli can\u2019t take back a saved file, so remove it "
        "yourself when you are done with it.");
  }
  // Their card moves to delivered.
  chat_.send(protocol::Receipt{id});
}

// `id` is still used after the erase, so it mustn't be a reference to the key in arriving_.
void FileTransfers::drop_incoming(const std::string& id, const std::string& line) {
  incoming_.cancel(id);
  arriving_.erase(id);
  output_.command_error(line);
  chat_.send(protocol::FileCancel{id});
}

// Concerns only a file still arriving; one already saved has left arriving_ and stays on disk.
void FileTransfers::deleted(const std::string& id) {
  auto arriving = arriving_.find(id);
  if (arriving == arriving_.end() || ended_) return;
  output_.notice("They deleted " + in_quotes(arriving->second.name) +
                 " before it arrived whole; nothing of it was kept.");
  incoming_.cancel(id);
  arriving_.erase(arriving);
  check_idle();
}

// Drops an own file by its id, whether it is still going out or waiting for its receipt. Paths
// still in the queue have no id yet and aren't touched.
void FileTransfers::removed(const std::string& id) {
  if (ended_) return;
  if (sending_ && sending_->id == id) {
    sending_.reset();
    ++undelivered_;
    pump();
  } else if (unconfirmed_.erase(id) > 0) {
    ++undelivered_;
  }
  check_idle();
}

// Drops files in transit whose message the conversation has forgotten, so an expiry shows here
// only after the conversation's own tick has run. Files waiting for a receipt are left alone, as
// they have already gone out whole.
void FileTransfers::tick() {
  if (ended_) return;
  bool stopped = false;
  if (sending_ && !conversation_.knows(sending_->id)) {
    output_.notice(in_quotes(sending_->name) + " disappeared before it was sent whole.");
    sending_.reset();
    ++undelivered_;
    stopped = true;
  }
  for (auto arriving = arriving_.begin(); arriving != arriving_.end();) {
    if (conversation_.knows(arriving->first)) {
      ++arriving;
      continue;
    }
    output_.notice(in_quotes(arriving->second.name) + " disappeared before it arrived whole; nothing of it was kept.");
    incoming_.cancel(arriving->first);
    arriving = arriving_.erase(arriving);
  }
  // Left until after the loop, because starting the next file sends, which can end the chat and
  // clear arriving_ under the iterator.
  if (stopped) pump();
  check_idle();
}

// Returns how many files were stopped, both ways: two waiting, one going out and one arriving give
// 4, of which the three own ones are added to undelivered_.
std::size_t FileTransfers::cancel_all() {
  if (ended_) return 0;
  std::size_t stopped = waiting_.size();
  undelivered_ += static_cast<unsigned>(waiting_.size());
  waiting_.clear();
  if (sending_) {
    std::string id = sending_->id;
    output_.file_cancelled({id, sending_->name, true, false});
    sending_.reset();
    ++undelivered_;
    ++stopped;
    chat_.send(protocol::FileCancel{id});
  }
  // A file already handed over can't be taken back: it waits for its receipt as before.
  while (!arriving_.empty() && !ended_) {
    // Starts from the front each time instead of keeping an iterator, since the send below may end
    // the chat and empty the map.
    auto arriving = arriving_.begin();
    std::string id = arriving->first;
    output_.file_cancelled({id, arriving->second.name, false, false});
    incoming_.cancel(id);
    arriving_.erase(arriving);
    ++stopped;
    chat_.send(protocol::FileCancel{id});
  }
  if (!ended_) check_idle();
  return stopped;
}

void FileTransfers::ended() {
  if (ended_) return;
  ended_ = true;
  // Counted before arriving_ is cleared. ended_ is already set by now, so a call coming back from
  // the output does nothing, and on_idle no longer fires.
  lost_ = static_cast<unsigned>(arriving_.size());
  for (auto& [id, file] : arriving_) {
    output_.notice(in_quotes(file.name) + " did not arrive whole; nothing of it was kept.");
  }
  arriving_.clear();
  incoming_.clear();
  sending_.reset();
  waiting_.clear();
}

}  // namespace korvel::cli
