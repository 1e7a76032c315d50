/*
 * Checks the receiving side of file transfers and the helpers around it, all in memory. An offer
 * opens a transfer, chunks fill it in index order, and the last chunk or a cancel ends it and
 * frees its place. Answers come in layers: the outer result is a protocol error or not, a chunk's
 * inner optional is empty when its transfer is gone, and flags in the progress say whether it is
 * done or declined. The reader, the name and time texts and the rate meter are checked apart from
 * that, mostly with tables of values.
 */
#include "protocol/transfer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace korvel::protocol {
namespace {

// The remainder keeps the length the same for any n, so ids differ for n from 0 to 9 and then
// repeat: id(11) is id(1).
std::string id(int n) {
  std::string text = "0000000000000000000000000000000" + std::to_string(n % 10);
  return text;
}

FileOffer offer_of(int n, std::uint64_t size, std::string mime = "application/pdf", std::string kind = "file") {
  return FileOffer{id(n), "report.pdf", size, std::move(mime), std::move(kind), "", 0};
}

TEST(Transfer, ChunksFollowTheSizeAndArriveInOrder) {
  IncomingTransfers incoming;
  // A file of no bytes has no chunk to wait for, so it is done with the offer itself and takes
  // none of the places for running transfers.
  auto empty = incoming.offer(offer_of(1, 0));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->done);
  EXPECT_TRUE(empty->file.empty());
  EXPECT_EQ(incoming.under_way(), 0u);

  // Exactly one chunk's worth makes one chunk, with no empty one after it. One byte more, below,
  // makes two, the second a single byte long.
  auto one = incoming.offer(offer_of(2, CHUNK_SIZE));
  EXPECT_EQ(one->transfer.total, 1u);
  auto done = incoming.chunk(id(2), 0, Bytes(CHUNK_SIZE, 9));
  ASSERT_TRUE(done.ok() && done->has_value());
  EXPECT_TRUE((*done)->done);
  EXPECT_EQ((*done)->file, Bytes(CHUNK_SIZE, 9));

  auto two = incoming.offer(offer_of(3, CHUNK_SIZE + 1));
  EXPECT_EQ(two->transfer.total, 2u);
  auto first = incoming.chunk(id(3), 0, Bytes(CHUNK_SIZE, 1));
  EXPECT_FALSE((*first)->done);
  EXPECT_EQ((*first)->transfer.received, CHUNK_SIZE);
  auto last = incoming.chunk(id(3), 1, Bytes{2});
  ASSERT_TRUE((*last)->done);
  EXPECT_EQ((*last)->file.size(), CHUNK_SIZE + 1);
  EXPECT_EQ((*last)->file.back(), 2);
}

TEST(Transfer, DataPassedOnIsNotKeptButFollowsTheSameRules) {
  IncomingTransfers incoming({}, IncomingTransfers::Data::passed_on);
  ASSERT_TRUE(incoming.offer(offer_of(1, 2 * CHUNK_SIZE + 3)).ok());
  // Refused without touching the transfer: chunk 0 is accepted right after. The same holds for the
  // chunk of 4 bytes further down, where 3 are left.
  EXPECT_EQ(incoming.chunk(id(1), 1, Bytes(CHUNK_SIZE, 0)).error(), "Chunk out of order");
  for (std::uint32_t index = 0; index < 2; ++index) {
    auto part = incoming.chunk(id(1), index, Bytes(CHUNK_SIZE, 1));
    ASSERT_TRUE(part.ok() && part->has_value());
    EXPECT_FALSE((*part)->done);
    // In this mode the bytes aren't collected, so `parts` and the final `file` stay empty while
    // the counts go on. Whoever passes the data on has to take it from the chunk.
    EXPECT_TRUE((*part)->transfer.parts.empty());
    EXPECT_EQ((*part)->transfer.chunks, index + 1);
  }
  EXPECT_EQ(incoming.chunk(id(1), 2, Bytes(4, 0)).error(), "Wrong chunk size");
  auto last = incoming.chunk(id(1), 2, Bytes(3, 0));
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_TRUE((*last)->done);
  EXPECT_TRUE((*last)->file.empty());
  EXPECT_EQ((*last)->transfer.received, 2 * CHUNK_SIZE + 3);
  EXPECT_EQ(incoming.under_way(), 0u);
}

