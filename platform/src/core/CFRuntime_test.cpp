/*
 * Checks the CoreFoundation calls by their visible effects, from reference counts and type ids up
 * to strings, numbers, dictionaries and arrays. ScopedRef holds the one reference that a create
 * call hands out, while tests that watch a count change or an object die call CFRelease
 * themselves. Retain counts serve as evidence of ownership: a container must raise the count of
 * what it holds and lower it again when it goes. Misuse is checked in death tests, which expect an
 * abort with a given message.
 */
#include "core/CFRuntime.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Owns one reference for the length of a test.
class ScopedRef {
 public:
  // Takes over the caller's reference without retaining it, so pass the result of a create call
  // and not a borrowed pointer, which would be released once too often.
  explicit ScopedRef(CFTypeRef ref) : ref_(ref) {}
  ~ScopedRef() {
    // CFRelease aborts on null, so without this test a failed creation would end the whole run
    // instead of failing one expectation.
    if (ref_) CFRelease(ref_);
  }
  ScopedRef(const ScopedRef&) = delete;
  ScopedRef& operator=(const ScopedRef&) = delete;
  template <class T>
  T as() const {
    return static_cast<T>(ref_);
  }
  CFTypeRef get() const { return ref_; }

 private:
  CFTypeRef ref_;
};

CFStringRef makeString(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// An object that records its destruction, to see exactly when the last reference goes.
struct Probe : platform::CFObject {
  explicit Probe(bool* destroyed) : CFObject(typeID()), destroyed(destroyed) {}
  ~Probe() override { *destroyed = true; }
  static CFTypeID typeID() {
    static const CFTypeID type = platform::registerCFType("TestProbe");
    return type;
  }
  bool* destroyed;
};

TEST(CFRuntime, LastReleaseFreesTheObject) {
  bool destroyed = false;
  CFTypeRef probe = new Probe(&destroyed);
  EXPECT_EQ(CFGetRetainCount(probe), 1);
  EXPECT_EQ(CFRetain(probe), probe);
  EXPECT_EQ(CFGetRetainCount(probe), 2);
  CFRelease(probe);
  EXPECT_FALSE(destroyed);
  CFRelease(probe);
  EXPECT_TRUE(destroyed);
}

TEST(CFRuntime, TypesAreRegisteredOncePerName) {
  // Either argument may be the first to register the name, since their order of evaluation is
  // unspecified; the ids match only if a repeated name gets its first id back.
  EXPECT_EQ(platform::registerCFType("TestProbe"), Probe::typeID());
  EXPECT_NE(CFStringGetTypeID(), CFNumberGetTypeID());
  EXPECT_STREQ(platform::cfTypeName(CFDictionaryGetTypeID()), "CFDictionary");
  ScopedRef text(makeString("x"));
  EXPECT_EQ(CFGetTypeID(text.get()), CFStringGetTypeID());
}

TEST(CFRuntimeDeathTest, RetainOrReleaseOfNullAborts) {
  // This style starts the test binary afresh for the fatal statement, rather than carrying on in a
  // fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease called with NULL");
  EXPECT_DEATH(CFRetain(nullptr), "CFRetain called with NULL");
}

TEST(CFRuntimeDeathTest, OverReleaseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        bool destroyed = false;
        // A pool-style object that is not deleted, so the extra release reaches it.
        struct Recycled : Probe {
          using Probe::Probe;
          // The empty hook keeps the memory valid at count zero. With the usual deletion, the
          // second CFRelease would read a freed object and the message could not be relied on.
          void lastReferenceReleased() const override {}
        };
        Recycled* object = new Recycled(&destroyed);
        CFRelease(object);
        CFRelease(object);
      },
      "over-release");
}

TEST(CFBoolean, ConstantsSurviveAnyNumberOfReleases) {
  // The test owns no reference to the constant, so both releases are surplus.
  CFRelease(kCFBooleanTrue);
  CFRelease(kCFBooleanTrue);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
}

TEST(CFString, CreationRejectsNullAndMalformedUtf8) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The empty string is a valid text, distinct from the null that marks failure. In the last case
  // one bad byte rejects the whole string instead of cutting it down to the good part.
  const Case cases[] = {
      {"", true},
      {"Tovelin Camera", true},
      {"caf\xC3\xA9", true},        // é
      {"\xF0\x9F\x8E\xA5", true},   // U+1F3A5
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation byte
      {"ok\xFF", false},
  };
  for (const Case& c : cases) {
    CFStringRef string = makeString(c.text);
    EXPECT_EQ(string != nullptr, c.valid) << c.text;
    if (string) {
      EXPECT_STREQ(CFStringGetCStringPtr(string, kCFStringEncodingUTF8), c.text);
      CFRelease(string);
    }
  }
  EXPECT_EQ(makeString(nullptr), nullptr);
}

TEST(CFString, CompareExactlyAndIgnoringAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    CFStringCompareFlags flags;
    CFComparisonResult expected;
  };
  // In the third case the common part is equal, so the longer string is greater. With folding,
  // "a[" and "A{" match in the first byte, then 91 is less than 123: the gap of 32 is that of a
  // letter pair, but brackets do not fold.
  const Case cases[] = {
      {"abc", "abc", 0, kCFCompareEqualTo},
      {"abc", "abd", 0, kCFCompareLessThan},
      {"abc", "ab", 0, kCFCompareGreaterThan},
      {"ABC", "abc", 0, kCFCompareLessThan},
      {"ABC", "abc", kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"0872cb17-b947", "0872CB17-B947", kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"a[", "A{", kCFCompareCaseInsensitive, kCFCompareLessThan},
      // Only ASCII folds: É and é stay different.
      {"\xC3\x89", "\xC3\xA9", kCFCompareCaseInsensitive, kCFCompareLessThan},
      {"", "a", kCFCompareCaseInsensitive, kCFCompareLessThan},
  };
  for (const Case& c : cases) {
    ScopedRef a(makeString(c.a));
    ScopedRef b(makeString(c.b));
    EXPECT_EQ(CFStringCompare(a.as<CFStringRef>(), b.as<CFStringRef>(), c.flags), c.expected)
        << c.a << " vs " << c.b << " flags " << c.flags;
  }
}

