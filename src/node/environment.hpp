// What the module keeps per JavaScript environment (the main thread and each
// worker that loads it): the constructors of its classes, for instances made
// from native code, and the property keys of the fields it reads. Held as
// the environment's instance data, released with it.
#pragma once

#include <node_api.h>

#include <utility>
#include <vector>

namespace kavra_node {

struct ClassId;

struct Environment {
  std::vector<std::pair<const ClassId*, napi_ref>> constructors;
  // An Array of the property keys of every Field (convert.hpp).
  napi_ref field_keys = nullptr;
};

// This environment's data; null before the module has set it.
Environment* environment(napi_env env) noexcept;

// Hands data to env (napi_set_instance_data), which deletes it and its
// references when it goes; on failure data is deleted at once.
napi_status keep_environment(napi_env env, Environment* data) noexcept;

}  // namespace kavra_node
