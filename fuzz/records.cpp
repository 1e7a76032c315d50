// The secure channel's reading of frames from the other device. The first byte chooses what the
// rest is: frames (each led by a two-byte length) handed to a fresh joiner or creator, or chat
// plaintexts sealed by one end of an open pair and opened by the other. A channel refuses with
// one of its texts and then refuses everything after with the same one; an open pair gives back
// exactly what was sealed, except the plaintexts that are no chat message.
#include "check.hpp"
#include "protocol/secure_channel.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvel::fuzz::require;
using namespace korvel::protocol;

const std::string ROOM = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
const Bytes SECRET(16, 0xa5);
const Fingerprints FINGERPRINTS{"sha-256 AB:CD", "sha-256 EF:01"};

std::vector<ByteView> split_frames(ByteView rest) {
  std::vector<ByteView> frames;
  while (rest.size() >= 2) {
    std::size_t length = std::size_t{rest[0]} << 8 | rest[1];
    rest = rest.subspan(2);
    length = std::min(length, rest.size());
    frames.push_back(rest.subspan(0, length));
    rest = rest.subspan(length);
  }
  return frames;
}

const std::vector<std::string> REFUSALS = {"Bad frame size",
                                           "Unknown frame",
                                           "Unsupported version",
                                           "Unexpected handshake message",
                                           "Key does not match its commitment",
                                           "Bad public key",
                                           "Record before handshake",
                                           "Transcripts differ",
                                           "Unexpected record",
                                           "Invalid public key point",
                                           "Record does not authenticate"};

void feed(SecureChannel& channel, ByteView rest) {
  require(channel.start().ok(), "a fresh channel starts");
  std::optional<std::string> failure;
  for (ByteView frame : split_frames(rest)) {
    auto result = channel.receive(frame);
    if (failure) {
      require(!result.ok() && result.error() == *failure, "a failed channel fails alike for good");
    } else if (!result.ok()) {
      failure = result.error();
      require(std::find(REFUSALS.begin(), REFUSALS.end(), *failure) != REFUSALS.end(), "a refusal has its text");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  if (data[0] % 3 != 2) {
    SecureChannel channel(data[0] % 3 == 0 ? Role::joiner : Role::creator, ROOM, SECRET, FINGERPRINTS);
    feed(channel, rest);
    return 0;
  }
  SecureChannel creator(Role::creator, ROOM, SECRET, FINGERPRINTS);
  SecureChannel joiner(Role::joiner, ROOM, SECRET, FINGERPRINTS);
  auto hello = creator.start();
  require(hello.ok() && joiner.start().ok(), "both ends start");
  auto key = joiner.receive(hello->send.at(0));
  auto reveal = creator.receive(key->send.at(0));
  auto ready = joiner.receive(reveal->send.at(0));
  require(joiner.receive(reveal->send.at(1)).ok() && creator.receive(ready->send.at(0)).ok(), "the pair opens");
  for (ByteView plaintext : split_frames(rest)) {
    auto frame = creator.seal(plaintext);
    require(frame.ok(), "an open channel seals");
    auto opened = joiner.receive(*frame);
    bool chat_message = !plaintext.empty() && plaintext[0] != READY && frame->size() <= MAX_FRAME_SIZE;
    if (!chat_message) {
      require(!opened.ok(), "what is no chat message is refused");
      return 0;
    }
    require(opened.ok() && opened->message && *opened->message == Bytes(plaintext.begin(), plaintext.end()),
            "an open pair gives back what was sealed");
  }
  return 0;
}
