// NSString: construction, printf-style formatting with %@, and comparison.
#include <Foundation/Foundation.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Utf8.h"

namespace {

// Bytes outside A to Z stay as they are, so UTF-8 sequences are not damaged and accented letters
// keep their case.
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Appends one printf conversion, `directive` being "%...c" without any '*'.
template <class T>
void appendFormatted(std::string& out, const std::string& directive, T value) {
  char small[128];
  // snprintf returns the full length even when the output was cut. Up to 127 characters fit with
  // the terminating null; a longer result is printed again into a string of the exact size.
  int length = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof small) {
    out.append(small, length);
    return;
  }
  std::string large(length + 1, '\0');
  std::snprintf(large.data(), large.size(), directive.c_str(), value);
  out.append(large.data(), length);
}

// Formats like vsnprintf, but a %@ takes a `const NSString*` (null prints "(null)").
std::string format(const char* format, va_list arguments) {
  std::string out;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      // Plain text is copied in one run, up to the next '%' or the end of the format.
      const char* next = std::strchr(p, '%');
      size_t run = next ? size_t(next - p) : std::strlen(p);
      out.append(p, run);
      p += run;
      continue;
    }
    // One conversion: %[flags][width][.precision][length]conversion.
    std::string directive = "%";
    ++p;
    while (*p != '\0' && std::strchr("-+ #0'", *p)) directive += *p++;
    auto number = [&] {
      // A '*' is replaced by the digits of its int argument, so "%*d" with 6 becomes "%6d" and the
      // final snprintf needs just one value. The width is read before the precision, in the order
      // in which the caller passes them.
      if (*p == '*') {
        ++p;
        directive += std::to_string(va_arg(arguments, int));
      } else {
        while (isDigit(*p)) directive += *p++;
      }
    };
    number();
    if (*p == '.') {
      directive += *p++;
      number();
    }
    std::string length;
    while (*p != '\0' && std::strchr("hlLqjzt", *p)) length += *p++;
    char conversion = *p;
    // A format that ends inside a conversion keeps the text so far and drops the unfinished part.
    if (conversion == '\0') break;
    ++p;
    // "q" is an older spelling of "ll"; after this the switch has one less case to know.
    if (length == "q") length = "ll";
    directive += length;
    directive += conversion;

    // The type given to va_arg must match what the caller passed, as it decides how far the
    // argument list moves. A wrong type here would also spoil the arguments that follow.
    switch (conversion) {
      case '%':
        out += '%';
        break;
      case '@': {
        const NSString* string = va_arg(arguments, const NSString*);
        // The string is appended directly, so a width or precision before '@' has no effect.
        out += string ? string->str() : "(null)";
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        // Signed types serve the unsigned conversions too: they have the same size, and the
        // directive decides how the bits are printed.
        if (length == "ll" || length == "j") {
          appendFormatted(out, directive, va_arg(arguments, long long));
        } else if (length == "l" || length == "z" || length == "t") {
          appendFormatted(out, directive, va_arg(arguments, long));
        } else {
          appendFormatted(out, directive, va_arg(arguments, int));  // hh and h promote to int
        }
        break;
      case 'c':
        appendFormatted(out, directive, va_arg(arguments, int));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") {
          appendFormatted(out, directive, va_arg(arguments, long double));
        } else {
          appendFormatted(out, directive, va_arg(arguments, double));
        }
        break;
      case 's': {
        const char* text = va_arg(arguments, const char*);
        appendFormatted(out, directive, text ? text : "(null)");
        break;
      }
      case 'p':
        appendFormatted(out, directive, va_arg(arguments, void*));
        break;
      case 'n':
        // Consumed so later arguments stay in place, but never written through.
        (void)va_arg(arguments, void*);
        break;
      default:
        // An unknown conversion writes nothing and takes no argument.
        break;
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<NSString> NSString::string() { return std::make_shared<NSString>(std::string()); }

// Null for a null pointer or for invalid UTF-8. stringWithString makes no such check.
std::shared_ptr<NSString> NSString::stringWithUTF8String(const char* text) {
  if (text == nullptr || !platform::isValidUtf8(text)) return nullptr;
  return std::make_shared<NSString>(std::string(text));
}

std::shared_ptr<NSString> NSString::stringWithString(std::string_view text) {
  return std::make_shared<NSString>(std::string(text));
}

// The arguments must match the format in number and type; an object for %@ is passed as a plain
// pointer to NSString.
std::shared_ptr<NSString> NSString::stringWithFormat(const char* formatText, ...) {
  if (formatText == nullptr) return nullptr;
  va_list arguments;
  va_start(arguments, formatText);
  std::string text = format(formatText, arguments);
  va_end(arguments);
  return std::make_shared<NSString>(std::move(text));
}

bool NSString::hasPrefix(const NSString& prefix) const {
  // compare limits the count to the text's length, so a prefix longer than the text is simply
  // unequal. An empty prefix matches.
  return text_.compare(0, prefix.text_.size(), prefix.text_) == 0;
}

// With NSNumericSearch, "1.10" comes after "1.9": the parts before the digits are equal, and then
// the run "10" is longer than "9". Without it, the byte '1' is below '9' and the order is
// reversed. The options can be combined.
NSComparisonResult NSString::compare(const NSString& other, NSStringCompareOptions options) const {
  const bool fold = (options & NSCaseInsensitiveSearch) != 0;
  const bool numeric = (options & NSNumericSearch) != 0;
  const std::string& a = text_;
  const std::string& b = other.text_;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (numeric && isDigit(a[i]) && isDigit(b[j])) {
      // Digit runs compare by value: skip leading zeros, then the longer run
      // is larger, then the first differing digit decides.
      size_t runA = i, runB = j;
      while (runA < a.size() && a[runA] == '0') ++runA;
      while (runB < b.size() && b[runB] == '0') ++runB;
      // The runs now start after their zeros, so "007" and "7" are equal, and a run of nothing but
      // zeros is empty and equals any other such run.
      size_t endA = runA, endB = runB;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      if (endA - runA != endB - runB) {
        return endA - runA < endB - runB ? NSOrderedAscending : NSOrderedDescending;
      }
      int digits = a.compare(runA, endA - runA, b, runB, endB - runB);
      if (digits != 0) return digits < 0 ? NSOrderedAscending : NSOrderedDescending;
      // The indexes move separately, since equal numbers may take up different lengths in the two
      // strings.
      i = endA;
      j = endB;
      continue;
    }
    // Compared as unsigned, so that bytes above 127 sort after ASCII even where char is signed.
    unsigned char x = static_cast<unsigned char>(fold ? foldAscii(a[i]) : a[i]);
    unsigned char y = static_cast<unsigned char>(fold ? foldAscii(b[j]) : b[j]);
    if (x != y) return x < y ? NSOrderedAscending : NSOrderedDescending;
    ++i;
    ++j;
  }
  // One string has run out. The one with text left is the larger, so "1.2" comes before "1.2.0"
  // even in a numeric comparison.
  bool aDone = i == a.size(), bDone = j == b.size();
  if (aDone && bDone) return NSOrderedSame;
  return aDone ? NSOrderedAscending : NSOrderedDescending;
}

NSComparisonResult NSString::caseInsensitiveCompare(const NSString& other) const {
  return compare(other, NSCaseInsensitiveSearch);
}

// Exactly one slash joins the parts: "/a//" and "/b" give "/a/b". Only the ends that meet are
// trimmed; slashes inside either part remain.
std::shared_ptr<NSString> NSString::stringByAppendingPathComponent(
    const NSString& component) const {
  std::string_view tail = component.text_;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  std::string path = text_;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // An empty component, or one made of slashes, gives the path without its trailing slashes. A
  // lone "/" survives because the trimming stops at one character.
  if (tail.empty()) return std::make_shared<NSString>(path);
  // The root already ends in a slash, and an empty path gets none, so that "" and "b" give the
  // relative "b" and not "/b".
  if (!path.empty() && path.back() != '/') path += '/';
  path += tail;
  return std::make_shared<NSString>(std::move(path));
}
