/*
 * Checks how static files are served without sending more than needed: which compression a client
 * gets, when a 304 answer is right, and how a StaticCache holds a file's bytes. The first tests
 * feed plain strings to free functions, while the StaticCacheFiles tests write real files and look
 * them up with find. The validators tie both halves together, since the cache derives them from a
 * digest and not_modified compares them.
 */
#include "static_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

using namespace korvel::server;
namespace fs = std::filesystem;

TEST(StaticCache, ChoosesBrotliThenGzipOnlyWhenTheClientTakesThem) {
  // The order in the header does not count: "gzip, deflate, br" still gives brotli. A weight of
  // zero rules a coding out, and a coding named outright beats the wildcard, so "*;q=0, gzip"
  // gives gzip.
  struct {
    const char* accept;
    bool gzip;
    bool brotli;
    ContentCoding expected;
  } cases[] = {
      {"gzip, deflate, br", true, true, ContentCoding::brotli},
      {"gzip, deflate, br", true, false, ContentCoding::gzip},
      {"gzip, deflate, br", false, false, ContentCoding::identity},
      {"gzip", true, true, ContentCoding::gzip},
      {"", true, true, ContentCoding::identity},
      {"identity", true, true, ContentCoding::identity},
      {"br;q=0, gzip;q=0.5", true, true, ContentCoding::gzip},
      {"BR ; Q=1.0", true, true, ContentCoding::brotli},
      {"gzip;q=0.000, br;q=0", true, true, ContentCoding::identity},
      {"*", true, true, ContentCoding::brotli},
      {"*;q=0, gzip", true, true, ContentCoding::gzip},
      {"x-gzip", true, false, ContentCoding::gzip},
      // Weights that do not parse turn nothing on.
      {"br;q=2, gzip;q=abc", true, true, ContentCoding::identity},
      {"br;q=0.5.5", true, true, ContentCoding::identity},
      {",,, ;;, br", true, true, ContentCoding::brotli},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_coding(c.accept, c.gzip, c.brotli), c.expected) << c.accept;
  }
}

TEST(StaticCache, AnswersNotModifiedByTheValidatorFirstThenByTheDate) {
  // The result is dereferenced unchecked, so this literal must stay a date the parser accepts.
  const auto modified = *parse_http_date("Sat, 19 Dec 2026 10:00:00 GMT");
  struct {
    const char* if_none_match;
    const char* if_modified_since;
    bool expected;
  } cases[] = {
      {"\"abc\"", "", true},
      {"W/\"abc\"", "", true},
      {"\"old\", \"abc\"", "", true},
      {"*", "", true},
      {"\"old\"", "", false},
      {"\"abc-gz\"", "", false},
      // A validator that does not match wins over a date that would.
      {"\"old\"", "Sat, 19 Dec 2026 11:00:00 GMT", false},
      {"", "Sat, 19 Dec 2026 10:00:00 GMT", true},
      {"", "Sat, 19 Dec 2026 11:00:00 GMT", true},
      {"", "Sat, 19 Dec 2026 09:59:59 GMT", false},
      {"", "yesterday", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // The file dates from 10:00:00: a client date equal to it or later means not modified, and one
    // second earlier means modified. The "abc-gz" case keeps the validator of a compressed form
    // from matching the plain one.
    EXPECT_EQ(not_modified(c.if_none_match, c.if_modified_since, "\"abc\"", modified), c.expected)
        << c.if_none_match << " / " << c.if_modified_since;
  }
}

TEST(StaticCache, WritesAndReadsHttpDates) {
  const auto time = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours{8} +
                    std::chrono::minutes{49} + std::chrono::seconds{37};
  EXPECT_EQ(http_date(time), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), time);
  // Refused are the two obsolete HTTP date forms, a zone other than GMT, a day out of range, an
  // unknown month and empty text.
  for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", ""}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

TEST(StaticCache, CompressesOnlyText) {
  for (const char* type : {"text/html; charset=utf-8", "text/javascript; charset=utf-8", "application/json",
                           "application/manifest+json", "image/svg+xml"}) {
    EXPECT_TRUE(compressible_type(type)) << type;
  }
  for (const char* type : {"image/png", "application/octet-stream", "application/gzip"}) {
    EXPECT_FALSE(compressible_type(type)) << type;
  }
}

class StaticCacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("korvel-static-cache-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path file = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before canonical, which needs an existing path, and before the caller reads them.
    std::ofstream(file, std::ios::binary) << text;
    return fs::canonical(file);
  }
  fs::path dir_;
};

TEST_F(StaticCacheFiles, KeepsTextWithSmallerCompressedFormsAndReadsItAgainWhenItChanges) {
  std::string script;
  // Makes 18690 bytes of repetitive text, so the brotli form has to come out below 4672 bytes.
  for (int i = 0; i < 400; ++i) script += "export const line" + std::to_string(i) + " = \"the same words again\";\n";
  const fs::path file = write("app.js", script);
  StaticCache cache;
  const auto first = cache.find(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->identity, script);
  EXPECT_FALSE(first->gzip.empty());
  EXPECT_FALSE(first->brotli.empty());
  EXPECT_LT(first->brotli.size(), script.size() / 4);
  EXPECT_EQ(cache.find(file), first) << "an unchanged file is not read again";
  EXPECT_EQ(cached_etag(*first, ContentCoding::identity), "\"" + first->digest + "\"");
  EXPECT_NE(cached_etag(*first, ContentCoding::brotli), cached_etag(*first, ContentCoding::gzip));

  // A file replaced by a release: new bytes, new validator.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The pause separates the modification times of the two writes, and the added line makes the
  // file 24 bytes longer.
  write("app.js", script + "export const added = 1;\n");
  const auto second = cache.find(file);
  ASSERT_TRUE(second);
  // first is read after its file was replaced, so an entry handed out must stay usable once the
  // cache has a newer one.
  EXPECT_NE(second->digest, first->digest);
  EXPECT_EQ(second->identity.size(), script.size() + 24);
}

TEST_F(StaticCacheFiles, LeavesBinaryAndVanishedFilesToTheDisk) {
  StaticCache cache;
  const fs::path tiny = write("tiny.css", "a{}");
  const auto kept = cache.find(tiny);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->gzip.empty()) << "too small to gain from compression";
  // Comparing addresses shows that a missing compressed form falls back to the identity bytes
  // themselves, not to a copy.
  EXPECT_EQ(&kept->bytes(ContentCoding::brotli), &kept->identity);
  // A thousand equal bytes would compress well, so it is the type and not the size that keeps this
  // file out.
  EXPECT_FALSE(cache.find(write("icon.png", std::string(1000, 'x'))));
  fs::remove(tiny);
  // The entry was cached above, yet it must not outlive its file.
  EXPECT_FALSE(cache.find(tiny));
  const auto version = file_version(write("package.deb", "bytes"));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->etag.front(), '"');
  EXPECT_EQ(version->last_modified.substr(version->last_modified.size() - 4), " GMT");
}
