/*
 * Converts Node-API status numbers to ErrorStatus and those to names. Both directions rely on the
 * enumeration, the table and Node-API sharing one numbering, and both check the range first.
 */
#include "binding/error_status.h"

#include <array>

namespace vesk::binding {
namespace {

// Indexed by the enumeration's number, so the order matters: entry 9 is "GenericFailure". A new
// member needs its name at the same position.
constexpr std::array<std::string_view, 24> STATUS_NAMES = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
    "Unknown",
};

// The enumeration mirrors Node-API's own numbering; catch a header that reorders it.
static_assert(napi_ok == 0 && napi_pending_exception == 10 && napi_closing == 16);
static_assert(napi_detachable_arraybuffer_expected == 20 && napi_no_external_buffers_allowed == 22);

}  // namespace

ErrorStatus to_error_status(napi_status status) {
  const int number = static_cast<int>(status);
  // A status of 23 exceeds the last mirrored number, 22, and becomes Unknown, as does a negative
  // one.
  if (number < 0 || number > static_cast<int>(ErrorStatus::NoExternalBuffersAllowed)) {
    return ErrorStatus::Unknown;
  }
  return static_cast<ErrorStatus>(number);
}

std::string_view error_status_name(ErrorStatus status) {
  const int number = static_cast<int>(status);
  if (number < 0 || number >= static_cast<int>(STATUS_NAMES.size())) return "Unknown";
  return STATUS_NAMES[static_cast<size_t>(number)];
}

}  // namespace vesk::binding
