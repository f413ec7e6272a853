// The system-extension requests' way to camerad: the process's one
// connection, whose reader thread hands camerad's answers to the table of
// requests in flight.
#include "protocol/SocketPath.h"
#include "sysext/ClientRequests.h"
#include "transport/Connection.h"

namespace platform::sysext {

namespace {

using protocol::MessageKind;
using transport::Connection;

class ConnectionChannel : public ManagerChannel {
 public:
  uint64_t connect(std::string* problem) override {
    const uint64_t generation = Connection::shared().ensureConnected();
    if (generation == 0) {
      *problem = "camerad is not running at " + protocol::configuredSocketPath();
    }
    return generation;
  }
  bool send(uint64_t generation, const protocol::Message& message) override {
    return Connection::shared().send(generation, message);
  }
};

}  // namespace

std::shared_ptr<ManagerChannel> defaultManagerChannel() {
  Connection& connection = Connection::shared();
  for (const MessageKind kind :
       {MessageKind::ExtensionNeedsApproval, MessageKind::ExtensionReplacementQuestion,
        MessageKind::ExtensionRequestFinished, MessageKind::ExtensionRequestFailed}) {
    // Runs on the reader thread: the table only queues work onto request queues.
    connection.setEventHandler(kind, [](protocol::Message&& message, uint64_t) {
      ClientRequests::shared().handle(message);
    });
  }
  connection.addDisconnectObserver(
      [](uint64_t generation) { ClientRequests::shared().connectionLost(generation); });
  return std::make_shared<ConnectionChannel>();
}

}  // namespace platform::sysext
