// The update logic: version order, the manifest, minisign signatures made by the real minisign
// tool, the checks on a bundle archive, and a whole install into a temporary data folder.
#include "result_checks.hpp"
#include "updates/bundle_archive.hpp"
#include "updates/installation.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/semantic_version.hpp"
#include "updates/update_check.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a later command reads it.
  std::ofstream(file, std::ios::binary) << text;
}

// Runs a command line of fixed, quoted words (test helpers only).
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Gives lower-case hex, the form sha256sum prints, so that a hash made here can be looked for in
// the recorded apt log.
std::string sha256_of(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string text;
  for (const unsigned char byte : digest) {
    static constexpr char digits[] = "0123456789abcdef";
    // The high half of the byte comes first: 0xaf becomes "af".
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

// Encodes with padding, three bytes to four characters. "AB" gives n = 0x414200, whose 6-bit
// groups are 16, 20 and 8, so the text is "QUI=".
std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte such as 0xe2 would be
    // negative and spill ones over the other bits. Bytes past the end count as zero.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// A fresh folder that lives as long as the object. Whatever a test puts in it goes when the object
// does.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "korvel-updates-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself and returns that same buffer, which is copied
    // into the path before `pattern` goes.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A minisign key pair made by the minisign tool, and signatures made with it.
class Signer {
 public:
  // The option -W makes a key without a password, so the tool does not stop to ask for one here or
  // when signing.
  explicit Signer(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    EXPECT_EQ(
        run("minisign -G -W -p '" + (folder / "key.pub").string() + "' -s '" + (folder / "key.sec").string() + "'"), 0);
  }
  // The whole key file is encoded, its comment line included, and not just the key line.
  std::string public_key() const { return base64(read_text(folder_ / "key.pub")); }
  // The .minisig text for `data`, base64-encoded as manifests carry it.
  std::string sign(const std::string& data, bool legacy = false) const {
    // The data and the signature go to fixed names in the signer's folder, so each call replaces
    // the previous one's files. The result is returned as text and does not depend on them
    // afterwards.
    write_text(folder_ / "data", data);
    // With -l the tool signs the data itself, and without it a hash of the data. The text after -t
    // becomes the comment that the second signature covers, which the Minisign test alters.
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (folder_ / "key.sec").string() +
                  "' -m '" + (folder_ / "data").string() + "' -x '" + (folder_ / "data.minisig").string() +
                  "' -t 'korvel test package'"),
              0);
    return base64(read_text(folder_ / "data.minisig"));
  }

 private:
  fs::path folder_;
};

TEST(SemanticVersions, OrderAndRefusals) {
  // Each entry must be lower than the next. Numbers compare as numbers (beta.2 before beta.11,
  // 1.2.0 before 1.10.0), a numeric part comes before a word (alpha.1 before alpha.beta), and a
  // pre-release comes before its release. The last entry's major number is the largest that 64
  // bits hold.
  const char* ascending[] = {"0.9.9",       "1.0.0-alpha",    "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",       "1.0.1",          "1.2.0",         "1.10.0",
                             "2.0.0-0.3.7", "2.0.0-x.7.z.92", "2.0.0",         "18446744073709551615.0.0"};
  // Only neighbours are compared, so a new version must be put in at its place in the order.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    const auto lower = parse_semantic_version(ascending[i]);
    const auto higher = parse_semantic_version(ascending[i + 1]);
    // Both must have parsed before they are dereferenced below, so this ends the test where an
    // EXPECT would go on.
    ASSERT_TRUE(lower && higher);
    EXPECT_LT(*lower, *higher);
    EXPECT_GT(*higher, *lower);
  }
  // What follows the plus sign takes no part in comparison, yet it is kept, as the check of
  // `build` shows.
  EXPECT_EQ(*parse_semantic_version("1.0.0+build.5"), *parse_semantic_version("1.0.0+other"));
  EXPECT_EQ(*parse_semantic_version("1.0.0-rc.1+b"), *parse_semantic_version("1.0.0-rc.1"));
  // The build parts sort the other way round here, so a comparison that looked at them first would
  // fail.
  EXPECT_LT(*parse_semantic_version("1.0.0-rc.1+zzz"), *parse_semantic_version("1.0.0+aaa"));
  EXPECT_EQ(parse_semantic_version("4.3.1-rc.1+build.7")->build, "build.7");

  // Among these are missing or extra parts, leading zeros, empty identifiers, stray spaces and
  // characters outside the allowed set. 18446744073709551616 is one more than 64 bits can hold and
  // must be refused, not wrapped to 0.
  for (const char* refused :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.2.-3", "18446744073709551616.0.0", "1.2.3-é"}) {
    EXPECT_FALSE(parse_semantic_version(refused)) << refused;
  }
  EXPECT_TRUE(parse_semantic_version("1.2.3-0a.00a-"));  // alphanumeric identifiers may start with 0
}

