/*
 * Loads the ONNX Runtime library at run time and hands out its API table. A first call to
 * ort_api() tries the directory of this binary, then the loader's search path, and keeps the table
 * for later calls. The status helpers and the allocator's deleter read that kept table without the
 * lock, so they need an ort_api() call to have succeeded first.
 */
#include "model/ort_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vesk {
namespace {

std::mutex load_mutex;
const OrtApi* loaded_api = nullptr;  // written once under load_mutex, never cleared

// Directory of the shared object or executable that holds this function, with a
// trailing slash; "" when it cannot be found.
std::string own_binary_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_binary_directory), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  std::string path = info.dli_fname;
  char resolved[PATH_MAX];
  // Resolving symlinks makes the search start beside the real file, not beside a link to it.
  if (path.find('/') != std::string::npos && realpath(path.c_str(), resolved) != nullptr) {
    path = resolved;
  } else {
    // The main program found through PATH: its name carries no directory.
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, so the length comes from its result.
    path.assign(resolved, static_cast<size_t>(n));
  }
  size_t slash = path.rfind('/');
  // The slash is kept: "/opt/app/x.so" gives "/opt/app/", ready for a file name to be appended.
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

Result<const OrtApi*> load() {
  std::string directory = own_binary_directory();
  std::string beside = directory + ORT_LIBRARY_NAME;
  void* handle = nullptr;
  std::string beside_error;
  if (!directory.empty()) {
    handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Read at once, because the next dlopen replaces the loader's error text.
    if (handle == nullptr) beside_error = last_dl_error();
  }
  if (handle == nullptr) {
    handle = dlopen(ORT_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    std::string message = std::string("Failed to load ONNX Runtime: ") + ORT_LIBRARY_NAME + " was not found";
    if (!directory.empty()) message += " in " + directory + " (" + beside_error + ")";
    message += " nor by the library search path (" + last_dl_error() + ")";
    return fail(message);
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) {
    // The message is built before dlclose, which may change what dlerror reports.
    std::string message = std::string("Failed to load ONNX Runtime: ") + ORT_LIBRARY_NAME + " has no OrtGetApiBase (" +
                          last_dl_error() + ")";
    dlclose(handle);
    return fail(message);
  }
  const OrtApiBase* base = get_api_base();
  const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_LEVEL) : nullptr;
  if (api == nullptr) {
    // Copied into a string while the library is still open, since the text belongs to it.
    std::string version = base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : "?";
    dlclose(handle);
    return fail("Failed to load ONNX Runtime: version " + version + " does not provide API version " +
                std::to_string(ORT_API_LEVEL));
  }
  return api;  // the handle stays open for the rest of the process
}

}  // namespace

Result<const OrtApi*> ort_api() {
  std::lock_guard<std::mutex> lock(load_mutex);
  if (loaded_api != nullptr) return loaded_api;
  auto api = load();
  // A failure is not kept, so the next call tries to load again.
  if (api.ok()) loaded_api = *api;
  return api;
}

const OrtApi& loaded_ort_api() { return *loaded_api; }

std::string take_status_message(OrtStatus* status) {
  if (status == nullptr) return "";
  // Releases the status on return, after its text has been copied into the result.
  OrtOwned<OrtStatus> owned(status);
  const char* text = loaded_ort_api().GetErrorMessage(status);
  return text != nullptr ? text : "";
}

// Consumes the status: a null one means success, any other is released while its message is read.
Status check_ort(OrtStatus* status, std::string_view prefix) {
  if (status == nullptr) return {};
  return fail(std::string(prefix) + take_status_message(status));
}

void OrtAllocatedFree::operator()(char* p) const {
  if (p != nullptr && allocator != nullptr) {
    OrtStatus* status = loaded_ort_api().AllocatorFree(allocator, p);
    // A deleter cannot report a failure, so the status is only released.
    if (status != nullptr) loaded_ort_api().ReleaseStatus(status);
  }
}

}  // namespace vesk
