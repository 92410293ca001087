// The ONNX Runtime C API as this library uses it: the function table, loaded at run
// time from libonnxruntime.so.1, and owning handles for the runtime's objects.
//
// The library is found first in the directory of the binary that holds this code
// (the build copies it there), then by the dynamic loader's default search. Only
// functions of API version 18 are called, whatever version the headers describe.
//
// Thread-safety: ort_api() may be called from several threads at once; the library
// is loaded at most once per process and never unloaded.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesk/result.h"

namespace vesk {

inline constexpr uint32_t ORT_API_LEVEL = 18;
inline constexpr const char* ORT_LIBRARY_NAME = "libonnxruntime.so.1";

// The API table of version ORT_API_LEVEL. Fails, with a text naming the library and
// the places searched, when the library cannot be loaded or lacks that version; a
// later call tries again.
Result<const OrtApi*> ort_api();

// The table ort_api() returned. Requires an earlier successful ort_api().
const OrtApi& loaded_ort_api();

// Takes ownership of `status`: its message, or "" for nullptr (success).
std::string take_status_message(OrtStatus* status);

// Takes ownership of `status`: success for nullptr, else a failure with `prefix`
// followed by the status's message. Requires an earlier successful ort_api().
//   if (auto checked = check_ort(api.Run(...), "Failed to run: "); !checked) return forward_error(std::move(checked));
Status check_ort(OrtStatus* status, std::string_view prefix = {});

// unique_ptr deleters calling the runtime's release functions.
struct OrtReleaser {
  void operator()(OrtStatus* p) const { loaded_ort_api().ReleaseStatus(p); }
  void operator()(OrtSessionOptions* p) const { loaded_ort_api().ReleaseSessionOptions(p); }
  void operator()(OrtSession* p) const { loaded_ort_api().ReleaseSession(p); }
  void operator()(OrtTypeInfo* p) const { loaded_ort_api().ReleaseTypeInfo(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const { loaded_ort_api().ReleaseTensorTypeAndShapeInfo(p); }
  void operator()(OrtValue* p) const { loaded_ort_api().ReleaseValue(p); }
  void operator()(OrtMemoryInfo* p) const { loaded_ort_api().ReleaseMemoryInfo(p); }
};
template <typename T>
using OrtOwned = std::unique_ptr<T, OrtReleaser>;

// A text the runtime allocated with the default allocator (input and output names).
struct OrtAllocatedFree {
  OrtAllocator* allocator = nullptr;
  void operator()(char* p) const;
};
using OrtAllocatedText = std::unique_ptr<char, OrtAllocatedFree>;

}  // namespace vesk