TEST(UpdateManifest, RequiredMembersTypesDatesAndThePlatformKey) {
  // The order is the order of preference. In the second row both keys are present, and the
  // bundle's entry, "b", is chosen although it is listed last.
  const std::vector<std::string> keys = {"linux-x86_64-bundle", "linux-x86_64"};
  const std::string package = R"({"url": "https://example.com/b.tar.gz", "signature": "c2ln"})";
  // A manifest that has neither of the keys falls back to the url and signature at its top level,
  // and is refused when those are absent. Several rows differ from an accepted one in a single
  // member, so that one rule decides them. The long accepted date combines a leap day, a leap
  // second, a fraction and an offset.
  const struct {
    std::string manifest;
    std::string url;  // "" when refused
  } cases[] = {
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": )" + package + "}}", "https://example.com/b.tar.gz"},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "p", "signature": "s"},
           "linux-x86_64-bundle": {"url": "b", "signature": "s"}}})",
       "b"},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64-deb": {"url": "d", "signature": "s"}},
           "url": "top", "signature": "s"})",
       "top"},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "notes": "n", "pub_date": "2024-02-29T23:59:60.25+05:30"})",
       "top"},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "notes": null})", "top"},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64-deb": {"url": "d", "signature": "s"}}})", ""},
      {R"({"version": "1.2.0", "platforms": {"windows-x86_64": )" + package + "}}", ""},
      {R"({"version": "1.2.0"})", ""},
      {R"({"version": "1.2.0", "url": "top"})", ""},
      {R"({"version": "1.2.0", "url": "top", "signature": 5})", ""},
      {R"({"version": 1, "url": "top", "signature": "s"})", ""},
      {R"({"version": "v1.2.0", "url": "top", "signature": "s"})", ""},
      {R"({"url": "top", "signature": "s"})", ""},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "notes": 3})", ""},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "pub_date": "2024-02-30T00:00:00Z"})", ""},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "pub_date": "2023-02-29T00:00:00Z"})", ""},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "pub_date": "2024-01-01"})", ""},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "pub_date": "2024-01-01T24:00:00Z"})", ""},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "pub_date": "2024-01-01T10:00:00+0100"})", ""},
      {R"({"version": "1.2.0", "url": "top", "signature": "s", "pub_date": 20240101})", ""},
      {R"({"version": "1.2.0", "platforms": [], "url": "top", "signature": "s"})", ""},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "u"}}})", ""},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": )" + package + R"(, "other": 1}})", ""},
      {R"({"version": "1.2.0", "version": "1.3.0", "url": "top", "signature": "s"})", ""},
      {R"(["1.2.0"])", ""},
      {"not json", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.manifest);
    const auto read = read_manifest(test.manifest, keys);
    // An empty `url` marks a row that must be refused. No particular message is required, only a
    // failure.
    if (test.url.empty()) {
      EXPECT_FALSE(read.ok());
    } else {
      // The fatal form is needed: the lines below read the value, which exists only after success.
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->url, test.url);
      EXPECT_EQ(read->version, "1.2.0");
    }
  }
  // The optional members are checked on their own here, since the table looks only at the url and
  // the version.
  const auto full =
      read_manifest(
          R"({"version": "1.2.0", "notes": "Faster.", "pub_date": "2024-05-01T12:00:00Z", "url": "u", "signature": "s"})",
          keys)
          .value();
  EXPECT_EQ(full.notes, "Faster.");
  EXPECT_EQ(full.pub_date, "2024-05-01T12:00:00Z");
  EXPECT_EQ(full.signature, "s");
  // The manifest is well formed apart from its size: a signature of 70000 characters alone is
  // enough for it to be refused.
  EXPECT_FALSE(
      read_manifest(R"({"version": "1.2.0", "url": "u", "signature": ")" + std::string(70000, 'a') + "\"}", keys).ok());
  // The key with the installation kind comes before the general one. With an empty kind only the
  // general key is left.
  EXPECT_EQ(platform_keys("bundle"), (std::vector<std::string>{"linux-x86_64-bundle", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(""), (std::vector<std::string>{"linux-x86_64"}));
}

TEST(UpdateCheck, OffersOnlyHigherVersionsAndKeepsTheLatest) {
  // Stands in for the server, with one text for each address. The fetch function holds a reference
  // to it, so each step can change what is served without a new function.
  std::map<std::string, std::string> served;
  const Fetch fetch = [&served](const std::string& url, const DownloadLimits& limits) -> Result<std::string> {
    EXPECT_EQ(limits.accept, "application/json");
    if (!served.contains(url)) return Failure{"Download request failed with status: 404"};
    return served[url];
  };
  const UpdateSource source{.version = "4.3.1", .endpoint = "http://u/downloads/update.json", .public_key = "k"};
  const auto manifest = [](const std::string& version) {
    return R"({"version": ")" + version + R"(", "url": "http://u/p", "signature": "s"})";
  };
  // The kind must be one that can install updates, otherwise no offer would be made at all. A
  // bundle needs no helper and no elevation command, so the other fields can keep their defaults.
  Installation bundle_installation;
  bundle_installation.kind = InstallKind::bundle;
  // One pending update is carried through all the steps, so their order matters: the row with the
  // broken manifest expects the 4.3.2 that the row before it left there.
  PendingUpdate pending;
  // `offered` is what this one check returns and `pending` what remains stored after it. The two
  // differ in the row whose manifest cannot be read.
  const struct {
    std::optional<std::string> manifest;
    std::optional<std::string> offered;
    std::optional<std::string> pending;
  } steps[] = {
      {std::nullopt, std::nullopt, std::nullopt},  // nothing served
      {manifest("4.3.1"), std::nullopt, std::nullopt},
      {manifest("4.3.1+build.2"), std::nullopt, std::nullopt},
      {manifest("4.3.0"), std::nullopt, std::nullopt},
      {manifest("4.3.2-rc.1"), "4.3.2-rc.1", "4.3.2-rc.1"},
      {manifest("4.3.2"), "4.3.2", "4.3.2"},
      {"{broken", std::nullopt, "4.3.2"},  // a failed check forgets nothing
      {manifest("4.4.0"), "4.4.0", "4.4.0"},
      // Compared with the running version only: a server that went back still makes an offer.
      {manifest("4.3.9"), "4.3.9", "4.3.9"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.manifest.value_or("(nothing)"));
    // Emptied first, so that a step without a manifest gets the 404 failure and not the previous
    // step's text.
    served.clear();
    if (step.manifest) served[source.endpoint] = *step.manifest;
    // The running version is 4.3.1 in every step. 4.3.2-rc.1 is above it although it is a
    // pre-release, while 4.3.1+build.2 is equal to it and is not offered.
    const auto found = check_for_update(source, bundle_installation, fetch, pending);
    EXPECT_EQ(found ? std::optional(found->version) : std::nullopt, step.offered);
    const auto kept = pending.get();
    EXPECT_EQ(kept ? std::optional(kept->version) : std::nullopt, step.pending);
  }
}

// A build run from where it was built, or a .deb whose privileged step is missing, could never
// install an update: none is offered (the page would end its chat for it), and none is fetched.
TEST(UpdateCheck, OffersNothingThatThisInstallationCannotInstall) {
  int fetched = 0;
  // Would offer 9.0.0 to whoever asks, so a refusal can come only from the kind of installation.
  // The counter shows whether it was called.
  const Fetch fetch = [&fetched](const std::string&, const DownloadLimits&) -> Result<std::string> {
    ++fetched;
    return std::string(R"({"version": "9.0.0", "url": "http://u/p", "signature": "s"})");
  };
  const UpdateSource source{.version = "4.3.1", .endpoint = "http://u/m", .public_key = "k"};
  TemporaryFolder folder;
  const fs::path helper = folder.path() / "install-update";
  write_text(helper, "#!/bin/sh\n");
  // The helper is made executable, so that the rows using it differ from the good .deb only in
  // what they name.
  fs::permissions(helper, fs::perms::owner_all);
  const auto installation = [&](InstallKind kind, std::vector<std::string> elevate, fs::path deb_helper) {
    Installation found;
    found.kind = kind;
    found.elevate = std::move(elevate);
    found.deb_helper = std::move(deb_helper);
    return found;
  };
  // Each of the two refused .deb rows lacks one thing: the helper file, or the program that would
  // raise its rights. /bin/sh serves as such a program because it exists, and it is not meant to
  // be run here.
  const struct {
    const char* what;
    Installation installation;
    bool offered;
  } cases[] = {
      {"a build folder", installation(InstallKind::none, {"/bin/sh"}, helper), false},
      {"a .deb without its helper", installation(InstallKind::deb, {"/bin/sh"}, folder.path() / "missing"), false},
      {"a .deb without a way to become root", installation(InstallKind::deb, {folder.path() / "no-pkexec"}, helper),
       false},
      {"a .deb", installation(InstallKind::deb, {"/bin/sh"}, helper), true},
      {"a bundle", installation(InstallKind::bundle, {}, ""), true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    PendingUpdate pending;
    // The counter is shared by the rows, so each starts it again from 0.
    fetched = 0;
    const auto found = check_for_update(source, test.installation, fetch, pending);
    EXPECT_EQ(found.has_value(), test.offered);
    EXPECT_EQ(pending.get().has_value(), test.offered);
    // A count of 0 shows that the installation is looked at before the manifest is fetched, and
    // not afterwards.
    EXPECT_EQ(fetched, test.offered ? 1 : 0);
  }
}

TEST(Minisign, VerifiesTheToolsSignaturesAndRefusesEveryChange) {
  TemporaryFolder folder;
  // Two separate key pairs, so that a signature which is valid in itself can be paired with the
  // wrong key.
  const Signer signer(folder.path() / "ours");
  const Signer other(folder.path() / "other");
  const std::string data = "the package's bytes\n" + std::string(1000, 'x');
  const std::string key = signer.public_key();
  // The same data is signed in both of the tool's forms, and both have to verify.
  const std::string prehashed = signer.sign(data);
  const std::string legacy = signer.sign(data, true);

  // The signature file's four lines, to change one at a time.
  const auto lines_of = [](const std::string& base64_file) {
    std::vector<std::string> lines;
    std::istringstream in(*decode_base64(base64_file));
    // getline drops the line ends and `file_of` adds one to each line again, so an unchanged file
    // survives the round trip.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const auto file_of = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return base64(text);
  };
  // Flips one bit in the bytes behind a base64 line.
  const auto flip_in_line = [](const std::string& line, size_t at) {
    auto bytes = *decode_base64(line);
    // One changed bit is enough, and the line stays valid base64 of the same length. The refusal
    // then comes from the check of the signature or the key id and not from the format.
    bytes[at] ^= 0x01;
    return base64(bytes);
  };
  auto changed_signature = lines_of(prehashed);
  // The decoded line holds 2 bytes for the algorithm, 8 for the key id and 64 for the signature.
  // Offset 40 is therefore inside the signature, while offset 3, used further down, is inside the
  // key id.
  changed_signature[1] = flip_in_line(changed_signature[1], 40);
  auto changed_comment = lines_of(prehashed);
  // Only the comment changes. The package signature still fits, so it takes the second signature,
  // on the fourth line, to notice.
  changed_comment[2] = "trusted comment: korvel test package, renamed";
  auto changed_global = lines_of(prehashed);
  changed_global[3] = flip_in_line(changed_global[3], 5);
  auto changed_key_id = lines_of(prehashed);
  // The signature bytes stay as they were. The expected message speaks of another key, so the ids
  // have to be compared before the signature is judged.
  changed_key_id[1] = flip_in_line(changed_key_id[1], 3);
  std::string flipped_data = data;
  // Byte 7 is the "k" of "package", which this turns into "K".
  flipped_data[7] ^= 0x20;
  // The key line one character short. Cut from the decoded file, not from its base64: the comment
  // above the line names the key id without leading zeros, so the file's length varies, and a
  // base64 cut can end up taking only the final line end, which leaves a whole, valid key.
  const std::string key_file = *decode_base64(key);
  // The search gives the index of the last character that is not a line end, and cutting there
  // drops that character too. One line end is then added back, so only the key line is short.
  const std::string short_key_line = base64(key_file.substr(0, key_file.find_last_not_of('\n')) + "\n");
  // The same key with its id written in fewer digits, as the tool writes an id with leading zeros:
  // the comment is not signed, and the file is then shorter than the usual 152 characters.
  const std::string short_comment_key =
      base64("untrusted comment: minisign public key 5A\n" + key_file.substr(key_file.find('\n') + 1));

  // An empty `error` means that the signature must verify; the other rows give the exact message.
  // The cut signature keeps 100 characters, which is still whole base64 (75 bytes), so it fails
  // for its missing lines and not for its encoding. The truncated key loses one character and is
  // no longer a multiple of four long.
  const struct {
    const char* what;
    std::string data;
    std::string signature;
    std::string key;
    std::optional<std::string> error;
  } cases[] = {
      {"good (prehashed)", data, prehashed, key, std::nullopt},
      {"good (legacy)", data, legacy, key, std::nullopt},
      {"good, the key's comment shorter", data, prehashed, short_comment_key, std::nullopt},
      {"another key", data, other.sign(data), key, "the signature was made with another key"},
      {"flipped package byte", flipped_data, prehashed, key, "the signature does not match the package"},
      {"flipped package byte (legacy)", flipped_data, legacy, key, "the signature does not match the package"},
      {"flipped signature byte", data, file_of(changed_signature), key, "the signature does not match the package"},
      {"changed trusted comment", data, file_of(changed_comment), key,
       "the trusted comment does not match its signature"},
      {"flipped global signature", data, file_of(changed_global), key,
       "the trusted comment does not match its signature"},
      {"changed key id", data, file_of(changed_key_id), key, "the signature was made with another key"},
      {"truncated key", data, prehashed, key.substr(0, key.size() - 1),
       "the update public key is not a minisign public key"},
      {"key line one character short", data, prehashed, short_key_line,
       "the update public key is not a minisign public key"},
      {"no key", data, prehashed, "", "the update public key is not a minisign public key"},
      {"signature not base64", data, "%%%", key, "the signature is not a minisign signature"},
      {"signature cut", data, prehashed.substr(0, 100), key, "the signature is not a minisign signature"},
      {"signature lines missing", data, file_of({lines_of(prehashed)[0], lines_of(prehashed)[1]}), key,
       "the signature is not a minisign signature"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(failure_of(verify_minisign(test.data, test.signature, test.key)), test.error);
  }
}

TEST(Base64, OnlyTheAlphabetWithItsPaddingDecodes) {
  // An empty `bytes` means the text is refused, which is not the same as the empty text, which
  // decodes to no bytes. The two rows that expect NUL bytes give a length of 3, as the literal
  // would otherwise end at the first one. The refused rows include missing or surplus padding, a
  // space, a line end and the URL variant's characters.
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"", ""},
      {"AAA/", std::string("\0\0\x3f", 3)},
      {"AAA+", std::string("\0\0\x3e", 3)},
      // Every byte above 0x7f once decoded as "/".
      {"AAA\x80", std::nullopt},
      {"AAA\xff", std::nullopt},
      {"QUJD\xc3\xa9", std::nullopt},
      {"QUI", std::nullopt},
      {"QU I=", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QUJD=", std::nullopt},
      {"QU-_", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(decode_base64(test.text), test.bytes);
  }
}

TEST(BundleArchive, ListingEntriesThatStayInsideAreAllowed) {
  // The listing has the form tar prints with quoted names. One file name and one link name contain
  // " -> " themselves, so a reader that split on the arrow without following the quotes would get
  // both wrong.
  const auto listing = std::string(
      "drwxr-xr-x 0/0               0 2024-05-01 12:00 \"korvel-1.2.0/\"\n"
      "-rwxr-xr-x 0/0          123456 2024-05-01 12:00 \"korvel-1.2.0/bin/korvel\"\n"
      "-rw-r--r-- 0/0               6 2024-05-01 12:00 \"korvel-1.2.0/VERSION\"\n"
      "-rw-r--r-- 0/0               1 2024-05-01 12:00 \"korvel-1.2.0/a \\\"b\\\"\\nc\\303\\251 -> d\"\n"
      "lrwxrwxrwx 0/0               0 2024-05-01 12:00 \"korvel-1.2.0/share/x -> y\" -> \"../VERSION\"\n"
      "hrw-r--r-- 0/0               0 2024-05-01 12:00 \"korvel-1.2.0/V2\" link to \"korvel-1.2.0/VERSION\"\n");
  const auto read = read_tar_listing(listing);
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& entries = *read;
  // A fatal check, because the lines below index up to entry 5.
  ASSERT_EQ(entries.size(), 6u);
  // The listing writes the folder with a slash at the end, and the name is kept without it.
  EXPECT_EQ(entries[0].name, "korvel-1.2.0");
  EXPECT_EQ(entries[1].size, 123456u);
  // The escapes are undone: \" and \n become single characters, and the octal \303\251 becomes the
  // two bytes c3 a9.
  EXPECT_EQ(entries[3].name, "korvel-1.2.0/a \"b\"\nc\xc3\xa9 -> d");
  EXPECT_EQ(entries[4].name, "korvel-1.2.0/share/x -> y");
  EXPECT_EQ(entries[4].link, "../VERSION");
  EXPECT_EQ(entries[5].type, 'h');
  EXPECT_EQ(failure_of(check_bundle_entries(entries, "1.2.0")), std::nullopt);
  // The same entries fail for 1.3.0, because the top folder must carry the version that was asked
  // for.
  EXPECT_NE(failure_of(check_bundle_entries(entries, "1.3.0")), std::nullopt) << "another version's folder";
}

TEST(BundleArchive, EntriesThatEscapeAreRefused) {
  const auto entry = [](char type, std::string name, std::string link = "") {
    return ArchiveEntry{type, std::move(name), std::move(link), 10};
  };
  // The least that is accepted: the top folder, the program and the VERSION file. Each row adds
  // one entry to a copy of it, so that entry has to be the cause of the refusal.
  const std::vector<ArchiveEntry> base = {entry('d', "korvel-1.2.0"), entry('-', "korvel-1.2.0/bin/korvel"),
                                          entry('-', "korvel-1.2.0/VERSION")};
  // The link rows show that the two kinds are read differently: a symbolic link's target counts
  // from its own folder, a hard link's from the archive's root. The last row states the size limit
  // itself, on top of the 10 bytes that each base entry states.
  const struct {
    const char* what;
    ArchiveEntry added;
  } cases[] = {
      {"absolute", entry('-', "/etc/passwd")},
      {"outside the top folder", entry('-', "other/file")},
      {"dot-dot", entry('-', "korvel-1.2.0/../../x")},
      {"dot", entry('-', "korvel-1.2.0/./x")},
      {"empty part", entry('-', "korvel-1.2.0//x")},
      {"absolute link", entry('l', "korvel-1.2.0/l", "/etc")},
      {"link up and out", entry('l', "korvel-1.2.0/share/l", "../../outside")},
      {"link to the parent", entry('l', "korvel-1.2.0/l", "..")},
      {"hard link outside", entry('h', "korvel-1.2.0/h", "/etc/shadow")},
      {"hard link up", entry('h', "korvel-1.2.0/h", "korvel-1.2.0/../x")},
      {"device", entry('c', "korvel-1.2.0/dev")},
      {"fifo", entry('p', "korvel-1.2.0/fifo")},
      {"huge", ArchiveEntry{'-', "korvel-1.2.0/big", "", bundle_unpacked_limit}},
  };
  for (const auto& test : cases) {
    auto entries = base;
    entries.push_back(test.added);
    EXPECT_NE(failure_of(check_bundle_entries(entries, "1.2.0")), std::nullopt) << test.what;
  }
  // A link that stays inside, and a file written through it, which is refused all the same.
  auto through = base;
  through.push_back(entry('l', "korvel-1.2.0/a", "."));
  // A link to its own folder is allowed by itself. This must hold, or the refusal after the next
  // entry would prove nothing.
  EXPECT_EQ(failure_of(check_bundle_entries(through, "1.2.0")), std::nullopt);
  through.push_back(entry('l', "korvel-1.2.0/a/b", "../x"));
  EXPECT_NE(failure_of(check_bundle_entries(through, "1.2.0")), std::nullopt);
  // Links followed through other links, as the system follows them once they are on disk: each
  // set passes a check of the link texts alone.
  const struct {
    const char* what;
    // Take s -> "." and escape -> "s/s/../../x". Read as text it goes two down and two up and
    // stays inside, but on disk each s is the top folder again, so it ends two levels above it. A
    // hard link to a symbolic link carries that link's text to another place: ".." is harmless in
    // a/ but leads outside from the top folder.
    std::vector<ArchiveEntry> links;
    bool allowed;
  } chains[] = {
      {"through a link to its own folder",
       {entry('l', "korvel-1.2.0/s", "."), entry('l', "korvel-1.2.0/escape", "s/s/s/../../../etc/passwd")},
       false},
      {"the same, the escaping link first",
       {entry('l', "korvel-1.2.0/escape", "s/s/../../x"), entry('l', "korvel-1.2.0/s", ".")},
       false},
      {"through a link to a deeper folder",
       {entry('d', "korvel-1.2.0/a"), entry('d', "korvel-1.2.0/a/b"), entry('l', "korvel-1.2.0/deep", "a/b"),
        entry('l', "korvel-1.2.0/up", "deep/../../../x")},
       false},
      {"a chain of links that climbs out",
       {entry('l', "korvel-1.2.0/one", "."), entry('l', "korvel-1.2.0/two", "one/one"),
        entry('l', "korvel-1.2.0/out", "two/two/../../../x")},
       false},
      {"links that name each other", {entry('l', "korvel-1.2.0/p", "q"), entry('l', "korvel-1.2.0/q", "p")}, false},
      {"a hard link to a symbolic link",
       {entry('d', "korvel-1.2.0/a"), entry('l', "korvel-1.2.0/a/up", ".."),
        entry('h', "korvel-1.2.0/moved", "korvel-1.2.0/a/up")},
       false},
      {"a hard link through a symbolic link",
       {entry('l', "korvel-1.2.0/s", "."), entry('h', "korvel-1.2.0/h", "korvel-1.2.0/s/VERSION")},
       false},
      {"through links that stay inside",
       {entry('d', "korvel-1.2.0/share"), entry('l', "korvel-1.2.0/here", "share"),
        entry('l', "korvel-1.2.0/share/version", "../here/../VERSION")},
       true},
  };
  for (const auto& chain : chains) {
    auto entries = base;
    // The links are added in the order given. One row puts the escaping link before the link it
    // passes through, so the check cannot rely on having seen the other one already.
    entries.insert(entries.end(), chain.links.begin(), chain.links.end());
    // Only whether the set is refused is compared, not the message, so the row's name is printed
    // to tell which one failed.
    EXPECT_EQ(failure_of(check_bundle_entries(entries, "1.2.0")) == std::nullopt, chain.allowed) << chain.what;
  }
  // The base without the program, and on the next line without VERSION: both have to be present.
  EXPECT_NE(failure_of(check_bundle_entries({base[0], base[2]}, "1.2.0")), std::nullopt) << "no program";
  EXPECT_NE(failure_of(check_bundle_entries({base[0], base[1]}, "1.2.0")), std::nullopt) << "no VERSION";
  // Three malformed lines: text after the closing quote, a quote that is not closed, and a
  // symbolic link without a target. Each must make the reading fail and not be skipped, or the
  // check of the entries would miss something tar unpacks.
  EXPECT_FALSE(read_tar_listing("-rw-r--r-- 0/0 1 2024-05-01 12:00 \"korvel-1.2.0/x\" trailing\n").ok());
  EXPECT_FALSE(read_tar_listing("-rw-r--r-- 0/0 1 2024-05-01 12:00 \"korvel-1.2.0/x\n").ok());
  EXPECT_FALSE(read_tar_listing("lrwxrwxrwx 0/0 0 2024-05-01 12:00 \"korvel-1.2.0/x\"\n").ok());
}

// The second look at the unpacked tree follows links on disk the same way.
TEST(BundleArchive, TheUnpackedTreeIsCheckedThroughItsLinks) {
  TemporaryFolder folder;
  const fs::path top = folder.path() / "korvel-1.2.0";
  write_text(top / "bin" / "korvel", "program");
  write_text(top / "share" / "file", "file");
  // From share/ this points to korvel-1.2.0/file, which does not exist. A link to nothing is
  // accepted as long as the place it names is inside.
  fs::create_symlink("../file", top / "share" / "up");
  fs::create_symlink("share", top / "here");
  EXPECT_EQ(failure_of(check_unpacked_tree(folder.path(), "korvel-1.2.0")), std::nullopt);
  fs::create_symlink(".", top / "s");
  EXPECT_EQ(failure_of(check_unpacked_tree(folder.path(), "korvel-1.2.0")), std::nullopt)
      << "a link to its own folder alone";
  // Both steps through s stay in the top folder, so the two ".." climb out of it and then out of
  // the folder that holds it. By its text alone the link would seem to stay inside.
  fs::create_symlink("s/s/../../etc/passwd", top / "escape");
  EXPECT_EQ(failure_of(check_unpacked_tree(folder.path(), "korvel-1.2.0")),
            "the unpacked package holds a link that points outside it: korvel-1.2.0/escape");
}

// A data folder with version 1.0.0 installed as a bundle, and bundles of other versions built the
// way the release does: one top folder, packed with tar.
class BundleInstall : public ::testing::Test {
 protected:
  // The members are set up in the order of their declaration, so the temporary folder exists
  // before the signer writes its keys there.
  BundleInstall() : data_(folder_.path() / "data"), signer_(folder_.path() / "keys") {
    const fs::path running = data_ / "korvel" / "versions" / "1.0.0";
    write_text(running / "bin" / "korvel", "old program");
    write_text(running / "VERSION", "1.0.0\n");
    // The link's text is relative to the folder it lies in, and the tests compare that text as it
    // stands.
    fs::create_directory_symlink("versions/1.0.0", data_ / "korvel" / "current");
    // The program's path is made canonical first, since a temporary folder may itself be reached
    // through a link. `data_` is passed as it is.
    installation_ = find_installation(fs::canonical(running / "bin" / "korvel"), data_, folder_.path() / "cache");
    source_ = UpdateSource{.version = "1.0.0", .endpoint = "http://u/m", .public_key = signer_.public_key()};
  }

  // The bytes of a bundle archive; `extra` runs in the folder holding the top folder first.
  std::string bundle(const std::string& version, const std::string& named_version = "", const std::string& extra = "") {
    // A new number for each call keeps the files of an earlier bundle out of this one, even when
    // both have the same version.
    const fs::path build = folder_.path() / ("build-" + std::to_string(++built_));
    const fs::path top = build / ("korvel-" + version);
    write_text(top / "bin" / "korvel", "program " + version);
    fs::permissions(top / "bin" / "korvel", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // `named_version` lets the VERSION file disagree with the folder's name. When it is empty,
    // both say the same.
    write_text(top / "VERSION", (named_version.empty() ? version : named_version) + "\n");
    write_text(top / "share" / "applications" / "korvel.desktop.desktop",
               "[Desktop Entry]\nType=Application\nName=Korvel\nExec=korvel %u\nMimeType=x-scheme-handler/korvel;\n");
    write_text(top / "share" / "icons" / "hicolor" / "64x64" / "apps" / "korvel.png", "png");
    if (!extra.empty()) {
      // Runs when the bundle's files are in place but not yet packed, so that whatever it adds
      // goes into the archive.
      EXPECT_EQ(run("cd '" + build.string() + "' && " + extra), 0);
    }
    // Only the top folder is named to tar, so the archive, written beside it, does not take itself
    // in.
    EXPECT_EQ(run("tar -czf '" + (build / "out.tar.gz").string() + "' -C '" + build.string() + "' korvel-" + version),
              0);
    return read_text(build / "out.tar.gz");
  }

  // Hands the bytes over as if they had been downloaded and runs the whole installation on them.
  // The address and the accepted type are checked on the way, and there is no network in between.
  Result<fs::path> install(const std::string& version, const std::string& bytes, const std::string& signature) {
    const FoundUpdate update{
        .version = version, .notes = {}, .pub_date = {}, .url = "http://u/p", .signature = signature};
    const Fetch serve = [&bytes](const std::string& url, const DownloadLimits& limits) -> Result<std::string> {
      EXPECT_EQ(url, "http://u/p");
      EXPECT_EQ(limits.accept, "application/octet-stream");
      return bytes;
    };
    return install_found_update(update, source_, installation_, serve);
  }

  // Reads the link's own text and does not follow it, so a test sees which version is named even
  // if its folder were gone.
  fs::path current_target() { return fs::read_symlink(data_ / "korvel" / "current"); }

  // Declared first, so it is destroyed last, after the members whose paths lie inside it.
  TemporaryFolder folder_;
  fs::path data_;
  Signer signer_;
  Installation installation_;
  UpdateSource source_;
  int built_ = 0;
};

TEST_F(BundleInstall, RefusedPackagesChangeNothing) {
  // The later checks mean something only if the fixture's folder was recognised as a bundle, so
  // the test stops here otherwise.
  ASSERT_EQ(installation_.kind, InstallKind::bundle);
  const std::string good = bundle("1.1.0");
  std::string damaged = good;
  // One flipped bit in the middle, while the signature in its row is that of the undamaged bytes.
  damaged[damaged.size() / 2] ^= 0x10;
  // This bundle and the next are signed properly with the right key, so what refuses them has to
  // be the look inside after the signature has passed.
  const std::string wrong_version = bundle("1.1.0", "1.0.5");
  const std::string escaping = bundle("1.1.0", "", "ln -s /etc korvel-1.1.0/etc");
  const std::string not_an_archive = "just text";
  const struct {
    const char* what;
    std::string bytes;
    std::string signature;
    std::string error;
  } cases[] = {
      {"damaged", damaged, signer_.sign(good), "the signature does not match the package"},
      {"another key", good, Signer(folder_.path() / "other").sign(good), "the signature was made with another key"},
      {"names another version", wrong_version, signer_.sign(wrong_version),
       "the package holds version \"1.0.5\", not 1.1.0"},
      {"link out of the folder", escaping, signer_.sign(escaping),
       "the package holds a link that points outside it: korvel-1.1.0/etc"},
      {"not an archive", not_an_archive, signer_.sign(not_an_archive), "the package is not a readable archive"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const auto result = install("1.1.0", test.bytes, test.signature);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), test.error);
    // After each refusal the old version must still be current, with no folder for the new one and
    // no desktop entry. The rows share one data folder, so anything left by one would also show in
    // the next.
    EXPECT_EQ(current_target(), "versions/1.0.0");
    EXPECT_FALSE(fs::exists(data_ / "korvel" / "versions" / "1.1.0"));
    EXPECT_FALSE(fs::exists(data_ / "applications"));
    std::vector<std::string> left;
    // Listing the whole folder catches leftovers under any name, not just those expected. The
    // result is sorted because the iterator gives no fixed order.
    for (const auto& entry : fs::directory_iterator(data_ / "korvel")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"current", "versions"})) << "no work folder is left behind";
  }
}

TEST_F(BundleInstall, AVerifiedBundleBecomesCurrentAndOldVersionsGo) {
  // The installation and the running version stay at 1.0.0 through all three rounds, as if one
  // program that was never restarted had updated itself three times.
  for (const char* version : {"1.1.0", "1.2.0", "1.3.0-rc.1"}) {
    SCOPED_TRACE(version);
    const std::string bytes = bundle(version);
    const auto result = install(version, bytes, signer_.sign(bytes));
    ASSERT_TRUE(result.ok()) << result.error();
    // The returned path goes through the `current` link and not the version folder, so it stays
    // valid when that folder is removed later.
    EXPECT_EQ(*result, data_ / "korvel" / "current" / "bin" / "korvel");
    EXPECT_EQ(current_target(), fs::path("versions") / version);
    EXPECT_EQ(read_text(data_ / "korvel" / "current" / "bin" / "korvel"), std::string("program ") + version);
    const std::string entry = read_text(data_ / "applications" / "korvel.desktop.desktop");
    // The bundle's entry says "Exec=korvel %u". The installed one has to name the program by its
    // full path, since the data folder is not on the search path. The line ends in the search text
    // make sure that the whole line matches.
    EXPECT_NE(entry.find("\nExec=" + (data_ / "korvel" / "current" / "bin" / "korvel").string() + " %u\n"),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/korvel;"), std::string::npos);
    EXPECT_EQ(read_text(data_ / "icons" / "hicolor" / "64x64" / "apps" / "korvel.png"), "png");
  }
  // The current one, the one before it and the running one (1.0.0) stay.
  std::vector<std::string> versions;
  for (const auto& entry : fs::directory_iterator(data_ / "korvel" / "versions")) {
    versions.push_back(entry.path().filename());
  }
  std::sort(versions.begin(), versions.end());
  // 1.1.0 is the one that goes: when 1.3.0-rc.1 is installed, 1.2.0 is the version before it and
  // 1.0.0 is still the running one.
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "1.2.0", "1.3.0-rc.1"}));
}

