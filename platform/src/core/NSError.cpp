/*
 * Keeps a domain, a code and a map of strings, and builds two texts from them on request. Both
 * look for the same description key in the map, and each has its own fallback when it is absent.
 */
#include <Foundation/Foundation.h>

const char* const NSLocalizedDescriptionKey = "NSLocalizedDescription";

NSError::NSError(std::string domain, NSInteger code, std::map<std::string, std::string> userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::shared_ptr<NSError> NSError::errorWithDomain(std::string domain, NSInteger code,
                                                  std::map<std::string, std::string> userInfo) {
  return std::make_shared<NSError>(std::move(domain), code, std::move(userInfo));
}

// Without a description, domain "D" and code 5 give "The operation couldn't be completed. (D error
// 5.)".
std::shared_ptr<NSString> NSError::localizedDescription() const {
  auto found = userInfo_.find(NSLocalizedDescriptionKey);
  if (found != userInfo_.end()) return NSString::stringWithString(found->second);
  return NSString::stringWithString("The operation couldn't be completed. (" + domain_ + " error " +
                                    std::to_string(code_) + ".)");
}

// Domain "D" and code 5 give Error Domain=D Code=5 "(null)" without a description. Other keys in
// the map are not shown.
std::shared_ptr<NSString> NSError::description() const {
  std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " ";
  auto found = userInfo_.find(NSLocalizedDescriptionKey);
  if (found == userInfo_.end()) {
    text += "\"(null)\"";
  } else {
    text += "\"" + found->second + "\" UserInfo={" + NSLocalizedDescriptionKey + "=" +
            found->second + "}";
  }
  return NSString::stringWithString(text);
}