TEST(CFString, GetCStringNeedsRoomForTheTerminator) {
  ScopedRef string(makeString("Sink"));
  char buffer[8];
  EXPECT_TRUE(CFStringGetCString(string.as<CFStringRef>(), buffer, 5, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "Sink");
  // The buffer holds text before the call, so the empty string found afterwards was written by the
  // failing call itself.
  buffer[0] = 'x';
  EXPECT_FALSE(CFStringGetCString(string.as<CFStringRef>(), buffer, 4, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(CFStringGetLength(string.as<CFStringRef>()), 4);
}

TEST(CFNumber, ConversionsReportLoss) {
  struct Case {
    const char* name;
    CFNumberType from;
    int64_t integer;  // the value, for integer `from` types
    double real;      // the value, for floating-point `from` types
    CFNumberType to;
    bool exact;
    double expected;
  };
  // A lossy conversion still stores a value. 29.97 becomes 29 and -1.5 becomes -1, both cut toward
  // zero, and 2^32 is held at INT32_MAX instead of wrapping to 0. 2^53+1 is 9007199254740993,
  // halfway between two neighbouring doubles, and goes to the even one, 9007199254740992.
  const Case cases[] = {
      {"int32 to int64", kCFNumberSInt32Type, -7, 0, kCFNumberSInt64Type, true, -7},
      {"int32 to double", kCFNumberIntType, 42, 0, kCFNumberDoubleType, true, 42},
      {"int64 fits int32", kCFNumberSInt64Type, INT32_MAX, 0, kCFNumberSInt32Type, true, INT32_MAX},
      {"int64 too big for int32", kCFNumberLongLongType, int64_t{1} << 32, 0, kCFNumberSInt32Type,
       false, INT32_MAX},
      {"whole double to int32", kCFNumberFloat64Type, 0, 30, kCFNumberSInt32Type, true, 30},
      {"fraction to int32", kCFNumberDoubleType, 0, 29.97, kCFNumberSInt32Type, false, 29},
      {"negative fraction to int64", kCFNumberDoubleType, 0, -1.5, kCFNumberSInt64Type, false, -1},
      {"2^53+1 to double", kCFNumberSInt64Type, (int64_t{1} << 53) + 1, 0, kCFNumberDoubleType,
       false, 9007199254740992.0},
  };
  for (const Case& c : cases) {
    int32_t i32 = static_cast<int32_t>(c.integer);
    int64_t i64 = c.integer;
    double f64 = c.real;
    // CFNumberCreate reads through an untyped pointer, so it must point at a variable of the width
    // and kind that c.from names.
    const void* source = c.from == kCFNumberSInt32Type || c.from == kCFNumberIntType
                             ? static_cast<const void*>(&i32)
                         : c.from == kCFNumberSInt64Type || c.from == kCFNumberLongLongType
                             ? static_cast<const void*>(&i64)
                             : static_cast<const void*>(&f64);
    ScopedRef number(CFNumberCreate(kCFAllocatorDefault, c.from, source));
    ASSERT_NE(number.get(), nullptr) << c.name;

    // Has no value until CFNumberGetValue stores one, so the check at the end relies on a store
    // even when the call reports loss.
    double got;
    bool exact;
    // The output variable has to have the size of c.to, since the call writes through a pointer
    // without a type.
    if (c.to == kCFNumberSInt32Type) {
      int32_t out;
      exact = CFNumberGetValue(number.as<CFNumberRef>(), c.to, &out);
      got = out;
    } else if (c.to == kCFNumberSInt64Type) {
      int64_t out;
      exact = CFNumberGetValue(number.as<CFNumberRef>(), c.to, &out);
      got = static_cast<double>(out);
    } else {
      exact = CFNumberGetValue(number.as<CFNumberRef>(), c.to, &got);
    }
    EXPECT_EQ(exact, c.exact) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(CFNumber, EqualValuesOfDifferentKindsAreEqual) {
  int32_t thirty = 30;
  double thirtyReal = 30.0;
  double half = 0.5;
  ScopedRef a(CFNumberCreate(nullptr, kCFNumberSInt32Type, &thirty));
  ScopedRef b(CFNumberCreate(nullptr, kCFNumberDoubleType, &thirtyReal));
  ScopedRef c(CFNumberCreate(nullptr, kCFNumberDoubleType, &half));
  EXPECT_TRUE(CFEqual(a.get(), b.get()));
  EXPECT_FALSE(CFEqual(a.get(), c.get()));
  // Equal objects must hash alike, or a lookup by hash could miss a key that CFEqual accepts.
  EXPECT_EQ(platform::cfObject(a.get())->hash(), platform::cfObject(b.get())->hash());
}

TEST(CFDictionary, RetainsKeysAndValuesWhileHeld) {
  ScopedRef key(makeString("Width"));
  int32_t width = 1280;
  ScopedRef value(CFNumberCreate(nullptr, kCFNumberSInt32Type, &width));
  const void* keys[] = {key.get()};
  const void* values[] = {value.get()};
  // Released by hand, because the counts have to be read both while the dictionary lives and after
  // it is gone: 1 becomes 2, then 1 again.
  CFDictionaryRef dictionary = CFDictionaryCreate(
      nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  EXPECT_EQ(CFGetRetainCount(key.get()), 2);
  EXPECT_EQ(CFGetRetainCount(value.get()), 2);
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
  CFRelease(dictionary);
  EXPECT_EQ(CFGetRetainCount(key.get()), 1);
  EXPECT_EQ(CFGetRetainCount(value.get()), 1);
}

TEST(CFDictionary, StringKeysMatchByContent) {
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  ScopedRef key(makeString("IOSurfaceProperties"));
  // A separate object with the same text: a lookup by pointer would miss it. The key below differs
  // in case alone and must not match.
  ScopedRef sameText(makeString("IOSurfaceProperties"));
  ScopedRef other(makeString("iosurfaceproperties"));
  CFDictionarySetValue(dictionary, key.get(), kCFBooleanTrue);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, sameText.get()), kCFBooleanTrue);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, other.get()), nullptr);
  CFRelease(dictionary);
}

TEST(CFDictionary, ReplacingAValueReleasesTheOldOneAndKeepsTheFirstKey) {
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  ScopedRef firstKey(makeString("k"));
  ScopedRef secondKey(makeString("k"));
  ScopedRef oldValue(makeString("old"));
  ScopedRef newValue(makeString("new"));
  CFDictionarySetValue(dictionary, firstKey.get(), oldValue.get());
  // secondKey equals the key already present, so only the value changes: oldValue drops from 2 to
  // 1, newValue rises from 1 to 2, firstKey stays at 2 and secondKey stays at 1.
  CFDictionarySetValue(dictionary, secondKey.get(), newValue.get());
  EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
  EXPECT_EQ(CFGetRetainCount(oldValue.get()), 1);
  EXPECT_EQ(CFGetRetainCount(newValue.get()), 2);
  EXPECT_EQ(CFGetRetainCount(firstKey.get()), 2);
  EXPECT_EQ(CFGetRetainCount(secondKey.get()), 1);
  EXPECT_EQ(CFDictionaryGetValue(dictionary, firstKey.get()), newValue.get());
  CFRelease(dictionary);
  EXPECT_EQ(CFGetRetainCount(newValue.get()), 1);
  EXPECT_EQ(CFGetRetainCount(firstKey.get()), 1);
}

TEST(CFDictionary, DictionariesWithEqualContentsAreEqual) {
  ScopedRef key(makeString("a"));
  ScopedRef otherKey(makeString("a"));
  const void* keys[] = {key.get()};
  const void* otherKeys[] = {otherKey.get()};
  const void* values[] = {kCFBooleanTrue};
  const void* otherValues[] = {kCFBooleanFalse};
  // key and otherKey are different objects with equal text, so a and b are equal only if keys are
  // compared by content, here even with null callbacks.
  ScopedRef a(CFDictionaryCreate(nullptr, keys, values, 1, nullptr, nullptr));
  ScopedRef b(CFDictionaryCreate(nullptr, otherKeys, values, 1, nullptr, nullptr));
  ScopedRef c(CFDictionaryCreate(nullptr, keys, otherValues, 1, nullptr, nullptr));
  EXPECT_TRUE(CFEqual(a.get(), b.get()));
  EXPECT_FALSE(CFEqual(a.get(), c.get()));
}

TEST(CFDictionaryDeathTest, SettingIntoAnImmutableDictionaryAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedRef dictionary(CFDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr));
  // Removing const only satisfies the compiler. The object was still created immutable, and the
  // call has to find that out at run time.
  auto* writable = const_cast<CFMutableDictionaryRef>(dictionary.as<CFDictionaryRef>());
  EXPECT_DEATH(CFDictionarySetValue(writable, kCFBooleanTrue, kCFBooleanTrue), "immutable");
}

}  // namespace

