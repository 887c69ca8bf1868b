/*
 * Ties one Environment to a napi_env as its instance data: keep_environment registers it with
 * delete_environment as finalizer, and environment reads it back.
 */
#include "src/node/environment.hpp"

namespace kavra_node {

namespace {

void delete_environment(napi_env env, void* data, void* /*hint*/) {
  auto* environment = static_cast<Environment*>(data);
  // References are deleted while the struct that lists them still exists.
  for (const auto& [id, ref] : environment->constructors) napi_delete_reference(env, ref);
  if (environment->field_keys != nullptr) napi_delete_reference(env, environment->field_keys);
  delete environment;
}

}  // namespace

Environment* environment(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<Environment*>(data);
}

napi_status keep_environment(napi_env env, Environment* data) noexcept {
  const napi_status status = napi_set_instance_data(env, data, &delete_environment, nullptr);
  // No finalizer was registered, so it is run by hand; callers must not use data after a failure.
  if (status != napi_ok) delete_environment(env, data, nullptr);
  return status;
}

}  // namespace kavra_node
