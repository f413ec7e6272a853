/*
 * Checks printf-style formatting, comparison, prefix and path joining in NSString, the texts
 * NSError builds, and the parsing, printing and random creation of NSUUID. Most tests walk a local
 * table of inputs and expected results in one loop, so a new case is usually one more row. They
 * share no state and can run in any order. The NSUUID tests go from text to bytes and back, which
 * checks parser and printer against each other.
 */
#include <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(NSString, FormatSupportsPrintfConversionsAndObjects) {
  auto name = NSString::stringWithUTF8String("Tovelin Camera");
  // A typed null object, so the second row shows that %@ prints (null) instead of dereferencing
  // its argument.
  const NSString* missing = nullptr;
  struct Case {
    std::shared_ptr<NSString> got;
    std::string expected;
  };
  // Narrow conversions keep the low bits: 300 - 256 = 44 for %hhd and 70000 - 65536 = 4464 for
  // %hd. In "%*d|%.*s" the 4 is taken as width and the 3 as precision, so a formatter that skips
  // either star would shift every later argument. The last row needs 300 characters back whole,
  // which catches truncation to a small buffer.
  const Case cases[] = {
      {NSString::stringWithFormat("%@ is ready", name.get()), "Tovelin Camera is ready"},
      {NSString::stringWithFormat("[%@]", missing), "[(null)]"},
      {NSString::stringWithFormat("%d|%5d|%-4d|%04d", -3, 42, 7, 9), "-3|   42|7   |0009"},
      {NSString::stringWithFormat("%u %x %X %o", 4000000000u, 255, 255, 8), "4000000000 ff FF 10"},
      {NSString::stringWithFormat("%ld %lld %zu", -5L, -6LL, size_t{7}), "-5 -6 7"},
      {NSString::stringWithFormat("%hhd %hd", 300, 70000), "44 4464"},
      {NSString::stringWithFormat("%.2f %e %g", 29.97, 1500.0, 0.5), "29.97 1.500000e+03 0.5"},
      {NSString::stringWithFormat("%*d|%.*s", 4, 1, 3, "abcdef"), "   1|abc"},
      // %n is never written through, and the arguments after it stay in place.
      {NSString::stringWithFormat("a%nb%d", static_cast<int*>(nullptr), 5), "ab5"},
      {NSString::stringWithFormat("%s %c%%", "text", 'x'), "text x%"},
      {NSString::stringWithFormat("%@ (%d)", name.get(), -12773), "Tovelin Camera (-12773)"},
      {NSString::stringWithFormat("%s", std::string(300, 'w').c_str()), std::string(300, 'w')},
  };
  for (const Case& c : cases) {
    // A null result has to stop the test here, because the next line dereferences it.
    ASSERT_TRUE(c.got);
    EXPECT_EQ(c.got->str(), c.expected);
  }
}

TEST(NSString, CompareWithOptions) {
  struct Case {
    const char* a;
    const char* b;
    NSStringCompareOptions options;
    NSComparisonResult expected;
  };
  // With NSNumericSearch a run of digits counts as one number, so 9 < 10 puts "1.9" before "1.10";
  // without it '9' > '1' reverses the order. Leading zeros don't matter, so 010 equals 10. The
  // twenty nines exceed 64 bits, so digit runs can't be compared by converting them to a machine
  // integer. Options combine with a bitwise or.
  const Case cases[] = {
      {"1.9", "1.10", NSNumericSearch, NSOrderedAscending},
      {"1.9", "1.10", 0, NSOrderedDescending},
      {"2.0", "10.0", NSNumericSearch, NSOrderedAscending},
      {"1.10", "1.10", NSNumericSearch, NSOrderedSame},
      {"1.010", "1.10", NSNumericSearch, NSOrderedSame},
      {"1.0", "1.0.1", NSNumericSearch, NSOrderedAscending},
      {"1.2a", "1.2b", NSNumericSearch, NSOrderedAscending},
      {"99999999999999999999", "100000000000000000000", NSNumericSearch, NSOrderedAscending},
      {"Camera", "camera", 0, NSOrderedAscending},
      {"Camera", "camera", NSCaseInsensitiveSearch, NSOrderedSame},
      {"v1.9", "V1.10", NSCaseInsensitiveSearch | NSNumericSearch, NSOrderedAscending},
      {"", "a", 0, NSOrderedAscending},
  };
  for (const Case& c : cases) {
    NSString a(c.a), b(c.b);
    EXPECT_EQ(a.compare(b, c.options), c.expected)
        << c.a << " vs " << c.b << " options " << c.options;
  }
  // The first two letters match once case is ignored, and c before d decides.
  EXPECT_EQ(NSString("ABC").caseInsensitiveCompare(NSString("abd")), NSOrderedAscending);
}

