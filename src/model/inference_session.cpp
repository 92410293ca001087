#include "model/inference_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/whole_file.h"
#include "model/graph_pruning.h"
#include "model/ort_api.h"

namespace vesk {
namespace {

// The process-wide environment: created once, shared by every session, never released.
std::mutex environment_mutex;
OrtEnv* environment = nullptr;

// Starts `count` threads that wait until all have started, then ends them. A pool thread
// of the runtime that cannot start its peers ends the process, so a session is only
// made once its threads were seen to start.
Status check_threads_start(int count) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<std::thread> started;
  std::string failure;
  try {
    started.reserve(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
      started.emplace_back([&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
      });
    }
  } catch (const std::exception& exception) {
    failure = exception.what();
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  for (std::thread& thread : started) thread.join();
  if (!failure.empty()) {
    return fail("Failed to start " + std::to_string(count) + " inference threads: " + failure);
  }
  return {};
}

void ORT_API_CALL discard_log_message(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

Result<OrtEnv*> shared_environment(const OrtApi& api) {
  std::lock_guard<std::mutex> lock(environment_mutex);
  if (environment != nullptr) return environment;
  constexpr const char* prefix = "Failed to create ONNX Runtime environment: ";
  OrtEnv* created = nullptr;
  if (auto checked = check_ort(
          api.CreateEnvWithCustomLogger(discard_log_message, nullptr, ORT_LOGGING_LEVEL_VERBOSE, "default", &created),
          prefix);
      !checked) {
    return forward_error(std::move(checked));
  }
  if (auto checked = check_ort(api.EnableTelemetryEvents(created), prefix); !checked) {
    api.ReleaseEnv(created);
    return forward_error(std::move(checked));
  }
  environment = created;
  return environment;
}

// Name and type of input or output `index`.
Result<ValueInfo> describe(const OrtApi& api, OrtSession* session, OrtAllocator* allocator, size_t index, bool input) {
  ValueInfo info;
  char* raw_name = nullptr;
  OrtStatus* status = input ? api.SessionGetInputName(session, index, allocator, &raw_name)
                            : api.SessionGetOutputName(session, index, allocator, &raw_name);
  if (auto checked = check_ort(status, "Failed to get input name: "); !checked) {
    return forward_error(std::move(checked));
  }
  OrtAllocatedText name(raw_name, OrtAllocatedFree{allocator});
  info.name = name.get();

  constexpr const char* type_prefix = "Failed to get type info: ";
  OrtTypeInfo* raw_type = nullptr;
  status = input ? api.SessionGetInputTypeInfo(session, index, &raw_type)
                 : api.SessionGetOutputTypeInfo(session, index, &raw_type);
  if (auto checked = check_ort(status, type_prefix); !checked) return forward_error(std::move(checked));
  OrtOwned<OrtTypeInfo> type(raw_type);

  ONNXType value_type = ONNX_TYPE_UNKNOWN;
  if (auto checked = check_ort(api.GetOnnxTypeFromTypeInfo(type.get(), &value_type), type_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  info.value_type = static_cast<int>(value_type);
  if (value_type != ONNX_TYPE_TENSOR) return info;

  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by `type`
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t rank = 0;
  if (auto checked = check_ort(api.CastTypeInfoToTensorInfo(type.get(), &tensor), type_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  if (auto checked = check_ort(api.GetTensorElementType(tensor, &element_type), type_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  if (auto checked = check_ort(api.GetDimensionsCount(tensor, &rank), type_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  info.element_type = static_cast<int>(element_type);
  info.dims.resize(rank);
  if (auto checked = check_ort(api.GetDimensions(tensor, info.dims.data(), rank), type_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  return info;
}

// The largest model file whose graph is derived in memory; larger ones run whole.
constexpr uint64_t MAX_DERIVED_MODEL_BYTES = uint64_t{1} << 30;

// A line on standard error when NODE_DEBUG names "vesk", as Node's own debug logs do.
void debug_log(const std::string& line) {
  const char* sections = std::getenv("NODE_DEBUG");
  if (sections == nullptr || std::strstr(sections, "vesk") == nullptr) return;
  std::fprintf(stderr, "VESK %d: %s\n", static_cast<int>(getpid()), line.c_str());
}

// The graph this library runs for the model at `path`: the derived one that computes
// only what document vectors read (its blocks fused into the runtime's operators with
// `fuse_blocks`), or nothing when the file's graph is to run whole.
std::optional<DerivedGraph> derived_graph(const std::string& path, bool fuse_blocks) {
  auto bytes = base::read_whole_file(path, MAX_DERIVED_MODEL_BYTES);
  if (!bytes.ok()) {
    debug_log("running the whole graph of " + path + ": " + bytes.error().message);
    return std::nullopt;
  }
  auto derived = derive_first_row_graph(*bytes, fuse_blocks);
  if (!derived.ok()) {
    debug_log("running the whole graph of " + path + ": " + derived.error().message);
    return std::nullopt;
  }
  return std::move(*derived);
}
}  // namespace

struct InferenceSession::Impl {
  const OrtApi* api = nullptr;
  OrtOwned<OrtSession> session;
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
  std::vector<ValueInfo> declared_outputs;
};

// The options were chosen by vesk_session_settings_bench (one embed of mixed-length
// documents, one thread per processor on 4 pinned cores): each other choice was slower. Fewer
// threads than processors: 1.24 times the time with 3 of 4; no spinning: 1.19 times, at more
// processor time; no arena: 3 times; the memory pattern: 1.15 times and more memory (the runs
// of a call all differ in shape, so a pattern's blocks are not reused by the next run); the
// arena shrunk after each run: 1.27 times (it keeps what the largest run took instead, which
// the runs' budget bounds). Optimization levels below ALL: 1.1 times; EXTENDED the same.
Result<InferenceSession> InferenceSession::create(const std::string& model_path, int intra_op_threads) {
  if (auto started = check_threads_start(intra_op_threads); !started) return forward_error(std::move(started));
  auto loaded = ort_api();
  if (!loaded.ok()) return forward_error(std::move(loaded));
  const OrtApi& api = **loaded;

  constexpr const char* options_prefix = "Failed to create ONNX Runtime session options: ";
  OrtSessionOptions* raw_options = nullptr;
  if (auto checked = check_ort(api.CreateSessionOptions(&raw_options), options_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  OrtOwned<OrtSessionOptions> options(raw_options);
  if (auto checked = check_ort(api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL), options_prefix);
      !checked) {
    return forward_error(std::move(checked));
  }
  if (auto checked = check_ort(api.SetIntraOpNumThreads(options.get(), intra_op_threads), options_prefix); !checked) {
    return forward_error(std::move(checked));
  }

  if (auto checked = check_ort(api.DisableMemPattern(options.get()), options_prefix); !checked) {
    return forward_error(std::move(checked));
  }

  struct stat file_status {};
  if (stat(model_path.c_str(), &file_status) != 0) {
    return fail("Model file does not exist: " + model_path);
  }
  // The runtime would block on a FIFO and read a device without end.
  if (!S_ISREG(file_status.st_mode)) return fail("Model file is not a regular file: " + model_path);

  auto env = shared_environment(api);
  if (!env.ok()) return forward_error(std::move(env));

  OrtSession* raw_session = nullptr;
  std::optional<DerivedGraph> derived = derived_graph(model_path, true);
  const bool fused = derived && derived->fused.attention + derived->fused.gelu > 0;
  for (bool fusing : {true, false}) {
    if (!derived) break;
    // A runtime without the fused operators refuses the fused graph; the derived graph
    // failing to load means it was not recognised after all.
    OrtStatus* status =
        api.CreateSessionFromArray(*env, derived->model.data(), derived->model.size(), options.get(), &raw_session);
    if (status == nullptr) break;
    raw_session = nullptr;
    if (fusing && fused) {
      debug_log("running " + model_path + " without fused blocks: " + take_status_message(status));
      derived = derived_graph(model_path, false);
    } else {
      debug_log("running the whole graph of " + model_path + ": " + take_status_message(status));
      derived.reset();
    }
  }
  if (!derived) {
    if (auto checked = check_ort(api.CreateSession(*env, model_path.c_str(), options.get(), &raw_session),
                                 "Failed to create ONNX Runtime session: ");
        !checked) {
      return forward_error(std::move(checked));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->api = &api;
  impl->session.reset(raw_session);
  options.reset();

  constexpr const char* count_prefix = "Failed to get input or output count: ";
  size_t input_count = 0;
  size_t output_count = 0;
  if (auto checked = check_ort(api.SessionGetInputCount(raw_session, &input_count), count_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  if (auto checked = check_ort(api.SessionGetOutputCount(raw_session, &output_count), count_prefix); !checked) {
    return forward_error(std::move(checked));
  }
  if (input_count == 0 || output_count == 0) {
    return fail(std::string(count_prefix) + "No nodes in model");
  }

  OrtAllocator* allocator = nullptr;
  if (auto checked = check_ort(api.GetAllocatorWithDefaultOptions(&allocator), "Failed to get input name: ");
      !checked) {
    return forward_error(std::move(checked));
  }
  for (size_t i = 0; i < input_count; ++i) {
    auto info = describe(api, raw_session, allocator, i, true);
    if (!info.ok()) return forward_error(std::move(info));
    impl->inputs.push_back(std::move(*info));
  }
  for (size_t i = 0; i < output_count; ++i) {
    auto info = describe(api, raw_session, allocator, i, false);
    if (!info.ok()) return forward_error(std::move(info));
    impl->outputs.push_back(std::move(*info));
  }
  if (derived) {
    for (DeclaredOutput& declared : derived->declared_outputs) {
      impl->declared_outputs.push_back(ValueInfo{std::move(declared.name), declared.element_type != 0 ? 1 : 0,
                                                 declared.element_type, std::move(declared.dims)});
    }
  } else {
    impl->declared_outputs = impl->outputs;
  }
  return InferenceSession(std::move(impl));
}

InferenceSession::InferenceSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InferenceSession::InferenceSession(InferenceSession&&) noexcept = default;
InferenceSession& InferenceSession::operator=(InferenceSession&&) noexcept = default;
InferenceSession::~InferenceSession() = default;

const std::vector<ValueInfo>& InferenceSession::inputs() const { return impl_->inputs; }
const std::vector<ValueInfo>& InferenceSession::outputs() const { return impl_->outputs; }
const std::vector<ValueInfo>& InferenceSession::declared_outputs() const { return impl_->declared_outputs; }
OrtSession* InferenceSession::handle() const { return impl_->session.get(); }

Status InferenceSession::run(const char* const* input_names, const OrtValue* const* inputs, size_t input_count,
                             const char* const* output_names, size_t output_count, OrtValue** outputs,
                             RunControl* control) const {
  const OrtApi& api = *impl_->api;
  OrtSession* session = impl_->session.get();
  if (control != nullptr && control->cancelled()) return fail(CANCELLED_MESSAGE);
  OrtRunOptions* raw_options = nullptr;
  if (control != nullptr) {
    if (OrtStatus* status = api.CreateRunOptions(&raw_options); status != nullptr) {
      return fail(take_status_message(status));
    }
  }
  struct Registration {
    const OrtApi& api;
    RunControl* control;
    OrtRunOptions* options;
    ~Registration() {
      if (control != nullptr) control->unregister_run(options);
      if (options != nullptr) api.ReleaseRunOptions(options);
    }
  } registration{api, nullptr, raw_options};
  if (control != nullptr) {
    control->register_run(raw_options);
    registration.control = control;
  }
  OrtStatus* status =
      api.Run(session, raw_options, input_names, inputs, input_count, output_names, output_count, outputs);
  if (control != nullptr && control->cancelled()) {
    if (status != nullptr) api.ReleaseStatus(status);
    return fail(CANCELLED_MESSAGE);
  }
  if (status != nullptr) return fail(take_status_message(status));
  return {};
}

const OrtApi& InferenceSession::api() const { return *impl_->api; }

bool ort_environment_created() {
  std::lock_guard<std::mutex> lock(environment_mutex);
  return environment != nullptr;
}

}  // namespace vesk
