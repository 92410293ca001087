// Helpers for the graph rewrites' tests: the tiny fixture model's bytes and graph, and
// runs of a model's bytes straight through the runtime.
#pragma once

#include <onnx/onnx.pb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::test {

extern const std::string TINY_MODEL;

std::string file_bytes(const std::string& path);
onnx::ModelProto tiny_proto();
// The node making `tensor`, or nullptr.
onnx::NodeProto* producer_of(onnx::GraphProto& graph, const std::string& tensor);
// attention_6 of one run of a session made straight from `model` by the runtime, on
// `texts` rows of `ids` (one thread); its shape in `shape`.
std::vector<float> run_attention(const std::string& model, const std::vector<int64_t>& ids, int64_t texts,
                                 std::vector<int64_t>* shape);

}  // namespace vesk::test
