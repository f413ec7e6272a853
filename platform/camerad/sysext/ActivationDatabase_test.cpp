/*
 * Round-trips activation tables through saveActivationTable and loadActivationTable, and feeds the
 * loader hand-written files. Each test works under the root of its own TestMachine. A load is
 * judged by two results together: the table and the problem text, which tells a missing file from
 * a damaged one.
 */
#include "ActivationDatabase.h"

#include <gtest/gtest.h>

#include "TestMachine.h"

namespace camerad::sysext {
namespace {

namespace fs = std::filesystem;
using testing::TestMachine;

// Derives the short version and the digest from `version`: copy("2") gets "2.0" and a digest of 64
// '2' characters. An active and a staged copy of one record therefore differ, and swapping them in
// the file would break the equality check.
InstalledCopy copy(const std::string& version) {
  return {version,
          version + ".0",
          "CameraExtension",
          "TEAM1.com.example.camera.service",
          "/Applications/Example.app",
          std::string(64, version[0])};
}

TEST(ActivationDatabase, KeepsEveryRecordAcrossASaveAndALoad) {
  TestMachine machine;
  const fs::path path = machine.root() / "Library/SystemExtensions/db.plist";
  // The four records cover active only, active with a staged update, staged only, and active with
  // removal pending.
  const ActivationTable table{
      {"com.example.a", {copy("1"), std::nullopt, false}},
      {"com.example.b", {copy("2"), copy("3"), false}},
      {"com.example.c", {std::nullopt, copy("4"), false}},
      {"com.example.d", {copy("5"), std::nullopt, true}},
  };
  std::string error;
  ASSERT_TRUE(saveActivationTable(path, table, &error)) << error;
  // A successful save must leave no temporary file beside the database.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  const LoadedTable loaded = loadActivationTable(path);
  EXPECT_EQ(loaded.problem, "");
  EXPECT_EQ(loaded.table, table);
}

TEST(ActivationDatabase, AMissingFileIsAnEmptyMachine) {
  TestMachine machine;
  const LoadedTable loaded = loadActivationTable(machine.root() / "db.plist");
  EXPECT_TRUE(loaded.table.empty());
  EXPECT_EQ(loaded.problem, "");
}

TEST(ActivationDatabase, AnUnreadableFileIsReportedAndYieldsNothing) {
  TestMachine machine;
  const fs::path path = machine.root() / "db.plist";
  // The text stops inside a key, so it cannot parse as XML.
  TestMachine::writeFile(path, "<plist><dict><key>Extensions");
  const LoadedTable loaded = loadActivationTable(path);
  EXPECT_TRUE(loaded.table.empty());
  EXPECT_NE(loaded.problem, "");
}

TEST(ActivationDatabase, SkipsEntriesThatCouldNameFoldersOutsideTheStore) {
  TestMachine machine;
  const fs::path path = machine.root() / "db.plist";
  const std::string entry =
      "<dict><key>Active</key><dict>"
      "<key>CFBundleVersion</key><string>1</string>"
      "<key>CFBundleShortVersionString</key><string>1.0</string>"
      "<key>CFBundleExecutable</key><string>CameraExtension</string>"
      "<key>CMIOExtensionMachServiceName</key><string>S</string></dict></dict>";
  // Three entries, one survivor: the first identifier climbs out of the store, and the last has an
  // empty Active dictionary. The good entry carries neither application path nor digest and must
  // still load.
  TestMachine::writeFile(path,
                         "<plist version=\"1.0\"><dict><key>Extensions</key><dict>"
                         "<key>../../etc</key>" +
                             entry + "<key>com.example.good</key>" + entry +
                             "<key>com.example.incomplete</key><dict><key>Active</key><dict/>"
                             "</dict></dict></dict></plist>");
  const LoadedTable loaded = loadActivationTable(path);
  ASSERT_EQ(loaded.table.size(), 1u);
  EXPECT_TRUE(loaded.table.contains("com.example.good"));
}

}  // namespace
}  // namespace camerad::sysext