// A system-wide installation from the .deb, with root's step run as this user: `elevate` puts a
// recording apt-get first on the path, in place of pkexec, so that the package's own helper
// (packaging/korvel/install-update) runs as it does under pkexec and hands apt what it checked.
class DebInstall : public ::testing::Test {
 protected:
  DebInstall() {
    const fs::path bin = folder_.path() / "bin";
    write_text(bin / "apt-get",
               "#!/bin/sh\nlast=\"\"\nfor a in \"$@\"; do last=$a; done\n"
               "printf '%s %s %s\\n' \"$*\" \"$(sha256sum < \"$last\" | cut -d ' ' -f 1)\" "
               "\"$(dpkg-deb --field \"$last\" Version)\" >> '" +
                   (folder_.path() / "apt.log").string() + "'\n");
    fs::permissions(bin / "apt-get", fs::perms::owner_all);
    installation_.kind = InstallKind::deb;
    installation_.cache_home = folder_.path() / "cache";
    installation_.elevate = {"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin"};
    // This is the script as it is packaged, not a copy made for the test, so a change to it is
    // tested here too.
    installation_.deb_helper = fs::path(KORVEL_PACKAGING_DIR) / "korvel" / "install-update";
  }

  // The bytes of a .deb whose control file names `package` at `version`.
  std::string deb(const std::string& package, const std::string& version) {
    // Each package is built in a numbered folder of its own, and the .deb is written beside that
    // folder, not in it.
    const fs::path stage = folder_.path() / ("stage-" + std::to_string(++built_));
    write_text(stage / "DEBIAN" / "control", "Package: " + package + "\nVersion: " + version +
                                                 "\nArchitecture: all\nMaintainer: Test <t@example.org>\n"
                                                 "Description: test package\n");
    write_text(stage / "usr" / "bin" / "korvel", "program " + version);
    // The option marks the files as root's in the package, although an ordinary user builds it.
    EXPECT_EQ(run("dpkg-deb --root-owner-group --build '" + stage.string() + "' '" + stage.string() + ".deb'"), 0);
    return read_text(stage.string() + ".deb");
  }

