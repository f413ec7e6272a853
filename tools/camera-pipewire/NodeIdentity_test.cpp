/*
 * Pins the node names derived from UIDs and the properties that present the node as a camera.
 */
#include "NodeIdentity.h"

#include <gtest/gtest.h>

#include <map>

namespace camera_pipewire {
namespace {

TEST(NodeIdentityTest, NameIsTheUidInLowerCaseWithOddCharactersReplaced) {
  // Replacement goes byte by byte: the two bytes after the "d" in the third UID become two dashes,
  // so its name ends in "--".
  const struct {
    const char* uid;
    const char* name;
  } cases[] = {
      {"0872CB17-B947-438A-B9E9-B2BB9889DBAD",
       "tovelin-camera-0872cb17-b947-438a-b9e9-b2bb9889dbad"},
      {"com.example.Cam 2", "tovelin-camera-com.example.cam-2"},
      // Spaces, slashes, quotes and bytes of other scripts would need
      // quoting in a target name; none survives.
      {"a/b\"c=d\xc3\xa9", "tovelin-camera-a-b-c-d--"},
      {"", "tovelin-camera-"},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeNameForUID(c.uid), c.name) << c.uid;
}

TEST(NodeIdentityTest, PropertiesMakeItACameraListedUnderItsName) {
  const auto list = nodeProperties("Tovelin Camera", "0872CB17-B947-438A-B9E9-B2BB9889DBAD");
  const std::map<std::string, std::string> properties(list.begin(), list.end());
  // The map keeps one entry per key, so a repeated key would make it smaller than the list.
  EXPECT_EQ(properties.size(), list.size()) << "a key is set twice";
  const std::map<std::string, std::string> required = {
      {"media.class", "Video/Source"},
      {"media.type", "Video"},
      {"media.category", "Capture"},
      {"media.role", "Camera"},
      {"node.description", "Tovelin Camera"},
      {"node.name", "tovelin-camera-0872cb17-b947-438a-b9e9-b2bb9889dbad"},
  };
  // Properties outside this table, such as node.nick, are not compared.
  for (const auto& [key, value] : required) {
    // Stops here on a missing key, since at() would throw.
    ASSERT_TRUE(properties.count(key)) << key;
    EXPECT_EQ(properties.at(key), value) << key;
  }
}

}  // namespace
}  // namespace camera_pipewire