TEST(Transfer, FilesAreReadOneChunkAtATime) {
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {0, {}},
      {1, {1}},
      {CHUNK_SIZE, {CHUNK_SIZE}},
      {CHUNK_SIZE + 1, {CHUNK_SIZE, 1}},
      {3 * CHUNK_SIZE - 5, {CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE - 5}},
  };
  for (const auto& [size, chunks] : cases) {
    std::string content(size, '\0');
    // Neighbouring bytes differ, so a lost or shifted byte shows when the pieces are joined again.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    std::istringstream file(content);
    ChunkReader reader(file);
    std::vector<std::size_t> sizes;
    Bytes joined;
    // An empty optional means the end of the file and a failed result a read error. The loop stops
    // at either, and comparing the sizes and the content tells them apart.
    for (auto chunk = reader.next(); chunk.ok() && chunk->has_value(); chunk = reader.next()) {
      sizes.push_back((*chunk)->size());
      append(joined, **chunk);
    }
    EXPECT_EQ(sizes, chunks) << size;
    EXPECT_EQ(text_of(joined), content) << size;
    EXPECT_EQ(chunk_count(size), chunks.size()) << size;
    // Reading on past the end is allowed and says "end" again.
    auto after = reader.next();
    EXPECT_TRUE(after.ok() && !after->has_value()) << size;
  }
  std::istringstream broken("abc");
  // A stream that fails must not look like a short file, so the reader has to give an error here
  // and not the end.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(ChunkReader(broken).next().ok());
}

TEST(Transfer, OrderAndSizeRulesAreProtocolErrors) {
  struct Case {
    const char* name;
    std::uint32_t index;
    std::size_t size;
    const char* error;
  };
  const Case cases[] = {
      {"chunk 1 first", 1, CHUNK_SIZE, "Chunk out of order"},
      {"a chunk too short", 0, CHUNK_SIZE - 1, "Wrong chunk size"},
      {"a chunk too long", 0, CHUNK_SIZE + 1, "Wrong chunk size"},
  };
  for (const auto& c : cases) {
    IncomingTransfers incoming;
    // Two full chunks, so chunk 0 must be exactly CHUNK_SIZE long. One byte either way is wrong,
    // and so is starting with index 1.
    ASSERT_TRUE(incoming.offer(offer_of(1, 2 * CHUNK_SIZE)).ok());
    auto result = incoming.chunk(id(1), c.index, Bytes(c.size, 0));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  IncomingTransfers incoming;
  ASSERT_TRUE(incoming.offer(offer_of(1, CHUNK_SIZE + 2)).ok());
  ASSERT_TRUE(incoming.chunk(id(1), 0, Bytes(CHUNK_SIZE, 0)).ok());
  // Of CHUNK_SIZE + 2 bytes, 2 are left for chunk 1. The last chunk must bring all of them, so a
  // single byte is refused.
  EXPECT_EQ(incoming.chunk(id(1), 1, Bytes(1, 0)).error(), "Wrong chunk size");
  // The id counts, not the content: this offer has another size but names a transfer still under
  // way.
  EXPECT_EQ(incoming.offer(offer_of(1, 5)).error(), "Duplicate transfer");
  EXPECT_EQ(incoming.offer(offer_of(2, MAX_FILE_SIZE + 1)).error(), "File too large");
  EXPECT_TRUE(incoming.cancel(id(1)));
  EXPECT_FALSE(incoming.cancel(id(1)));
  // Chunks may already be on their way when a transfer is cancelled, so one for an unknown id is
  // passed over with an empty optional and isn't an error.
  auto late = incoming.chunk(id(1), 1, Bytes(2, 0));
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->has_value());
}

