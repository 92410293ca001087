// The cores' single-precision matrix product peak as ONNX Runtime reaches it: a graph of
// one MatMul (activations [M, K] times a constant [K, N]) run with the processors
// available as intra-op threads (pin them with taskset), for the encoder's shapes and
// a square one. Prints the best and median GFLOP/s of each shape over REPEATS runs;
// the best is the peak to set the encoder's useful GFLOP/s against.
//
// Usage: vesk_sgemm_probe [REPEATS]   (default 20)
#include <onnx/onnx.pb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/processor_count.h"
#include "model/ort_api.h"

namespace {

// Serialises a one-node graph computing c = a x b. The row count stays symbolic ("m"), while k and
// n are fixed by b, which is an initializer and not an input: the runtime then knows it is
// constant when the session is created and can prepare it before the first run.
std::string matmul_model(int64_t k, int64_t n) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  onnx::GraphProto& graph = *model.mutable_graph();
  graph.set_name("sgemm");
  onnx::ValueInfoProto* input = graph.add_input();
  input->set_name("a");
  input->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  auto* shape = input->mutable_type()->mutable_tensor_type()->mutable_shape();
  shape->add_dim()->set_dim_param("m");
  shape->add_dim()->set_dim_value(k);
  onnx::TensorProto& weights = *graph.add_initializer();
  weights.set_name("b");
  weights.set_data_type(onnx::TensorProto::FLOAT);
  weights.add_dims(k);
  weights.add_dims(n);
  // Repeatable values from -0.5 to 0.499, filled row by row: i = 1 gives 7919 % 1000 = 919, so
  // 0.919 - 0.5 = 0.419.
  for (int64_t i = 0; i < k * n; ++i) weights.add_float_data(float((i * 7919) % 1000) / 1000.0f - 0.5f);
  onnx::NodeProto& node = *graph.add_node();
  node.set_op_type("MatMul");
  node.add_input("a");
  node.add_input("b");
  node.add_output("c");
  onnx::ValueInfoProto* output = graph.add_output();
  output->set_name("c");
  output->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  return model.SerializeAsString();
}

// ONNX Runtime reports success as a null status; anything else is printed and turned into false,
// so calls chained with || stop at the first failure.
bool ok(const OrtApi&, OrtStatus* status) {
  if (status == nullptr) return true;
  std::fprintf(stderr, "%s\n", vesk::take_status_message(status).c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 20;
  auto loaded = vesk::ort_api();
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  const OrtApi& api = **loaded;
  // Falls back to one thread when the processor count cannot be read.
  const int threads = vesk::base::available_processors().ok() ? *vesk::base::available_processors() : 1;
  OrtEnv* env = nullptr;
  if (!ok(api, api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "sgemm", &env))) return 1;
  OrtMemoryInfo* memory = nullptr;
  if (!ok(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) return 1;

  struct Shape {
    int64_t m, k, n;
    const char* what;
  };
  const Shape shapes[] = {{4096, 384, 384, "projection"},
                          {4096, 384, 1536, "feed-forward in"},
                          {4096, 1536, 384, "feed-forward out"},
                          {1024, 1024, 1024, "square"}};
  std::printf("%d threads\n", threads);
  double peak = 0;
  for (const Shape& s : shapes) {
    // K and N are part of the model, so each shape needs its own model and session.
    const std::string bytes = matmul_model(s.k, s.n);
    OrtSessionOptions* options = nullptr;
    OrtSession* session = nullptr;
    if (!ok(api, api.CreateSessionOptions(&options)) || !ok(api, api.SetIntraOpNumThreads(options, threads)) ||
        !ok(api, api.CreateSessionFromArray(env, bytes.data(), bytes.size(), options, &session))) {
      return 1;
    }
    std::vector<float> a(size_t(s.m * s.k));
    for (size_t i = 0; i < a.size(); ++i) a[i] = float(i % 977) / 977.0f;
    const int64_t dims[2] = {s.m, s.k};
    OrtValue* input = nullptr;
    // The tensor wraps the vector's memory without copying it, so `a` must stay alive and
    // unresized until the input is released. The length is passed in bytes, not elements.
    if (!ok(api, api.CreateTensorWithDataAsOrtValue(memory, a.data(), a.size() * sizeof(float), dims, 2,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input))) {
      return 1;
    }
    const char* input_names[] = {"a"};
    const char* output_names[] = {"c"};
    std::vector<double> rates;
    // The first two runs are warm-up and leave no rate: 20 repeats make 22 runs.
    for (int r = 0; r < repeats + 2; ++r) {
      // A null output makes the runtime allocate the result, which has to be released after every
      // run; that happens once the time is taken.
      OrtValue* output = nullptr;
      const auto start = std::chrono::steady_clock::now();
      if (!ok(api, api.Run(session, nullptr, input_names, &input, 1, output_names, 1, &output))) return 1;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      api.ReleaseValue(output);
      // Each of the M x N results takes K multiplies and K adds, hence the 2: 4096 x 384 x 384 is
      // about 1.21 GFLOP, so 10 ms would give about 121 GFLOP/s.
      if (r >= 2) rates.push_back(2.0 * double(s.m) * double(s.k) * double(s.n) / seconds / 1e9);
    }
    // Ascending order puts the best rate last; with an even count the median is the upper middle
    // one, index 10 of 20.
    std::sort(rates.begin(), rates.end());
    std::printf("%-17s %5ld x %4ld x %4ld: best %.1f GFLOP/s, median %.1f\n", s.what, long(s.m), long(s.k), long(s.n),
                rates.back(), rates[rates.size() / 2]);
    peak = std::max(peak, rates.back());
    api.ReleaseValue(input);
    api.ReleaseSession(session);
    api.ReleaseSessionOptions(options);
  }
  std::printf("sgemm peak: %.1f GFLOP/s (%.1f per thread)\n", peak, peak / threads);
  api.ReleaseMemoryInfo(memory);
  // The environment goes last, after every session created from it.
  api.ReleaseEnv(env);
  return 0;
}
