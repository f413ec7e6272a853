/*
 * Converts between C++ values and JavaScript values for the module's functions. The makers start
 * from a null handle and return it if the Node-API call fails. The typed getters share GetNamed
 * for the presence test and report failure as false, leaving the choice of error to their caller.
 */
#include "BridgeValues.h"

#include <vector>

namespace bridge {

napi_value Undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value Bool(napi_env env, bool flag) {
  napi_value value = nullptr;
  napi_get_boolean(env, flag, &value);
  return value;
}

// NAPI_AUTO_LENGTH makes Node-API look for the terminator, so `text` must end in a zero byte.
napi_value String(napi_env env, const char* text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
  return value;
}

napi_status Set(napi_env env, napi_value object, const char* name, napi_value value) {
  return napi_set_named_property(env, object, name, value);
}

void SetNumber(napi_env env, napi_value object, const char* name, double number) {
  napi_value value = nullptr;
  napi_create_double(env, number, &value);
  napi_set_named_property(env, object, name, value);
}

bool GetNamed(napi_env env, napi_value object, const char* name, napi_value* value) {
  bool has = false;
  if (napi_has_named_property(env, object, name, &has) != napi_ok || !has) return false;
  return napi_get_named_property(env, object, name, value) == napi_ok;
}

bool GetUint32(napi_env env, napi_value object, const char* name, uint32_t* out) {
  napi_value value = nullptr;
  if (!GetNamed(env, object, name, &value)) return false;
  // Nothing is parsed: the number 30 converts, while the string "30" answers false.
  return napi_get_value_uint32(env, value, out) == napi_ok;
}

bool GetDouble(napi_env env, napi_value object, const char* name, double* out) {
  napi_value value = nullptr;
  if (!GetNamed(env, object, name, &value)) return false;
  return napi_get_value_double(env, value, out) == napi_ok;
}

bool GetString(napi_env env, napi_value object, const char* name, std::string* out) {
  napi_value value = nullptr;
  if (!GetNamed(env, object, name, &value)) return false;
  size_t length = 0;
  // With a null buffer the call only reports the length in bytes, without the terminator.
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  // One more byte is for the terminator: "bgra" has length 4, gets a buffer of 5 and copies 4.
  std::vector<char> buffer(length + 1, '\0');
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &copied) != napi_ok) {
    return false;
  }
  // Assigning by count keeps zero bytes inside the text.
  out->assign(buffer.data(), copied);
  return true;
}

bool OneObjectArgument(napi_env env, napi_callback_info info, napi_value* value) {
  size_t count = 1;
  napi_value argument = nullptr;
  napi_valuetype type = napi_undefined;
  // Node-API overwrites `count` with the number of arguments really passed, so two arguments give
  // 2 and are refused though only one slot exists. Null has a type of its own and is refused; an
  // array counts as an object and passes.
  if (napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr) != napi_ok || count != 1 ||
      napi_typeof(env, argument, &type) != napi_ok || type != napi_object) {
    napi_throw_type_error(env, nullptr, "Expected one configuration object.");
    return false;
  }
  *value = argument;
  return true;
}

}  // namespace bridge