  std::string apt_log() { return read_text(folder_.path() / "apt.log"); }

  TemporaryFolder folder_;
  Installation installation_;
  int built_ = 0;
};

TEST_F(DebInstall, OnlyTheOfferedVersionOfKorvelReachesAptAndOnlyAsVerified) {
  // 1.1.0 is asked for in each row. In Debian's order the tilde sorts before the end of the
  // version, so 1.1.0~rc.1 is older than 1.1.0 and must not pass for it.
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } refused[] = {
      {"another package", deb("other", "1.1.0"), "the package is not Korvel's .deb"},
      {"an older signed package", deb("korvel", "1.0.5"), "the package holds version \"1.0.5\", not 1.1.0"},
      {"a pre-release of the version", deb("korvel", "1.1.0~rc.1"),
       "the package holds version \"1.1.0~rc.1\", not 1.1.0"},
      {"not a package", "just text", "the package is not Korvel's .deb"},
  };
  for (const auto& test : refused) {
    SCOPED_TRACE(test.what);
    const auto result = install_deb(test.bytes, "1.1.0", installation_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), test.error);
    // The log is only appended to and is shared by the rows. It has to be still missing after each
    // one, which reads as "".
    EXPECT_EQ(apt_log(), "") << "apt never asked";
  }

  // The same pre-release in its two spellings: Debian's control file writes 1.1.0~rc.1 where the
  // offered version is 1.1.0-rc.1. The installer has to turn one into the other before it compares
  // them.
  const std::string good = deb("korvel", "1.1.0~rc.1");
  const auto result = install_deb(good, "1.1.0-rc.1", installation_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "/usr/bin/korvel");
  // apt got a copy outside the user's folder, with the verified bytes.
  const std::string log = apt_log();
  // The package is handed to apt by an absolute path, which apt takes as a file and not as the
  // name of a package.
  EXPECT_TRUE(log.starts_with("install -y /")) << log;
  EXPECT_EQ(log.find(installation_.cache_home.string()), std::string::npos) << log;
  // The logged hash equals that of the bytes given to `install_deb`, so the copy was complete and
  // unchanged when apt read it.
  EXPECT_NE(log.find(" " + sha256_of(good) + " 1.1.0~rc.1\n"), std::string::npos) << log;
  std::vector<std::string> left;
  // The folder itself may stay, and the loop relies on that. Only its contents must be gone.
  for (const auto& entry : fs::directory_iterator(installation_.cache_home / "korvel")) left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << "the download goes once installed";
}

