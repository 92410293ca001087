/*
 * Gives tests the fixture model as raw bytes or as a parsed graph, finds the node behind a tensor,
 * and runs model bytes through the ONNX Runtime C API. A test can change the parsed proto,
 * serialize it and hand the bytes to run_attention to see the effect of the change. That function
 * builds its own environment and session on each call and shares no state between calls.
 */
#include "onnx_graphs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "model/ort_api.h"

namespace vesk::test {

const std::string TINY_MODEL = std::string(VESK_SOURCE_DIR) + "/tests/fixtures/tiny_model/model.onnx";

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

onnx::ModelProto tiny_proto() {
  onnx::ModelProto model;
  const std::string bytes = file_bytes(TINY_MODEL);
  EXPECT_TRUE(model.ParseFromString(bytes));
  return model;
}

// The pointer refers into `graph` itself, so edits through it change the graph, and it is valid
// only while that node stays there.
onnx::NodeProto* producer_of(onnx::GraphProto& graph, const std::string& tensor) {
  for (onnx::NodeProto& node : *graph.mutable_node()) {
    for (const std::string& output : node.output()) {
      if (output == tensor) return &node;
    }
  }
  return nullptr;
}

std::vector<float> run_attention(const std::string& model, const std::vector<int64_t>& ids, int64_t texts,
                                 std::vector<int64_t>* shape) {
  const OrtApi& api = **ort_api();
  auto check = [](OrtStatus* status) { ASSERT_EQ(status, nullptr) << take_status_message(status); };
  OrtEnv* env = nullptr;
  check(api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "test", &env));
  OrtSessionOptions* options = nullptr;
  check(api.CreateSessionOptions(&options));
  check(api.SetIntraOpNumThreads(options, 1));
  OrtSession* session = nullptr;
  check(api.CreateSessionFromArray(env, model.data(), model.size(), options, &session));
  OrtMemoryInfo* memory = nullptr;
  check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  // The row length is derived: 6 ids with texts = 2 give {2, 3}. `texts` must not be zero and
  // should divide the number of ids.
  const int64_t input_shape[2] = {texts, int64_t(ids.size()) / texts};
  OrtValue* input = nullptr;
  // The tensor wraps the memory of `ids` without copying, so `ids` must outlive the run. The size
  // is in bytes.
  check(api.CreateTensorWithDataAsOrtValue(memory, const_cast<int64_t*>(ids.data()), ids.size() * sizeof(int64_t),
                                           input_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &input));
  const char* input_names[] = {"input_ids"};
  const char* output_names[] = {"attention_6"};
  OrtValue* output = nullptr;
  check(api.Run(session, nullptr, input_names, &input, 1, output_names, 1, &output));
  OrtTensorTypeAndShapeInfo* info = nullptr;
  check(api.GetTensorTypeAndShape(output, &info));
  size_t rank = 0;
  check(api.GetDimensionsCount(info, &rank));
  shape->resize(rank);
  check(api.GetDimensions(info, shape->data(), rank));
  size_t count = 0;
  check(api.GetTensorShapeElementCount(info, &count));
  float* data = nullptr;
  check(api.GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
  // Copied out before the releases below, since `data` points into memory owned by `output`.
  std::vector<float> values(data, data + count);
  api.ReleaseTensorTypeAndShapeInfo(info);
  api.ReleaseValue(output);
  api.ReleaseValue(input);
  api.ReleaseMemoryInfo(memory);
  api.ReleaseSession(session);
  api.ReleaseSessionOptions(options);
  api.ReleaseEnv(env);
  return values;
}

}  // namespace vesk::test