TEST(NSString, CreationAndPaths) {
  EXPECT_EQ(NSString::stringWithUTF8String(nullptr), nullptr);
  // C3 opens a two-byte UTF-8 sequence that never gets its second byte, so creation fails with
  // null, not with a shortened string.
  EXPECT_EQ(NSString::stringWithUTF8String("\xC3"), nullptr);
  EXPECT_EQ(NSString::string()->length(), 0u);
  EXPECT_TRUE(NSString("/Applications/Tovelin.app").hasPrefix(NSString("/Applications/")));
  // The prefix is longer than the string, which must give false without reading past the end.
  EXPECT_FALSE(NSString("/App").hasPrefix(NSString("/Applications/")));

  struct Case {
    const char* base;
    const char* component;
    const char* expected;
  };
  // Joining leaves one slash between the parts, whether neither or both bring their own. An empty
  // base adds no leading slash and an empty component no trailing one.
  const Case cases[] = {
      {"/Applications", "Tovelin.app", "/Applications/Tovelin.app"},
      {"/Applications/", "/Tovelin.app", "/Applications/Tovelin.app"},
      {"/", "Applications", "/Applications"},
      {"", "file", "file"},
      {"/a", "", "/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NSString(c.base).stringByAppendingPathComponent(NSString(c.component))->str(),
              c.expected);
  }
}

TEST(NSError, DescriptionsWithAndWithoutALocalizedDescription) {
  auto described = NSError::errorWithDomain("com.tovelin.camera", 1,
                                            {{NSLocalizedDescriptionKey, "Unsupported format."}});
  EXPECT_EQ(described->localizedDescription()->str(), "Unsupported format.");
  EXPECT_EQ(described->description()->str(),
            "Error Domain=com.tovelin.camera Code=1 \"Unsupported format.\" "
            "UserInfo={NSLocalizedDescription=Unsupported format.}");

  // Without a localized description the sentence is built from domain and code, while
  // description() shows (null) in its place and leaves out the UserInfo part.
  auto bare = NSError::errorWithDomain("OSSystemExtensionErrorDomain", 4, {});
  EXPECT_EQ(bare->localizedDescription()->str(),
            "The operation couldn't be completed. (OSSystemExtensionErrorDomain error 4.)");
  EXPECT_EQ(bare->description()->str(),
            "Error Domain=OSSystemExtensionErrorDomain Code=4 \"(null)\"");
}

TEST(NSUUID, ParsesCanonicalTextInEitherCase) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0872CB17-B947-438A-B9E9-B2BB9889DBAD", true},
      {"0872cb17-b947-438a-b9e9-b2bb9889dbad", true},
      {"0872cb17-B947-438a-B9E9-b2bb9889dbad", true},
      {"0872CB17B947438AB9E9B2BB9889DBAD", false},       // no dashes
      {"0872CB17-B947-438A-B9E9-B2BB9889DBA", false},    // short
      {"0872CB17-B947-438A-B9E9-B2BB9889DBADD", false},  // long
      {"0872CB17-B947-438A-B9E9_B2BB9889DBAD", false},   // wrong separator
      {"0872CB1G-B947-438A-B9E9-B2BB9889DBAD", false},   // not hexadecimal
      {"0872CB17-B9474-38A-B9E9-B2BB9889DBAD", false},   // dash misplaced
      {"", false},
  };
  for (const Case& c : cases) {
    auto uuid = NSUUID::initWithUUIDString(c.text);
    EXPECT_EQ(uuid != nullptr, c.valid) << c.text;
    if (uuid) {
      // The valid rows spell the same identifier in different case, so one expected text is
      // enough: output is upper case whatever came in.
      EXPECT_EQ(uuid->UUIDString()->str(), "0872CB17-B947-438A-B9E9-B2BB9889DBAD");
    }
  }
  auto parsed = NSUUID::initWithUUIDString("73B36C4A-C775-49D8-AE4D-7159F854F120");
  ASSERT_TRUE(parsed);
  // Text order is byte order: the leading digits 73 become byte 0 and the trailing 20 becomes byte
  // 15.
  EXPECT_EQ(parsed->bytes()[0], 0x73);
  EXPECT_EQ(parsed->bytes()[15], 0x20);
  EXPECT_TRUE(NSUUID::initWithUUIDBytes(parsed->bytes())->isEqual(*parsed));
}

TEST(NSUUID, RandomIdentifiersAreVersionFourAndDistinct) {
  auto a = NSUUID::UUID();
  auto b = NSUUID::UUID();
  EXPECT_FALSE(a->isEqual(*b));
  // The version sits in the high half of byte 6, and the top two bits of byte 8 must be 10; the
  // other bits of these bytes stay random.
  EXPECT_EQ(a->bytes()[6] >> 4, 4);
  EXPECT_EQ(a->bytes()[8] & 0xC0, 0x80);
  auto text = a->UUIDString()->str();
  auto reparsed = NSUUID::initWithUUIDString(text);
  ASSERT_TRUE(reparsed);
  EXPECT_TRUE(reparsed->isEqual(*a));
}

}  // namespace
