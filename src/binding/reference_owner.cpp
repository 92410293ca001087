/*
 * Moves, consumes and deletes a single reference; both take() and the destructor end in reset(),
 * whose cleared fields keep a reference from being deleted twice.
 */
#include "binding/reference_owner.h"

#include <utility>

namespace vesk::binding {

ReferenceOwner::ReferenceOwner(ReferenceOwner&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)), ref_(std::exchange(other.ref_, nullptr)) {}

ReferenceOwner& ReferenceOwner::operator=(ReferenceOwner&& other) noexcept {
  // Without this test a self-move would delete the reference it is about to keep.
  if (this != &other) {
    reset();
    env_ = std::exchange(other.env_, nullptr);
    ref_ = std::exchange(other.ref_, nullptr);
  }
  return *this;
}

ReferenceOwner::~ReferenceOwner() { reset(); }

napi_value ReferenceOwner::take() {
  if (ref_ == nullptr) return nullptr;
  napi_value value = nullptr;
  // The value must be read before reset() deletes the reference.
  if (napi_get_reference_value(env_, ref_, &value) != napi_ok) value = nullptr;
  reset();
  return value;
}

void ReferenceOwner::reset() {
  if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  ref_ = nullptr;
  env_ = nullptr;
}

}  // namespace vesk::binding
