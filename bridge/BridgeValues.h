// Thin helpers over Node-API values, for the JavaScript thread of the
// calling environment. Statuses of the calls they make are not examined
// unless a result says otherwise; only OneObjectArgument throws.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>

namespace bridge {

napi_value Undefined(napi_env env);
napi_value Bool(napi_env env, bool flag);
napi_value String(napi_env env, const char* text);
napi_status Set(napi_env env, napi_value object, const char* name, napi_value value);
void SetNumber(napi_env env, napi_value object, const char* name, double number);

// A property counts as present when the has-property query succeeded and
// answered yes; one holding undefined is present and then fails conversion.
// Each getter answers true only when the property is present, was read and
// converted.
bool GetNamed(napi_env env, napi_value object, const char* name, napi_value* value);
bool GetUint32(napi_env env, napi_value object, const char* name, uint32_t* out);
bool GetDouble(napi_env env, napi_value object, const char* name, double* out);
// `out` holds the UTF-8 bytes of a string property and is left unchanged
// when the answer is false.
bool GetString(napi_env env, napi_value object, const char* name, std::string* out);

// True when the call received exactly one argument and it is an object;
// otherwise throws the TypeError "Expected one configuration object.".
bool OneObjectArgument(napi_env env, napi_callback_info info, napi_value* value);

}  // namespace bridge
