// ReferenceOwner: sole owner of one Node-API reference (napi_ref) of one environment.
// The reference is deleted when the owner is dropped, unless take() has consumed it.
//
// Thread-safety: a reference belongs to its environment; use the owner only on that
// environment's JavaScript thread.
#pragma once

#include <node_api.h>

namespace vesk::binding {

class ReferenceOwner {
 public:
  ReferenceOwner() = default;
  // Takes over `ref`, a reference created in `env`.
  ReferenceOwner(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  ReferenceOwner(ReferenceOwner&& other) noexcept;
  ReferenceOwner& operator=(ReferenceOwner&& other) noexcept;
  ReferenceOwner(const ReferenceOwner&) = delete;
  ReferenceOwner& operator=(const ReferenceOwner&) = delete;
  ~ReferenceOwner();

  bool has_value() const { return ref_ != nullptr; }

  // Reads the referenced value and deletes the reference, leaving the owner empty.
  // Returns nullptr when the owner is empty or the value cannot be read.
  napi_value take();

 private:
  void reset();

  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
};

}  // namespace vesk::binding
