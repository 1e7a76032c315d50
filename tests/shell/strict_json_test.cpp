/*
 * Runs a table of texts through the strict JSON reader and checks for each whether it is accepted,
 * and then checks the UTF-8 validator on its own. The accepted rows sit beside near misses: a key
 * may return in a sibling object or at another depth, but not within one object. Other rows refuse
 * a leading byte order mark, malformed UTF-8 and anything but exactly one value.
 */
#include "json/strict_json.hpp"

#include "result_checks.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool accepted;
};

class StrictJson : public ::testing::TestWithParam<Case> {};

TEST_P(StrictJson, AcceptsOnlyOneCleanValue) {
  const auto read = read_strict_json(GetParam().text);
  const auto error = failure_of(read).value_or("");
  // The outcome is checked from both sides: an accepted text must leave no error, and a refused
  // one must come with a message that is not empty.
  EXPECT_EQ(read.ok(), GetParam().accepted) << error;
  EXPECT_EQ(error.empty(), GetParam().accepted);
}

// Each row's name becomes part of a test name, so it must be unique and hold only letters, digits
// and underscores. The row with a NUL gives its length, 7, because a string built from the bare
// literal would end at the NUL and leave a valid {}.
INSTANTIATE_TEST_SUITE_P(Texts, StrictJson,
                         ::testing::Values(Case{"object", R"({"a": {"b": [1, "é"]}})", true},
                                           Case{"same_key_in_sibling_objects", R"([{"a": 1}, {"a": 2}])", true},
                                           Case{"same_key_at_two_depths", R"({"a": {"a": 1}})", true},
                                           Case{"repeated_key", R"({"a": 1, "b": 2, "a": 3})", false},
                                           Case{"repeated_key_nested", R"({"x": {"a": 1, "a": 1}})", false},
                                           Case{"repeated_empty_key", R"({"q": 1, "": 1, "": 4})", false},
                                           Case{"byte_order_mark", "\xEF\xBB\xBF{}", false},
                                           Case{"nul_then_more", std::string("{}\0{\"a\"", 7), false},
                                           Case{"overlong_utf8_in_string", "\"\xC0\xAF\"", false},
                                           Case{"surrogate_in_utf8", "\"\xED\xA0\x80\"", false},
                                           Case{"truncated_utf8", "\"\xE2\x82\"", false},
                                           Case{"two_values", "{} {}", false}, Case{"nothing", "   ", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, FollowsTheEncodingsLimits) {
  // One character each of two, three and four bytes, after plain ASCII.
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));   // U+10FFFF
  // The bits add up to 0x110000, one more than the highest code point.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  // These three bytes would decode to 0x2F, a slash, which has to be written as one byte.
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\x80"));              // continuation without a lead
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut short
}

}  // namespace
}  // namespace korvel