// The file root reads is the user's until the helper has its own copy: one swapped for another
// signed-looking package after the program's checks is not installed.
TEST_F(DebInstall, APackageSwappedAfterTheChecksIsNotInstalled) {
  const std::string offered = deb("korvel", "1.1.0");
  // Sixteen bytes after the end leave the package name and the version as they were but change the
  // hash. A comparison of name and version alone would let this file through.
  const std::string swapped = deb("korvel", "1.1.0") + std::string(16, '\0');
  write_text(folder_.path() / "swapped.deb", swapped);
  const fs::path swapper = folder_.path() / "swap";
  // Runs in root's place: puts the other file where the program left its own (the helper's first
  // argument, after env and its PATH), then goes on.
  write_text(swapper, "#!/bin/sh\ncp '" + (folder_.path() / "swapped.deb").string() + "' \"$4\"\nexec \"$@\"\n");
  fs::permissions(swapper, fs::perms::owner_all);
  // Put in front of the elevation command, so the script gets that command as its arguments: env
  // is the first, its PATH setting the second, the helper the third and the package the fourth,
  // hence "$4". A change to `elevate` in the fixture would move that number.
  installation_.elevate.insert(installation_.elevate.begin(), swapper.string());
  const auto result = install_deb(offered, "1.1.0", installation_);
  ASSERT_FALSE(result.ok());
  // The program's own checks passed before the swap, so the refusal comes from the helper and
  // reaches the user as a failure of the package tool. The empty log shows that apt was not
  // reached.
  EXPECT_EQ(result.error(), "The system's package tool did not install the update");
  EXPECT_EQ(apt_log(), "");
}

