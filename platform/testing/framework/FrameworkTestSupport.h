// Shared pieces of the framework's own tests: a mock host installed for the
// test's lifetime, and stand-in sample buffer pointers the framework only
// passes along.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <PlatformTesting/ExtensionHost.h>
#include <gmock/gmock.h>

#include <memory>

namespace platform::cmio::testing {

class MockHost : public platform_testing::ExtensionHost {
 public:
  MOCK_METHOD(void, publish, (const std::shared_ptr<CMIOExtensionProvider>&), (override));
  MOCK_METHOD(void, unpublish, (const std::shared_ptr<CMIOExtensionProvider>&), (override));
  MOCK_METHOD(void, sendSampleBuffer,
              (CMIOExtensionStream&, CMSampleBufferRef, CMIOExtensionStreamDiscontinuityFlags,
               uint64_t),
              (override));
  MOCK_METHOD(void, consumeSampleBuffer,
              (CMIOExtensionStream&, const std::shared_ptr<CMIOExtensionClient>&,
               CMIOExtensionConsumeCompletion),
              (override));
  MOCK_METHOD(void, scheduledOutputChanged,
              (CMIOExtensionStream&, const std::shared_ptr<CMIOExtensionScheduledOutput>&),
              (override));
};

// Installs a strict mock as the process's host and removes it afterwards.
class MockHostTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_testing::setExtensionHost(host_); }
  void TearDown() override { platform_testing::setExtensionHost(nullptr); }

  std::shared_ptr<::testing::StrictMock<MockHost>> host_ =
      std::make_shared<::testing::StrictMock<MockHost>>();
};

// A pointer the framework forwards but never dereferences.
inline CMSampleBufferRef fakeSampleBuffer(uintptr_t tag) {
  return reinterpret_cast<CMSampleBufferRef>(tag);
}

inline std::shared_ptr<NSUUID> uuid(const char* text) { return NSUUID::initWithUUIDString(text); }

}  // namespace platform::cmio::testing