TEST(Transfer, AtMostThreeAtOnce) {
  IncomingTransfers incoming;
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(incoming.offer(offer_of(n, 10)).ok());
  EXPECT_EQ(incoming.offer(offer_of(4, 10)).error(), "Too many transfers at once");
  // Ten bytes fit one chunk, so this finishes the transfer, and the offer refused just before is
  // accepted.
  ASSERT_TRUE((*incoming.chunk(id(1), 0, Bytes(10, 0)))->done);
  EXPECT_TRUE(incoming.offer(offer_of(4, 10)).ok());
}

TEST(Transfer, TheChatsBudgetDeclinesAndNeverShrinks) {
  IncomingTransfers incoming;
  // 500 MiB in five offers of 100 MiB: the last byte of the budget is still accepted.
  for (int n = 0; n < 5; ++n) {
    auto accepted = incoming.offer(offer_of(n, MAX_FILE_SIZE));
    ASSERT_TRUE(accepted.ok());
    EXPECT_FALSE(accepted->declined);
    // Cancelling frees the place, without which the fourth offer would hit the limit of three at
    // once. It doesn't give back the bytes, so the sum still reaches 500 MiB.
    EXPECT_TRUE(incoming.cancel(id(n)));
  }
  EXPECT_EQ(incoming.accepted(), MAX_INCOMING_TOTAL);
  // A single byte over the budget. The answer is a decline and not an error, unlike a file that is
  // too large by itself, and a declined offer adds nothing to the sum.
  auto declined = incoming.offer(offer_of(5, 1));
  ASSERT_TRUE(declined.ok());
  EXPECT_TRUE(declined->declined);
  EXPECT_EQ(incoming.under_way(), 0u);
  EXPECT_EQ(incoming.accepted(), MAX_INCOMING_TOTAL);
  incoming.clear();
  EXPECT_EQ(incoming.accepted(), 0u);

  // Small files count at least MIN_FILE_COST each.
  IncomingTransfers small(TransferLimits{.max_concurrent = 3,
                                         .max_file_size = MAX_FILE_SIZE,
                                         .max_total_bytes = 2 * MIN_FILE_COST,
                                         .min_file_cost = MIN_FILE_COST});
  // Sizes 0 and 1 are charged MIN_FILE_COST each, which uses up the budget of twice that. The
  // third offer is declined although it has no bytes at all.
  EXPECT_FALSE(small.offer(offer_of(1, 0))->declined);
  EXPECT_FALSE(small.offer(offer_of(2, 1))->declined);
  EXPECT_TRUE(small.offer(offer_of(3, 0))->declined);
}