TEST(CFString, ConstantStringsAreSharedAndNeverFreed) {
  CFStringRef first = CFSTR("Tovelin Camera");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CFSTR("Tovelin Camera"), first);
  EXPECT_NE(CFSTR("another"), first);
  EXPECT_STREQ(CFStringGetCStringPtr(first, kCFStringEncodingUTF8), "Tovelin Camera");
  // A release without a retain (a client treating it as created) is harmless.
  CFRelease(first);
  CFRelease(first);
  EXPECT_STREQ(CFStringGetCStringPtr(CFSTR("Tovelin Camera"), kCFStringEncodingUTF8),
               "Tovelin Camera");
}

TEST(CFString, MaximumSizeSizesAGetCStringBuffer) {
  CFStringRef text =
      CFStringCreateWithCString(nullptr, "caf\xc3\xa9 \xe2\x82\xac", kCFStringEncodingUTF8);
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8);
  // The size leaves out the terminator, hence the extra byte. For this text of 9 bytes the length
  // is 9, the size 27 and the buffer 28.
  std::vector<char> buffer(static_cast<size_t>(size) + 1);
  EXPECT_TRUE(CFStringGetCString(text, buffer.data(), size + 1, kCFStringEncodingUTF8));
  CFRelease(text);

  struct Case {
    CFIndex length;
    CFStringEncoding encoding;
    CFIndex expected;
  };
  // Half the largest CFIndex is a valid length, but three times that does not fit, so the answer
  // is kCFNotFound instead of an overflowed product.
  const Case cases[] = {
      {0, kCFStringEncodingUTF8, 0},
      {5, kCFStringEncodingUTF8, 15},
      {-1, kCFStringEncodingUTF8, kCFNotFound},
      {std::numeric_limits<CFIndex>::max() / 2, kCFStringEncodingUTF8, kCFNotFound},
      {5, 0x0600, kCFNotFound},  // not an encoding the stand-in has
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(c.length, c.encoding), c.expected) << c.length;
  }
}

TEST(CFArray, HoldsItsValuesForItsLifetime) {
  CFStringRef a = CFStringCreateWithCString(nullptr, "a", kCFStringEncodingUTF8);
  CFStringRef b = CFStringCreateWithCString(nullptr, "b", kCFStringEncodingUTF8);
  const void* values[] = {a, b};
  CFArrayRef array = CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(CFGetTypeID(array), CFArrayGetTypeID());
  EXPECT_EQ(CFArrayGetCount(array), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), b);
  // One reference is the test's and one the array's. The second array adds another for a while,
  // and the count is back at 1 once both are gone.
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFArrayRef same = CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
  EXPECT_TRUE(CFEqual(array, same));
  CFRelease(same);
  CFRelease(array);
  EXPECT_EQ(CFGetRetainCount(a), 1);
  CFRelease(a);
  CFRelease(b);

  const void* withNull[] = {nullptr};
  EXPECT_EQ(CFArrayCreate(nullptr, withNull, 1, &kCFTypeArrayCallBacks), nullptr);
  // The count of -1 is what gets refused here: a null value list is accepted below with a count of
  // 0.
  EXPECT_EQ(CFArrayCreate(nullptr, nullptr, -1, &kCFTypeArrayCallBacks), nullptr);
  CFArrayRef empty = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  EXPECT_EQ(CFArrayGetCount(empty), 0);
  CFRelease(empty);
}

TEST(CFArrayDeathTest, IndexOutOfRangeAborts) {
  CFArrayRef empty = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  // An empty array has no valid index, so 0 is already past the end.
  EXPECT_DEATH(CFArrayGetValueAtIndex(empty, 0), "out of range");
  CFRelease(empty);
}
