// PlatformTesting.node: exposes the platform's fault table and pixel-buffer
// shaping to node test suites. Test-only; runs on the JavaScript thread.
//
//   injectFault(name, status, count = 1, kind = "status" | "no-object")
//   clearFaults()
//   callCount(name) -> number
//   padNextPixelBufferRows(bytes, count = 1)
#include <PlatformTesting/PlatformTesting.h>
#include <node_api.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

// Leaves a TypeError pending and returns null, so a callback can end with `return Throw(...)`;
// JavaScript sees the exception once the callback has returned.
napi_value Throw(napi_env env, const char* message) {
  napi_throw_type_error(env, nullptr, message);
  return nullptr;
}

// The first call has no buffer and only measures the UTF-8 length; the second fills the text. A
// value that is not a string already fails the first call, and `out` changes only on success.
bool ReadString(napi_env env, napi_value value, std::string* out) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  std::string text(length, '\0');
  // Node-API counts the terminating null in the buffer size, so passing just `length` would cut
  // off the last byte.
  if (napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) != napi_ok) {
    return false;
  }
  *out = std::move(text);
  return true;
}

// Tells an optional argument that was left out from one of the wrong type. Null is not undefined,
// so it goes on to the type check and is rejected there.
bool IsUndefined(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_undefined;
}

// Reads up to `capacity` arguments; missing ones read as undefined.
size_t Arguments(napi_env env, napi_callback_info info, napi_value* values, size_t capacity) {
  // Goes in as the capacity and comes back as the number of arguments the caller really passed,
  // which can be larger than `capacity`.
  size_t count = capacity;
  napi_get_cb_info(env, info, &count, values, nullptr, nullptr);
  return count;
}

napi_value InjectFault(napi_env env, napi_callback_info info) {
  napi_value args[4];
  Arguments(env, info, args, 4);
  std::string name;
  int32_t status = 0;
  int32_t count = 1;
  std::string kind = "status";
  if (!ReadString(env, args[0], &name)) return Throw(env, "injectFault: name must be a string");
  // Takes numbers only, with no coercion from strings. A fraction is cut toward zero, so 2.9
  // becomes 2.
  if (napi_get_value_int32(env, args[1], &status) != napi_ok) {
    return Throw(env, "injectFault: status must be a number");
  }
  // An omitted or undefined count keeps the default of 1.
  if (!IsUndefined(env, args[2]) && napi_get_value_int32(env, args[2], &count) != napi_ok) {
    return Throw(env, "injectFault: count must be a number");
  }
  if (!IsUndefined(env, args[3]) && !ReadString(env, args[3], &kind)) {
    return Throw(env, "injectFault: kind must be a string");
  }
  // Every argument is checked before injectFault is called, so a call that throws has injected
  // nothing.
  platform_testing::FaultKind faultKind;
  if (kind == "status") {
    faultKind = platform_testing::FaultKind::Status;
  } else if (kind == "no-object") {
    faultKind = platform_testing::FaultKind::NoObject;
  } else {
    return Throw(env, "injectFault: kind must be \"status\" or \"no-object\"");
  }
  platform_testing::injectFault(name, status, count, faultKind);
  // A null napi_value reaches JavaScript as undefined.
  return nullptr;
}

napi_value ClearFaults(napi_env /*env*/, napi_callback_info /*info*/) {
  platform_testing::clearFaults();
  return nullptr;
}

napi_value CallCount(napi_env env, napi_callback_info info) {
  napi_value args[1];
  Arguments(env, info, args, 1);
  std::string name;
  if (!ReadString(env, args[0], &name)) return Throw(env, "callCount: name must be a string");
  napi_value result = nullptr;
  // A JavaScript number is a double, so counts stay exact up to 2^53.
  napi_create_double(env, static_cast<double>(platform_testing::callCount(name)), &result);
  return result;
}

napi_value SurfacesInUse(napi_env env, napi_callback_info /*info*/) {
  napi_value result = nullptr;
  napi_create_double(env, static_cast<double>(platform_testing::surfacesInUse()), &result);
  return result;
}

napi_value PadNextPixelBufferRows(napi_env env, napi_callback_info info) {
  napi_value args[2];
  Arguments(env, info, args, 2);
  uint32_t bytes = 0;
  int32_t count = 1;
  // Unlike count, bytes has no default: when it is missing it reads as undefined and throws here.
  if (napi_get_value_uint32(env, args[0], &bytes) != napi_ok) {
    return Throw(env, "padNextPixelBufferRows: bytes must be a number");
  }
  if (!IsUndefined(env, args[1]) && napi_get_value_int32(env, args[1], &count) != napi_ok) {
    return Throw(env, "padNextPixelBufferRows: count must be a number");
  }
  platform_testing::padNextPixelBufferRows(bytes, count);
  return nullptr;
}

// The functions are enumerable but neither writable nor configurable, so a suite can list them but
// cannot reassign or delete them on the exports object.
napi_value Init(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"injectFault", nullptr, InjectFault, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"clearFaults", nullptr, ClearFaults, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"callCount", nullptr, CallCount, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"surfacesInUse", nullptr, SurfacesInUse, nullptr, nullptr, nullptr, napi_enumerable,
       nullptr},
      {"padNextPixelBufferRows", nullptr, PadNextPixelBufferRows, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
  };
  napi_define_properties(env, exports, sizeof(properties) / sizeof(properties[0]), properties);
  return exports;
}

}  // namespace

extern "C" {
// Node looks this symbol up by name when it loads the addon, so it needs C linkage and must keep
// its exact spelling.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Init(env, exports);
}
// Node reads this to learn which Node-API version the addon expects.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 9; }
}
