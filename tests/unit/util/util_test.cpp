// Base64, UTF-8 and RFC 3339 helpers.
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

using namespace quillon::util;

TEST(Base64, RoundTripAndStrictDecoding) {
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                          std::string("\0\xff\x10", 3)})
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  // The URL-safe alphabet differs in the last two digits only, and keeps the padding.
  EXPECT_EQ(base64_encode("\xfb\xff\xbf", Base64Alphabet::Standard), "+/+/");
  EXPECT_EQ(base64_encode("\xfb\xff\xbf", Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::UrlSafe), "-_8=");
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"aGVsbG8", "missing padding"},  {"aGVsbG8==", "bad length"},
      {"aGVs bG8=", "white space"},    {"aGVsbG9=", "non-canonical trailing bits"},
      {"aG=sbG8=", "padding inside"},  {"aGVsbG8_", "url alphabet"},
      {"=GVsbG8=", "leading padding"}, {"aGVsbA==\n", "trailing line feed"},
  };
  for (auto& b : bad) EXPECT_FALSE(base64_decode(b.text).has_value()) << b.why;
}

TEST(Utf8, ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xc3", "\xEF\xBF\xBD"},  // truncated sequence at the end
      {"\xe2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                                     // one replacement for a maximal prefix
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate: not a valid prefix
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
  // Valid text, a NUL included, is left as it is.
  for (std::string valid : {std::string("a\0b", 3), std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")})
    EXPECT_EQ(utf8_lossy(valid), valid);
}

TEST(RandomToken, DrawsOnlyFromItsAlphabetAndEveryPartOfIt) {
  for (std::string_view alphabet : {kHexDigits, kAlphanumeric, std::string_view("ab")}) {
    std::string seen;
    for (int i = 0; i < 200; ++i) {
      const std::string token = random_token(16, alphabet);
      ASSERT_EQ(token.size(), 16u);
      for (char c : token) {
        ASSERT_NE(alphabet.find(c), std::string_view::npos) << alphabet << ": " << token;
        if (seen.find(c) == std::string::npos) seen.push_back(c);
      }
    }
    EXPECT_EQ(seen.size(), alphabet.size()) << alphabet;  // 3200 draws leave no letter out
  }
  EXPECT_NE(random_token(16, kHexDigits), random_token(16, kHexDigits));
  EXPECT_EQ(random_token(0), "");
}

TEST(Rfc3339, ParsesDockerAndOffsetForms) {
  auto t = parse_rfc3339("2024-01-02T03:04:05.123456789Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->seconds, 1704164645);
  EXPECT_EQ(t->nanos, 123456789u);
  EXPECT_EQ(*t->unix_nanos(), 1704164645123456789);
  // Digits finer than a microsecond are cut, not rounded: 123456789 ns gives 123456 us.
  EXPECT_EQ(*t->unix_micros(), 1704164645123456);
  // The offset is subtracted to reach UTC: 05:04:05 at +02:00 is 03:04:05Z, the same second as
  // above.
  auto off = parse_rfc3339("2024-01-02T05:04:05+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->seconds, 1704164645);
  for (const char* bad : {"", "2024-01-02", "2024-01-02T03:04:05", "2024-13-02T03:04:05Z", "2024-02-30T00:00:00Z",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05Zjunk", "not a time"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  // Far outside the nanosecond range: parsed, but has no 64-bit nanosecond count.
  auto far = parse_rfc3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  EXPECT_FALSE(far->unix_nanos().has_value());
}

// Accepted times are those of UTC years 0000-9999, after the offset and a leap second are
// applied; each one is written in a form that reads back as the same instant.
TEST(Rfc3339, OnlyInstantsOfFourDigitYearsAreAccepted) {
  // The range applies to the UTC result, not to the year as written: 23:30:00-00:30 on the last
  // day of 9999 is midnight of year 10000 and is refused, while 23:29:59-00:30 still fits.
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  } cases[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {"0000-01-01t00:30:00+00:30", "0000-01-01T00:00:00+00:00"},
      {"0000-01-01t00:00:00+00:30", nullptr},
      {"0000-01-01T00:29:59.999999999+00:30", nullptr},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"9999-12-31T23:29:59-00:30", "9999-12-31T23:59:59+00:00"},
      {"9999-12-31T23:30:00-00:30", nullptr},
      {"9999-12-31T23:59:60Z", nullptr},
      {"2016-12-31t23:59:60z", "2017-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    if (!c.written) {
      ASSERT_FALSE(t) << c.text;
      // Checking the text tells a range refusal from a syntax error, which would also leave no
      // value.
      EXPECT_EQ(t.error(), "input is out of range") << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(format_rfc3339_utc(*t), c.written);
    auto again = parse_rfc3339(format_rfc3339_utc(*t));
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, *t) << c.text;
  }
}

// Fractions grow in groups of three digits, so 120000000 ns is written .120, not .12, and a zero
// fraction drops the point as well.
TEST(Rfc3339, WrittenWithShortestExactFraction) {
  EXPECT_EQ(format_rfc3339_utc({1704164645, 0}), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(format_rfc3339_utc({1704164645, 120000000}), "2024-01-02T03:04:05.120+00:00");
  EXPECT_EQ(format_rfc3339_utc({1704164645, 123456000}), "2024-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(format_rfc3339_utc({1704164645, 123456789}), "2024-01-02T03:04:05.123456789+00:00");
  EXPECT_EQ(Instant::from_unix_micros(1704164585123456), (Instant{1704164585, 123456000}));
}

namespace {
std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}
}  // namespace

TEST(Json, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  using quillon::util::kMaxJsonNesting;
  using quillon::util::parse_json;
  const std::string brackets_in_text = R"({"a":")" + std::string(5000, '[') + R"(\"[{"})";
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {nested(kMaxJsonNesting), true},
      {nested(kMaxJsonNesting + 1), false},
      {R"({"a":)" + nested(kMaxJsonNesting - 1) + "}", true},
      {R"({"a":)" + nested(kMaxJsonNesting) + "}", false},
      {nested(200000), false},   // would overflow the stack when copied
      {brackets_in_text, true},  // brackets inside a string (and an escaped quote) do not count
      {nested(3, "1,2"), true},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.text);
    EXPECT_EQ(j.has_value(), c.parses) << c.text.substr(0, 40);
    if (j) {
      nlohmann::json copy = *j;  // a value that was accepted can be copied and written
      EXPECT_FALSE(copy.dump().empty());
    }
  }
}