TEST(Transfer, OnlyInlineTypesAreShownInline) {
  struct Case {
    std::string mime, kind, shown, type;
  };
  // Shown inline needs a listed type and a kind that agrees with it; otherwise the file gets the
  // neutral type. An accepted type comes back in lower case, without spaces and parameters: "
  // IMAGE/JPEG ; q=1" becomes "image/jpeg".
  const Case cases[] = {
      {"image/png", "image", "image", "image/png"},
      {"image/svg+xml", "image", "file", "application/octet-stream"},
      {"audio/webm;codecs=opus", "audio", "audio", "audio/webm"},
      {"  IMAGE/JPEG ; q=1", "image", "image", "image/jpeg"},
      {"image/png", "file", "file", "application/octet-stream"},
      {"audio/ogg", "image", "file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    IncomingTransfers incoming;
    auto progress = incoming.offer(offer_of(1, 5, c.mime, c.kind));
    EXPECT_EQ(progress->transfer.kind, c.shown) << c.mime;
    EXPECT_EQ(progress->transfer.type, c.type) << c.mime;
  }
}

TEST(Transfer, SafeFileNames) {
  // Separators and the right-to-left override become "_", invisible characters go, dots and spaces
  // are cut from the ends, and Windows device names get a "_" in front. The limit of 120 counts
  // UTF-16 units: 118 letters and an emoji of 2 units fit, while with 119 the emoji would make 121
  // and is dropped whole.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {". . .", "file"},
      {"", "file"},
      {"a/b\\c:d", "a_b_c_d"},
      {"evil\u202Egpj.exe", "evil_gpj.exe"},
      {"...hidden", "hidden"},
      {"name. ", "name"},
      {"\u00a0\u3000x\ufeff", "x"},
      {"a\u00adb\u2060c\U000E0041d", "abcd"},
      {"line\u2028break", "linebreak"},
      {"nul.txt", "_nul.txt"},
      {"COM1", "_COM1"},
      {"lpt\u00b9 .log", "_lpt\u00b9 .log"},
      {"console.txt", "console.txt"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "\U0001F600", std::string(119, 'x')},
      {std::string(118, 'x') + "\U0001F600", std::string(118, 'x') + "\U0001F600"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(safe_file_name(name), safe) << name;
}

TEST(Transfer, GenericNamesKeepOnlyTheExtension) {
  // The extension is put in lower case and stripped to letters and digits, so "J-P_G" gives "jpg".
  // The fallback is used when nothing is left, when it is longer than 15 characters, or when the
  // name's one dot comes first.
  EXPECT_EQ(generic_name("video", "Clip.MOV", "mp4"), "video.mov");
  EXPECT_EQ(generic_name("video", ".hidden", "mp4"), "video.mp4");
  EXPECT_EQ(generic_name("video", "a." + std::string(16, 'x'), "mp4"), "video.mp4");
  EXPECT_EQ(generic_name("video", "a." + std::string(15, 'x'), "mp4"), "video." + std::string(15, 'x'));
  EXPECT_EQ(generic_name("image", "x.J-P_G", "png"), "image.jpg");
  EXPECT_EQ(generic_name("image", "x.__", "png"), "image.png");
  EXPECT_EQ(generic_name("image", "", "png"), "image.png");
}

TEST(Transfer, TimeLeftTexts) {
  // The edges count here. 0.3 doesn't become 0 s, and 59.5 rounds up into the minutes. 5340 s is
  // exactly 89 minutes; one second more switches to hours, where about 1.48 gives 1 and 2.5 gives
  // 3.
  const std::pair<double, const char*> cases[] = {
      {0.3, "1 s left"},     {59, "59 s left"},  {59.5, "1 min left"},
      {5340, "89 min left"}, {5341, "1 h left"}, {9000, "3 h left"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(time_left(seconds), text) << seconds;
}

TEST(Transfer, MeterRateSpansTheWindow) {
  TransferMeter meter(10000, 1000);
  // No time has passed and nothing has moved, so the rate is 0 and the time left infinite. Callers
  // must handle infinity before they make a text of it.
  auto still = meter.update(0, 1000);
  EXPECT_EQ(still.rate, 0);
  EXPECT_TRUE(std::isinf(still.seconds_left));
  EXPECT_DOUBLE_EQ(meter.update(1000, 2000).rate, 1000);
  meter.update(2000, 3000);
  meter.update(3000, 4000);
  // The sample of 1000 ms is dropped once the one of 2000 ms is at least the window old.
  auto reading = meter.update(7000, 5000);
  // The oldest sample left is 1000 bytes at 2000 ms, so 6000 bytes in 3 s make 2000 a second. Of
  // the 10000 bytes 3000 are missing, which leaves 1.5 s.
  EXPECT_DOUBLE_EQ(reading.rate, (7000.0 - 1000) / 3);
  EXPECT_DOUBLE_EQ(reading.seconds_left, 3000 / reading.rate);
}

}  // namespace
}  // namespace korvel::protocol
