/*
 * Checks which host HostRegistry hands out and how often it runs its factory. Each test builds its
 * own registry, so the process-wide one behind extensionHost() is not touched, and compares the
 * pointers that current() returns.
 */
#include "cmio_extension/HostRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FrameworkTestSupport.h"

namespace platform::cmio::testing {
namespace {

TEST(HostRegistryTest, InstalledHostWinsAndNullGoesBackToTheDefault) {
  HostRegistry registry;
  auto fallback = std::make_shared<MockHost>();
  auto installed = std::make_shared<MockHost>();
  registry.setFactory([&] { return fallback; });
  EXPECT_EQ(registry.current(), fallback);
  registry.install(installed);
  EXPECT_EQ(registry.current(), installed);
  registry.install(nullptr);
  EXPECT_EQ(registry.current(), fallback);
}

TEST(HostRegistryTest, WithoutAFactoryThereIsNoHostUntilOneIsRegistered) {
  HostRegistry registry;
  EXPECT_EQ(registry.current(), nullptr);
  auto host = std::make_shared<MockHost>();
  registry.setFactory([&] { return host; });
  EXPECT_EQ(registry.current(), host);
}

TEST(HostRegistryTest, FactoryRunsOnceEvenWhenItGivesNoHost) {
  HostRegistry registry;
  int calls = 0;
  registry.setFactory([&] {
    ++calls;
    return std::shared_ptr<ExtensionHost>();
  });
  // A null result counts as resolved too, so the second call returns the remembered null and the
  // count stays at 1 instead of reaching 2.
  EXPECT_EQ(registry.current(), nullptr);
  EXPECT_EQ(registry.current(), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(HostRegistryTest, ConcurrentFirstUsesShareOneDefaultHost) {
  HostRegistry registry;
  std::atomic<int> calls{0};
  registry.setFactory([&] {
    ++calls;
    // Keeps the first creation running while other threads arrive, so that they tend to wait on
    // the creation mutex and find the default resolved once they get it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::static_pointer_cast<ExtensionHost>(std::make_shared<MockHost>());
  });
  // Sized up front and never resized: each thread writes only its own slot, and the slots are read
  // after the joins, so no lock is needed.
  std::vector<std::shared_ptr<ExtensionHost>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&registry, &slot] { slot = registry.current(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& host : seen) EXPECT_EQ(host, seen.front());
  EXPECT_NE(seen.front(), nullptr);
}

TEST(HostRegistryTest, NewFactoryReplacesTheOldDefault) {
  HostRegistry registry;
  auto first = std::make_shared<MockHost>();
  auto second = std::make_shared<MockHost>();
  registry.setFactory([&] { return first; });
  EXPECT_EQ(registry.current(), first);
  registry.setFactory([&] { return second; });
  EXPECT_EQ(registry.current(), second);
}

}  // namespace
}  // namespace platform::cmio::testing
