/*
 * Checks programDigest against known SHA-256 values, against a small edit to a file, and against
 * paths that have no digest. File sizes are chosen around the 64 KiB read size, so that both
 * single and repeated reads are exercised.
 */
#include "ProgramDigest.h"

#include <gtest/gtest.h>

#include "TestMachine.h"

namespace camerad::sysext {
namespace {

using testing::TestMachine;

TEST(ProgramDigest, IsTheSha256OfTheFileInHex) {
  TestMachine machine;
  struct Case {
    std::string contents;
    const char* digest;
  };
  // Larger than one read, so the digest covers every chunk.
  const std::string large(200 * 1024, 'a');
  // The empty file ends the read loop at once, "abc" fits one read, and the 200 KiB file needs at
  // least four, three of 64 KiB and a rest of 8 KiB.
  for (const Case& c : {
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{large, "4b4f0f46ac02d177dea0ab36a66a657840e2fb98b20bb27a688db4d8ea9cd22c"},
       }) {
    const auto program = machine.host("/program");
    TestMachine::writeFile(program, c.contents, true);
    std::string error;
    const auto digest = programDigest(program, &error);
    ASSERT_TRUE(digest.has_value()) << error;
    EXPECT_EQ(*digest, c.digest) << c.contents.size() << " bytes";
  }
}

TEST(ProgramDigest, OneChangedByteChangesIt) {
  TestMachine machine;
  const auto program = machine.host("/program");
  std::string contents(100 * 1024, 'x');
  TestMachine::writeFile(program, contents, true);
  // A null `error` is allowed when the reason is not wanted.
  const auto before = programDigest(program, nullptr);
  contents[70 * 1024] = 'y';  // in the second read
  TestMachine::writeFile(program, contents, true);
  const auto after = programDigest(program, nullptr);
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
}

TEST(ProgramDigest, SaysWhyThereIsNone) {
  TestMachine machine;
  std::string error;
  EXPECT_FALSE(programDigest(machine.host("/missing"), &error).has_value());
  EXPECT_NE(error.find("/missing"), std::string::npos) << error;
  // The machine's root is a directory: it opens, then fails the file type check.
  EXPECT_FALSE(programDigest(machine.root(), &error).has_value());
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace camerad::sysext
