// The status query: getStatus samples the platform and the module state on
// a Node-API worker thread and settles its promise on the JavaScript thread.
#pragma once

#include <node_api.h>

namespace bridge {

// A promise of the status object, or a null result after throwing an Error
// when the work cannot be created or queued.
napi_value GetStatus(napi_env env, napi_callback_info info);

}  // namespace bridge
