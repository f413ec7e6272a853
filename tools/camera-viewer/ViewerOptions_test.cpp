/*
 * Runs argument lists through the real option declarations and checks either the filled options or
 * the error text. Both tests share one helper, so they exercise the same parser setup. The
 * snapshot cases touch the file system, because the validator looks for the folder, but no file is
 * written.
 */
#include "ViewerOptions.h"

#include <TovelinIdentity.h>
#include <gtest/gtest.h>

namespace tools {
namespace {

using Parsed = ParsedOptions<ViewerOptions>;

Parsed parse(const std::vector<std::string>& arguments) {
  return parseOptions<ViewerOptions>("camera-viewer", kViewerSummary, declareViewerOptions,
                                     arguments);
}

TEST(ViewerOptionsTest, DefaultsAndEveryOption) {
  const Parsed defaults = parse({});
  // An assertion rather than an expectation: after a failed parse the values below would mean
  // nothing.
  ASSERT_FALSE(defaults.outcome.exitStatus) << defaults.outcome.err;
  EXPECT_EQ(defaults.options.camera, tovelin::identity::kCameraName);
  EXPECT_FALSE(defaults.options.seconds);
  EXPECT_FALSE(defaults.options.frames);
  EXPECT_FALSE(defaults.options.snapshot);

  // Mixes the "--seconds=2.5" and "--frames 30" spellings, so both ways of passing a value are
  // covered. /tmp has to exist for the snapshot path to be accepted.
  const Parsed all = parse({"--camera", "Other Cam", "--seconds=2.5", "--frames", "30",
                            "--snapshot", "/tmp/x.png", "--json", "--checksums", "--timeline"});
  // Has to stop the test on failure, since the optionals are dereferenced below and would be
  // empty.
  ASSERT_FALSE(all.outcome.exitStatus) << all.outcome.err;
  EXPECT_EQ(all.options.camera, "Other Cam");
  EXPECT_DOUBLE_EQ(*all.options.seconds, 2.5);
  EXPECT_EQ(*all.options.frames, 30u);
  EXPECT_EQ(*all.options.snapshot, "/tmp/x.png");
  EXPECT_TRUE(all.options.json && all.options.checksums && all.options.timeline);

  // A name in the current folder, and any case of the extension.
  for (const char* name : {"snap.png", "Snap.PNG"}) {
    const Parsed here = parse({"--snapshot", name});
    EXPECT_FALSE(here.outcome.exitStatus) << name << ": " << here.outcome.err;
  }
}

// Each case pairs arguments with a part of the expected message. "3s" and "1.5" check that a value
// is refused whole instead of being cut to its leading digits.
TEST(ViewerOptionsTest, RefusesMalformedValues) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--seconds", "0"}, "--seconds: needs a positive number, not \"0\""},
      {{"--seconds", "3s"}, "--seconds: needs a positive number, not \"3s\""},
      {{"--seconds", "nan"}, "--seconds: needs a positive number, not \"nan\""},
      {{"--seconds=-1"}, "--seconds: needs a positive number, not \"-1\""},
      {{"--frames", "-1"}, "--frames: needs a positive whole number, not \"-1\""},
      {{"--frames", "1.5"}, "--frames: needs a positive whole number, not \"1.5\""},
      {{"--frames", "0x10"}, "--frames: needs a positive whole number, not \"0x10\""},
      // Refused before any streaming, not after it.
      {{"--snapshot", "x.jpg"}, "--snapshot: writes PNG: the name must end in .png, not \"x.jpg\""},
      {{"--snapshot", "x"}, "--snapshot: writes PNG"},
      {{"--snapshot", "/no-such-folder-here/x.png"},
       "--snapshot: the folder /no-such-folder-here does not exist"},
      {{"--checksums"}, "--checksums requires --json"},
      {{"--timeline", "--seconds", "1"}, "--timeline requires --json"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.arguments);
    EXPECT_EQ(parsed.outcome.exitStatus, kUsageErrorStatus) << c.arguments[0];
    // Searches for a substring, so a case may give only the start of a message, as the one for "x"
    // does, and other text may surround it.
    EXPECT_NE(parsed.outcome.err.find(c.error), std::string::npos) << parsed.outcome.err;
  }
}

}  // namespace
}  // namespace tools
