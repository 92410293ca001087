// What the graph rewrites read from an ONNX graph without running it: each tensor's rank
// and unit axes (from a forward pass over the ops an encoder uses), constants, node
// attributes, and which node produces each tensor; and the clean-up both rewrites end with.
//
// Thread-safety: a GraphFacts is read-only once made; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace onnx {
class AttributeProto;
class GraphProto;
class NodeProto;
class TensorProto;
}  // namespace onnx

namespace vesk {

constexpr int MAX_RANK = 64;

// What is known of a tensor: its rank and which of its axes have extent 1.
struct TensorFacts {
  int rank = 0;
  uint64_t unit_axes = 0;  // bit k: axis k has extent 1
};

inline uint64_t bit(int axis) { return uint64_t{1} << axis; }

// The node's attribute `name`, or nullptr.
const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name);
// True for the standard operator domain ("" or "ai.onnx").
bool is_standard_domain(const std::string& domain);
// The int64 values of a constant tensor, when it holds int64 data in the file.
std::optional<std::vector<int64_t>> int64_values(const onnx::TensorProto& tensor);
// The float values of a constant tensor, when it holds float data in the file.
std::optional<std::vector<float>> float_values(const onnx::TensorProto& tensor);
// Index of the node producing each tensor.
std::unordered_map<std::string, int> producers(const onnx::GraphProto& graph);

// Removes the initializers that no node reads and no output names, with the graph inputs that
// name them; other inputs stay, used or not.
void drop_unused_initializers(onnx::GraphProto& graph);

// Ranks and unit axes of the graph's tensors, and its constants (initializers and
// Constant nodes). Holds pointers into `graph`: valid while its constants are neither
// removed nor moved.
class GraphFacts {
 public:
  explicit GraphFacts(const onnx::GraphProto& graph);

  // nullptr when the tensor's rank is not known.
  const TensorFacts* find(const std::string& name) const;
  // The constant named `name`, or nullptr.
  const onnx::TensorProto* constant(const std::string& name) const;
  std::optional<std::vector<int64_t>> constant_ints(const std::string& name) const;
  std::optional<std::vector<float>> constant_floats(const std::string& name) const;

 private:
  void add_constant(const std::string& name, const onnx::TensorProto& tensor);
  void set(const onnx::NodeProto& node, int output, TensorFacts facts);
  // Axes from attribute "axes" or from constant input 1, normalised against `rank`.
  std::optional<std::vector<int>> axes_of(const onnx::NodeProto& node, int rank) const;
  void infer(const onnx::NodeProto& node);

  std::unordered_map<std::string, TensorFacts> facts_;
  std::unordered_map<std::string, const onnx::TensorProto*> constants_;
};

}  // namespace vesk
