#include "transport/ReadingTurn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace platform::transport {
namespace {

using namespace std::chrono_literals;

// A socket pair: the turn watches `reader`, the test writes to `writer`.
class ReadingTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    reader_.reset(ends[0]);
    writer_.reset(ends[1]);
    turn_ = std::make_unique<ReadingTurn>(reader_.get());
    ASSERT_TRUE(turn_->valid());
  }
  void TearDown() override {
    // Whatever a test left parked ends here.
    turn_->end();
    for (auto& standby : standbys_) {
      if (standby.valid()) standby.wait();
    }
  }

  // Parks a thread as the standby; its future says whether it took the turn.
  std::shared_future<bool> startStandby() {
    auto standby = std::async(std::launch::async, [this] { return turn_->park(); }).share();
    standbys_.push_back(standby);
    return standby;
  }
  void sendMessage() { ASSERT_EQ(::write(writer_.get(), "m", 1), 1); }
  // What the thread that took the turn would do first.
  void readMessage() {
    char byte;
    ASSERT_EQ(::recv(reader_.get(), &byte, 1, MSG_DONTWAIT), 1);
  }

  UniqueFd reader_;
  UniqueFd writer_;
  std::unique_ptr<ReadingTurn> turn_;
  std::vector<std::shared_future<bool>> standbys_;
};

bool stillWaiting(const std::shared_future<bool>& standby, std::chrono::milliseconds wait = 50ms) {
  return standby.wait_for(wait) == std::future_status::timeout;
}

TEST_F(ReadingTurnTest, AHandOffWithoutAMessageIsTakenBackAndWakesNobody) {
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  auto standby = startStandby();
  EXPECT_EQ(turn_->takeBack(), ReadingTurn::Next::Read);

  // Later hand-offs find the standby parked and never disturb it.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::Parked);
    ASSERT_EQ(turn_->takeBack(), ReadingTurn::Next::Read);
  }
  // Messages the reader reads itself do not wake the standby either.
  sendMessage();
  EXPECT_TRUE(stillWaiting(standby));
  EXPECT_EQ(turn_->turnsTakenByStandby(), 0u);

  turn_->end();
  EXPECT_FALSE(standby.get());
}

TEST_F(ReadingTurnTest, AMessageDuringAHandOffIsTheStandbysToRead) {
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  auto standby = startStandby();
  EXPECT_TRUE(stillWaiting(standby));

  sendMessage();
  ASSERT_EQ(standby.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(standby.get());
  EXPECT_EQ(turn_->turnsTakenByStandby(), 1u);

  // The thread that handed off finds the turn taken and becomes the standby.
  EXPECT_EQ(turn_->takeBack(), ReadingTurn::Next::Park);
  auto next = startStandby();
  EXPECT_TRUE(stillWaiting(next));
  // The new reader reads its message and hands off in turn: the old one
  // reads the next message.
  readMessage();
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::Parked);
  EXPECT_TRUE(stillWaiting(next));
  sendMessage();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

TEST_F(ReadingTurnTest, AMessageAlreadyWaitingWakesTheStandbyAtOnce) {
  sendMessage();
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  auto standby = startStandby();
  ASSERT_EQ(standby.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(standby.get());
}

TEST_F(ReadingTurnTest, OnlyOneThreadParksAtATime) {
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  auto standby = startStandby();
  sendMessage();
  ASSERT_TRUE(standby.get());
  readMessage();
  // Both other threads are done with their work while one of them reads:
  // the first parks, the second has nothing to do and ends.
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  auto second = startStandby();
  EXPECT_EQ(turn_->takeBack(), ReadingTurn::Next::Read);  // the second hand-off's turn
  EXPECT_EQ(turn_->takeBack(), ReadingTurn::Next::End);
  EXPECT_TRUE(stillWaiting(second));
}

TEST_F(ReadingTurnTest, AHangUpWhileTheReaderReadsIsNotTakenForAMessage) {
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  auto standby = startStandby();
  ASSERT_EQ(turn_->takeBack(), ReadingTurn::Next::Read);
  writer_.reset();  // the reader will see the end itself
  EXPECT_TRUE(stillWaiting(standby));
  EXPECT_EQ(turn_->turnsTakenByStandby(), 0u);
}

TEST_F(ReadingTurnTest, OnceEndedNoTurnIsGivenOrTaken) {
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  auto standby = startStandby();
  ASSERT_EQ(turn_->takeBack(), ReadingTurn::Next::Read);
  turn_->end();
  EXPECT_FALSE(standby.get());
  EXPECT_EQ(turn_->handOff(), ReadingTurn::HandOff::Failed);
  EXPECT_FALSE(turn_->park());
}

TEST_F(ReadingTurnTest, AStandbyThatCouldNotStartLeavesTheTurnWithTheReader) {
  ASSERT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  EXPECT_TRUE(turn_->threadNotStarted());
  // Nothing is parked, so the next hand-off asks for a thread again.
  EXPECT_EQ(turn_->handOff(), ReadingTurn::HandOff::StartThread);
  // A thread whose work ended takes the turn before the start fails: it reads.
  EXPECT_EQ(turn_->takeBack(), ReadingTurn::Next::Read);
  EXPECT_FALSE(turn_->threadNotStarted());
}

}  // namespace
}  // namespace platform::transport
