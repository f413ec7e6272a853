/*
 * Writes messages to one peer's socket without blocking the caller, and reads the name of the
 * peer's program from /proc. A message goes straight to the socket while nothing is queued; once
 * one would block, it and those after it wait in the outbox, which flush() sends oldest first. A
 * closed or failed socket, or a full outbox, sets broken_, and from then on send() refuses
 * messages and flush() writes nothing.
 */
#include "Peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace camerad {
namespace {

platform::protocol::Uuid randomUuid() {
  static std::random_device device;
  static std::mt19937_64 generator(device());
  platform::protocol::Uuid uuid;
  uint64_t high = generator(), low = generator();
  for (int i = 0; i < 8; ++i) {
    uuid[i] = static_cast<uint8_t>(high >> (8 * i));
    uuid[8 + i] = static_cast<uint8_t>(low >> (8 * i));
  }
  uuid[6] = (uuid[6] & 0x0F) | 0x40;  // version 4
  uuid[8] = (uuid[8] & 0x3F) | 0x80;  // variant 1
  return uuid;
}

}  // namespace

using platform::protocol::SendStatus;

std::string executableName(pid_t pid) {
  if (pid <= 0) return "";
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return "";
  std::string name = target.filename().string();
  // A program replaced on disk while it runs reads as "name (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.size() > kDeleted.size() && name.ends_with(kDeleted))
    name.resize(name.size() - kDeleted.size());
  return name;
}

Peer::Peer(PeerId id, platform::UniqueFd socket, pid_t pid, uid_t uid, bool trusted)
    : id_(id),
      socket_(std::move(socket)),
      pid_(pid),
      uid_(uid),
      trusted_(trusted),
      program_(executableName(pid)),
      clientId_(randomUuid()) {
  int flags = ::fcntl(socket_.get(), F_GETFL);
  ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
}

bool Peer::send(platform::protocol::Message message) {
  if (broken_) return false;
  // Written directly while others wait, this message would overtake them, so it joins the back of
  // the queue instead.
  if (outbox_.empty()) {
    switch (platform::protocol::sendMessage(socket_.get(), message, true)) {
      case SendStatus::Sent:
        return true;
      case SendStatus::WouldBlock:
        break;
      case SendStatus::Closed:
      case SendStatus::Failed:
        broken_ = true;
        return false;
    }
  }
  // Checked before the message is added: with 256 queued the next is refused, while a payload that
  // brings the total to exactly 262144 bytes still fits.
  if (outbox_.size() >= kMaxQueuedMessages ||
      outboxBytes_ + message.payload.size() > kMaxQueuedBytes) {
    broken_ = unresponsive_ = true;
    dropOutbox();  // its descriptors and memory go now, not when the daemon gets to it
    return false;
  }
  outboxBytes_ += message.payload.size();
  outbox_.push_back(std::move(message));
  return true;
}

void Peer::flush() {
  while (!outbox_.empty() && !broken_) {
    switch (platform::protocol::sendMessage(socket_.get(), outbox_.front(), true)) {
      case SendStatus::Sent:
        // The size must come off before pop_front destroys the message it is read from.
        outboxBytes_ -= outbox_.front().payload.size();
        outbox_.pop_front();
        break;
      case SendStatus::WouldBlock:
        return;
      case SendStatus::Closed:
      case SendStatus::Failed:
        broken_ = true;
        return;
    }
  }
}

void Peer::dropOutbox() {
  // Swapping with a temporary deque destroys the messages and also gives back the deque's own
  // storage, which clear() may keep.
  std::deque<platform::protocol::Message>().swap(outbox_);
  outboxBytes_ = 0;
}

}  // namespace camerad
