// Extension activation: the install and uninstall JavaScript functions,
// the request delegate that receives the framework's answers on the main
// dispatch queue, and the activation state those answers store.
#pragma once

#include <TovelinThreadSafety.h>
#include <node_api.h>

#include "TovelinCameraBridge.h"

namespace bridge {

// Each returns { ok, error? } at once and never throws: a refused request
// gives ok false with the text, which is also stored as the state "error";
// otherwise the request is submitted later on the main dispatch queue.
napi_value Install(napi_env env, napi_callback_info info);
// Also closes the sink before deactivating.
napi_value Uninstall(napi_env env, napi_callback_info info) TOVELIN_EXCLUDES(gWriterMutex);

}  // namespace bridge
