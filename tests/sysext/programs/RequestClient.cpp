// A small application for the manager's tests: submits one activation or
// deactivation request and prints each callback of its delegate as a line.
//
//   sysext-request-client activate|deactivate IDENTIFIER
//
// The replacement question is answered as a host application would: Replace
// when the installed bundle version is lower (numeric comparison), else Cancel.
#include <SystemExtensions/SystemExtensions.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Callbacks run on the dispatch queue handed to the request while main blocks in waitForEnd();
// done_, guarded by mutex_, is the only state the two share.
class PrintingDelegate : public OSSystemExtensionRequestDelegate {
 public:
  OSSystemExtensionReplacementAction requestActionForReplacingExtension(
      const std::shared_ptr<OSSystemExtensionRequest>&,
      const std::shared_ptr<OSSystemExtensionProperties>& existing,
      const std::shared_ptr<OSSystemExtensionProperties>& replacement) override {
    // NSNumericSearch compares runs of digits as numbers, so 1.9 is lower than 1.10, where a plain
    // character comparison would say the opposite. An equal or higher installed version gives
    // false, and so Cancel.
    const bool replace = existing->bundleVersion()->compare(*replacement->bundleVersion(),
                                                            NSNumericSearch) == NSOrderedAscending;
    print("replace " + existing->bundleVersion()->str() + " with " +
          replacement->bundleVersion()->str() + ": " + (replace ? "yes" : "no"));
    return replace ? OSSystemExtensionReplacementActionReplace
                   : OSSystemExtensionReplacementActionCancel;
  }
  // Not a final answer: end() isn't called, so main goes on waiting for the finish or failure,
  // within the same 30 seconds.
  void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>&) override {
    print("needs approval");
  }
  void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>&,
                                  OSSystemExtensionRequestResult result) override {
    print("finished " + std::to_string(result));
    // Last, after the line is out: once done_ is set, main may return and end the process.
    end();
  }
  void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>&,
                               const std::shared_ptr<NSError>& error) override {
    print("failed " + std::to_string(error->code()) + " " + error->localizedDescription()->str());
    end();
  }

  // False when neither outcome came within 30 seconds. The predicate covers an answer that arrives
  // before the wait begins, as well as spurious wake-ups.
  bool waitForEnd() {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; });
  }

 private:
  static void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Into a pipe or file stdout is fully buffered; flushing lets a reader see each line while the
    // request is still running.
    std::fflush(stdout);
  }
  void end() {
    std::lock_guard lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::strcmp(argv[1], "activate") != 0 && std::strcmp(argv[1], "deactivate") != 0)) {
    std::fprintf(stderr, "usage: %s activate|deactivate IDENTIFIER\n", argv[0]);
    return 2;
  }
  dispatch_queue_t queue = dispatch_queue_create("sysext.request-client", DISPATCH_QUEUE_SERIAL);
  auto request = std::strcmp(argv[1], "activate") == 0
                     ? OSSystemExtensionRequest::activationRequestForExtension(argv[2], queue)
                     : OSSystemExtensionRequest::deactivationRequestForExtension(argv[2], queue);
  auto delegate = std::make_shared<PrintingDelegate>();
  request->setDelegate(delegate);
  OSSystemExtensionManager::sharedManager()->submitRequest(request);
  request.reset();  // the platform keeps it until it is finished
  if (!delegate->waitForEnd()) {
    std::printf("no answer\n");
    return 3;
  }
  // Finished and failed requests both exit with 0; only the printed line tells them apart. 2 means
  // wrong usage, 3 no answer.
  return 0;
}