TEST(Installation, KindsAndTheDesktopEntrysExecLine) {
  // These folders need not exist: the kind follows from how the program's path lies in relation to
  // the data folder.
  const fs::path data = "/home/a/.local/share";
  EXPECT_EQ(find_installation("/usr/bin/korvel", data, "/c").kind, InstallKind::deb);
  EXPECT_EQ(find_installation("/opt/build/korvel", data, "/c").kind, InstallKind::none);
  // Being below the versions folder is not enough. The path must have the shape
  // versions/VERSION/bin/korvel to count as a bundle.
  EXPECT_EQ(find_installation(data / "korvel" / "versions" / "korvel", data, "/c").kind, InstallKind::none);
  const auto bundle = find_installation(data / "korvel" / "versions" / "1.0.0" / "bin" / "korvel", data, "/c");
  EXPECT_EQ(bundle.kind, InstallKind::bundle);
  EXPECT_EQ(bundle.running_folder, data / "korvel" / "versions" / "1.0.0");
  // What starts it from outside, across updates that remove old version folders.
  EXPECT_EQ(stable_program(bundle, data / "korvel" / "versions" / "1.0.0" / "bin" / "korvel"),
            data / "korvel" / "current" / "bin" / "korvel");
  // Without a bundle there is no `current` link to go through, so the program's path comes back
  // unchanged.
  EXPECT_EQ(stable_program(find_installation("/usr/bin/korvel", data, "/c"), "/usr/bin/korvel"), "/usr/bin/korvel");
  EXPECT_EQ(stable_program(find_installation("/opt/build/korvel", data, "/c"), "/opt/build/korvel"),
            "/opt/build/korvel");
  // A plain path is written without quotes, while a space makes them necessary, as the next line
  // shows.
  EXPECT_EQ(desktop_exec_line("/home/a/korvel"), "/home/a/korvel %u");
  EXPECT_EQ(desktop_exec_line("/home/a b/korvel"), "\"/home/a b/korvel\" %u");
  // Inside the quotes a dollar sign or a quote needs a backslash, and that backslash is doubled
  // because the desktop file's own string rules are undone first. The file thus holds two
  // backslashes before each of them.
  EXPECT_EQ(desktop_exec_line("/home/$x\"/k"), "\"/home/\\\\$x\\\\\"/k\" %u");
  // By the same two steps a single backslash in the path becomes four in the file.
  EXPECT_EQ(desktop_exec_line("/home/a\\b"), "\"/home/a\\\\\\\\b\" %u");
  // A percent sign would begin a field code such as the %u at the end, so one in the path is
  // doubled. It does not call for quotes.
  EXPECT_EQ(desktop_exec_line("/home/100%/k"), "/home/100%%/k %u");
}

}  // namespace
}  // namespace korvel
