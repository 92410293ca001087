#include "model/graph_pruning.h"

#include <onnx/onnx.pb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk {
namespace {

constexpr const char* ATTENTION_OUTPUT = "attention_6";
constexpr const char* SLICE_PREFIX = "vesk.first_row";
constexpr int MAX_RANK = 64;

// What is known of a tensor: its rank and which of its axes have extent 1.
struct TensorFacts {
  int rank = 0;
  uint64_t unit_axes = 0;  // bit k: axis k has extent 1
};

uint64_t bit(int axis) { return uint64_t{1} << axis; }

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name) {
  for (const onnx::AttributeProto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

bool is_standard_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// The int64 values of a constant tensor, when it holds int64 data in the file.
std::optional<std::vector<int64_t>> int64_values(const onnx::TensorProto& tensor) {
  if (tensor.data_type() != onnx::TensorProto::INT64) return std::nullopt;
  std::vector<int64_t> values;
  if (tensor.has_raw_data()) {
    const std::string& raw = tensor.raw_data();
    if (raw.size() % sizeof(int64_t) != 0) return std::nullopt;
    values.resize(raw.size() / sizeof(int64_t));
    std::memcpy(values.data(), raw.data(), raw.size());  // the file is little-endian, as is this machine
  } else {
    values.assign(tensor.int64_data().begin(), tensor.int64_data().end());
  }
  return values;
}

class GraphFacts {
 public:
  explicit GraphFacts(const onnx::GraphProto& graph) {
    for (const onnx::TensorProto& init : graph.initializer()) add_constant(init.name(), init);
    for (const onnx::ValueInfoProto& input : graph.input()) {
      if (facts_.count(input.name()) != 0) continue;
      if (!input.type().has_tensor_type() || !input.type().tensor_type().has_shape()) continue;
      const auto& shape = input.type().tensor_type().shape();
      TensorFacts facts{shape.dim_size(), 0};
      for (int k = 0; k < shape.dim_size() && k < MAX_RANK; ++k) {
        if (shape.dim(k).has_dim_value() && shape.dim(k).dim_value() == 1) facts.unit_axes |= bit(k);
      }
      if (facts.rank <= MAX_RANK) facts_[input.name()] = facts;
    }
    for (const onnx::NodeProto& node : graph.node()) infer(node);
  }

  const TensorFacts* find(const std::string& name) const {
    auto it = facts_.find(name);
    return it == facts_.end() ? nullptr : &it->second;
  }
  const onnx::TensorProto* constant(const std::string& name) const {
    auto it = constants_.find(name);
    return it == constants_.end() ? nullptr : it->second;
  }
  std::optional<std::vector<int64_t>> constant_ints(const std::string& name) const {
    const onnx::TensorProto* tensor = constant(name);
    if (tensor == nullptr) return std::nullopt;
    return int64_values(*tensor);
  }

 private:
  void add_constant(const std::string& name, const onnx::TensorProto& tensor) {
    constants_[name] = &tensor;
    TensorFacts facts{tensor.dims_size(), 0};
    if (facts.rank > MAX_RANK) return;
    for (int k = 0; k < tensor.dims_size(); ++k) {
      if (tensor.dims(k) == 1) facts.unit_axes |= bit(k);
    }
    facts_[name] = facts;
  }

  void set(const onnx::NodeProto& node, int output, TensorFacts facts) {
    if (output < node.output_size() && facts.rank >= 0 && facts.rank <= MAX_RANK) {
      facts.unit_axes &= facts.rank == MAX_RANK ? ~uint64_t{0} : bit(facts.rank) - 1;
      facts_[node.output(output)] = facts;
    }
  }

  // Axes from attribute "axes" or from constant input 1, normalised against `rank`.
  std::optional<std::vector<int>> axes_of(const onnx::NodeProto& node, int rank) const {
    std::vector<int64_t> raw;
    if (const onnx::AttributeProto* a = attribute(node, "axes")) {
      raw.assign(a->ints().begin(), a->ints().end());
    } else if (node.input_size() > 1) {
      auto values = constant_ints(node.input(1));
      if (!values) return std::nullopt;
      raw = *values;
    } else {
      return std::nullopt;
    }
    std::vector<int> axes;
    for (int64_t axis : raw) {
      if (axis < -rank || axis >= rank) return std::nullopt;
      axes.push_back(static_cast<int>(axis < 0 ? axis + rank : axis));
    }
    return axes;
  }

  void infer(const onnx::NodeProto& node) {
    if (!is_standard_domain(node.domain())) return;
    const std::string& op = node.op_type();
    auto input = [&](int k) -> const TensorFacts* {
      return k < node.input_size() && !node.input(k).empty() ? find(node.input(k)) : nullptr;
    };
    if (op == "Constant") {
      if (const onnx::AttributeProto* value = attribute(node, "value"); value != nullptr && value->has_t()) {
        if (node.output_size() == 1) add_constant(node.output(0), value->t());
      } else if (attribute(node, "value_float") || attribute(node, "value_int")) {
        set(node, 0, TensorFacts{0, 0});
      } else if (attribute(node, "value_floats") || attribute(node, "value_ints")) {
        set(node, 0, TensorFacts{1, 0});
      }
      return;
    }
    static const std::unordered_set<std::string> broadcasting = {
        "Add", "Sub", "Mul", "Div", "Pow", "Equal", "Less", "Greater", "Where", "And", "Or", "Max", "Min"};
    static const std::unordered_set<std::string> same_shape = {"Cast",
                                                               "Erf",
                                                               "Sqrt",
                                                               "Relu",
                                                               "Tanh",
                                                               "Sigmoid",
                                                               "Neg",
                                                               "Exp",
                                                               "Log",
                                                               "Abs",
                                                               "Not",
                                                               "Identity",
                                                               "Softmax",
                                                               "LayerNormalization",
                                                               "QuantizeLinear",
                                                               "DequantizeLinear",
                                                               "DynamicQuantizeLinear"};
    if (broadcasting.count(op) != 0) {
      TensorFacts out{0, 0};
      std::vector<const TensorFacts*> operands;
      for (int k = 0; k < node.input_size(); ++k) {
        const TensorFacts* facts = input(k);
        if (facts == nullptr) return;
        operands.push_back(facts);
        out.rank = std::max(out.rank, facts->rank);
      }
      for (int axis = 0; axis < out.rank; ++axis) {
        bool unit = true;
        for (const TensorFacts* facts : operands) {
          const int aligned = axis - (out.rank - facts->rank);
          if (aligned >= 0 && (facts->unit_axes & bit(aligned)) == 0) unit = false;
        }
        if (unit) out.unit_axes |= bit(axis);
      }
      set(node, 0, out);
    } else if (same_shape.count(op) != 0) {
      const TensorFacts* in = input(0);
      if (in == nullptr) return;
      set(node, 0, *in);
      if (op == "DynamicQuantizeLinear") {  // per-tensor scale and zero point
        set(node, 1, TensorFacts{0, 0});
        set(node, 2, TensorFacts{0, 0});
      }
    } else if (op == "MatMul" || op == "MatMulInteger") {
      const TensorFacts* a = input(0);
      const TensorFacts* b = input(1);
      if (a == nullptr || b == nullptr || a->rank < 2 || b->rank < 2) return;
      set(node, 0, TensorFacts{std::max(a->rank, b->rank), 0});
    } else if (op == "Transpose") {
      const TensorFacts* in = input(0);
      if (in == nullptr) return;
      const onnx::AttributeProto* perm = attribute(node, "perm");
      TensorFacts out{in->rank, 0};
      for (int axis = 0; axis < in->rank; ++axis) {
        const int64_t from = perm != nullptr ? (axis < perm->ints_size() ? perm->ints(axis) : -1) : in->rank - 1 - axis;
        if (from < 0 || from >= in->rank) return;
        if ((in->unit_axes & bit(static_cast<int>(from))) != 0) out.unit_axes |= bit(axis);
      }
      set(node, 0, out);
    } else if (op == "Reshape") {
      auto shape = node.input_size() > 1 ? constant_ints(node.input(1)) : std::nullopt;
      if (!shape || shape->size() > MAX_RANK) return;
      TensorFacts out{static_cast<int>(shape->size()), 0};
      for (size_t k = 0; k < shape->size(); ++k) {
        if ((*shape)[k] == 1) out.unit_axes |= bit(static_cast<int>(k));
      }
      set(node, 0, out);
    } else if (op == "Unsqueeze" || op == "Squeeze") {
      const TensorFacts* in = input(0);
      if (in == nullptr) return;
      if (op == "Squeeze") {
        auto axes = axes_of(node, in->rank);
        if (!axes) return;
        set(node, 0, TensorFacts{in->rank - static_cast<int>(axes->size()), 0});
        return;
      }
      std::vector<int64_t> count;
      const onnx::AttributeProto* attr = attribute(node, "axes");
      const size_t inserted = attr != nullptr
                                  ? size_t(attr->ints_size())
                                  : (node.input_size() > 1 ? constant_ints(node.input(1)).value_or(count).size() : 0);
      if (inserted == 0) return;
      const int rank = in->rank + static_cast<int>(inserted);
      auto axes = axes_of(node, rank);
      if (!axes) return;
      TensorFacts out{rank, 0};
      int from = 0;
      for (int axis = 0; axis < rank; ++axis) {
        if (std::find(axes->begin(), axes->end(), axis) != axes->end()) {
          out.unit_axes |= bit(axis);
        } else {
          if ((in->unit_axes & bit(from)) != 0) out.unit_axes |= bit(axis);
          ++from;
        }
      }
      set(node, 0, out);
    } else if (op == "Gather") {
      const TensorFacts* data = input(0);
      const TensorFacts* indices = input(1);
      if (data == nullptr || indices == nullptr || data->rank < 1) return;
      set(node, 0, TensorFacts{data->rank + indices->rank - 1, 0});
    } else if (op == "Shape" || op == "Range") {
      set(node, 0, TensorFacts{1, 0});
    } else if (op == "Slice" || op == "Concat") {
      const TensorFacts* in = input(0);
      if (in == nullptr) return;
      set(node, 0, TensorFacts{in->rank, 0});
    }
  }

  std::unordered_map<std::string, TensorFacts> facts_;
  std::unordered_map<std::string, const onnx::TensorProto*> constants_;
};

int64_t standard_opset(const onnx::ModelProto& model) {
  for (const onnx::OperatorSetIdProto& set : model.opset_import()) {
    if (is_standard_domain(set.domain())) return set.version();
  }
  return 0;
}

// Index of the node producing each tensor.
std::unordered_map<std::string, int> producers(const onnx::GraphProto& graph) {
  std::unordered_map<std::string, int> producer;
  for (int n = 0; n < graph.node_size(); ++n) {
    for (const std::string& output : graph.node(n).output()) producer[output] = n;
  }
  return producer;
}

// The nodes that the tensors `roots` are computed from.
std::vector<bool> needed_nodes(const onnx::GraphProto& graph, const std::unordered_map<std::string, int>& producer,
                               const std::vector<std::string>& roots) {
  std::vector<bool> needed(size_t(graph.node_size()), false);
  std::vector<std::string> pending(roots);
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    auto it = producer.find(name);
    if (it == producer.end() || needed[size_t(it->second)]) continue;
    needed[size_t(it->second)] = true;
    for (const std::string& input : graph.node(it->second).input()) {
      if (!input.empty()) pending.push_back(input);
    }
  }
  return needed;
}

// Where the query rows of the scores start being computed on their own: the tensor to
// slice, its query axis, and the node (and input slot) that reads it on the query path.
struct SlicePoint {
  std::string tensor;
  int axis = 0;
  int consumer = -1;
  int slot = 0;
};

class QueryPathWalk {
 public:
  QueryPathWalk(const onnx::GraphProto& graph, const GraphFacts& facts,
                const std::unordered_map<std::string, int>& producer, const std::vector<bool>& needed)
      : graph_(graph), facts_(facts), producer_(producer) {
    for (int n = 0; n < graph.node_size(); ++n) {
      if (!needed[size_t(n)]) continue;
      for (const std::string& input : graph.node(n).input()) ++uses_[input];
    }
  }

  // Walks up from input 0 of the Softmax node `softmax`, whose query axis is `axis`.
  Result<SlicePoint> walk(int softmax, int axis) const {
    int consumer = softmax;
    int slot = 0;
    for (int steps = 0; steps < 4096; ++steps) {
      const onnx::NodeProto& reader = graph_.node(consumer);
      const std::string& tensor = reader.input(slot);
      const TensorFacts* facts = facts_.find(tensor);
      if (facts == nullptr) return fail("the rank of " + tensor + " is not known");
      if (axis < 0 || axis >= facts->rank) return fail("the query axis leaves " + tensor);
      if (facts_.constant(tensor) != nullptr) return fail("the query rows come from the constant " + tensor);
      auto found = producer_.find(tensor);
      if (found == producer_.end()) return fail("the query rows come from the graph input " + tensor);
      if (uses_.at(tensor) > 1) return SlicePoint{tensor, axis, consumer, slot};
      auto next = step(found->second, axis, facts->rank);
      if (!next.ok()) return forward_error(std::move(next));
      consumer = found->second;
      slot = next->slot;
      axis = next->axis;
    }
    return fail("the query path does not end");
  }

 private:
  struct Step {
    int slot = 0;
    int axis = 0;
  };

  // True when `name` has extent 1 (or no axis) where the chain's `axis` of rank `rank` lies.
  bool broadcast_free(const std::string& name, int axis, int rank) const {
    const TensorFacts* facts = facts_.find(name);
    if (facts == nullptr || facts->rank > rank) return false;
    const int aligned = axis - (rank - facts->rank);
    return aligned < 0 || (facts->unit_axes & bit(aligned)) != 0;
  }

  // Which input of `node` carries the query rows of its output, and on which axis.
  Result<Step> step(int n, int axis, int rank) const {
    const onnx::NodeProto& node = graph_.node(n);
    const std::string& op = node.op_type();
    if (!is_standard_domain(node.domain())) return fail("the query path passes " + node.domain() + "." + op);
    if (node.output_size() < 1) return fail("a node without outputs");
    if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
      if (node.input_size() != 2) return fail(op + " without two inputs");
      const bool free0 = broadcast_free(node.input(0), axis, rank);
      const bool free1 = broadcast_free(node.input(1), axis, rank);
      if (free0 == free1) return fail(op + " " + node.name() + " does not broadcast one operand along the query axis");
      const int slot = free0 ? 1 : 0;
      const TensorFacts* chain = facts_.find(node.input(slot));
      if (chain == nullptr || chain->rank != rank) return fail(op + " " + node.name() + " changes the rank");
      return Step{slot, axis};
    }
    if (op == "Cast" || op == "DynamicQuantizeLinear") {
      if (node.input_size() < 1) return fail(op + " without input");
      return Step{0, axis};
    }
    if (op == "MatMul" || op == "MatMulInteger") {
      const TensorFacts* a = facts_.find(node.input(0));
      const TensorFacts* b = facts_.find(node.input(1));
      if (a == nullptr || b == nullptr) return fail(op + " " + node.name() + " has operands of unknown rank");
      if (a->rank != rank) return fail(op + " " + node.name() + " broadcasts its first operand");
      if (axis != rank - 2) {
        // Rows along a batch axis are sliced only when the second operand is the same for all of them.
        if (axis >= rank - 2 || !broadcast_free(node.input(1), axis, rank)) {
          return fail(op + " " + node.name() + " does not take the query rows as its rows");
        }
      }
      if (op == "MatMulInteger" && node.input_size() > 2 && !node.input(2).empty() &&
          !broadcast_free(node.input(2), axis, rank)) {
        return fail(op + " " + node.name() + " has a zero point per row");
      }
      return Step{0, axis};
    }
    if (op == "Transpose") {
      const onnx::AttributeProto* perm = attribute(node, "perm");
      if (perm == nullptr || perm->ints_size() != rank)
        return fail("Transpose " + node.name() + " without a full perm");
      return Step{0, static_cast<int>(perm->ints(axis))};
    }
    if (op == "Reshape") {
      if (const onnx::AttributeProto* zero = attribute(node, "allowzero"); zero != nullptr && zero->i() != 0) {
        return fail("Reshape " + node.name() + " with allowzero");
      }
      auto shape = node.input_size() > 1 ? facts_.constant_ints(node.input(1)) : std::nullopt;
      if (!shape || int(shape->size()) != rank) return fail("Reshape " + node.name() + " to a shape not in the file");
      // The axes up to the query axis are copied; the rest only splits or merges later ones.
      for (int k = 0; k <= axis; ++k) {
        if ((*shape)[size_t(k)] != 0) return fail("Reshape " + node.name() + " moves the query axis");
      }
      const TensorFacts* in = facts_.find(node.input(0));
      if (in == nullptr || in->rank <= axis + 1) return fail("Reshape " + node.name() + " of unknown rank");
      return Step{0, axis};
    }
    return fail("the query path passes " + op + " " + node.name());
  }

  const onnx::GraphProto& graph_;
  const GraphFacts& facts_;
  const std::unordered_map<std::string, int>& producer_;
  std::unordered_map<std::string, int> uses_;
};

bool holds_subgraphs(const onnx::GraphProto& graph) {
  for (const onnx::NodeProto& node : graph.node()) {
    for (const onnx::AttributeProto& a : node.attribute()) {
      if (a.has_g() || a.graphs_size() > 0) return true;
    }
  }
  return false;
}

bool holds_external_data(const onnx::GraphProto& graph) {
  for (const onnx::TensorProto& init : graph.initializer()) {
    if (init.data_location() == onnx::TensorProto::EXTERNAL) return true;
  }
  return false;
}

onnx::TensorProto int64_tensor(const std::string& name, int64_t value) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto::INT64);
  tensor.add_dims(1);
  tensor.add_int64_data(value);
  return tensor;
}

// A tensor name not yet used in the graph.
std::string fresh_name(const std::unordered_map<std::string, int>& producer, const onnx::GraphProto& graph,
                       const std::string& base) {
  std::unordered_set<std::string> taken;
  for (const onnx::TensorProto& init : graph.initializer()) taken.insert(init.name());
  for (const onnx::ValueInfoProto& input : graph.input()) taken.insert(input.name());
  std::string name = base;
  for (int k = 1; producer.count(name) != 0 || taken.count(name) != 0; ++k) name = base + "_" + std::to_string(k);
  return name;
}

}  // namespace

Result<DerivedGraph> derive_first_row_graph(std::string_view model_bytes) {
  onnx::ModelProto model;
  if (model_bytes.size() > size_t(INT32_MAX) || !model.ParseFromArray(model_bytes.data(), int(model_bytes.size()))) {
    return fail("not an ONNX model the schema reads");
  }
  onnx::GraphProto& graph = *model.mutable_graph();
  if (standard_opset(model) < 13) return fail("opset " + std::to_string(standard_opset(model)) + " is older than 13");
  if (holds_subgraphs(graph)) return fail("the graph holds subgraphs");
  if (holds_external_data(graph)) return fail("the graph keeps weights in external files");

  int output_index = -1;
  for (int k = 0; k < graph.output_size(); ++k) {
    if (graph.output(k).name() == ATTENTION_OUTPUT) output_index = k;
  }
  if (output_index < 0) return fail("the graph has no output attention_6");
  const auto producer = producers(graph);
  auto softmax_at = producer.find(ATTENTION_OUTPUT);
  if (softmax_at == producer.end()) return fail("attention_6 is not computed by a node");
  const onnx::NodeProto& softmax = graph.node(softmax_at->second);
  if (softmax.op_type() != "Softmax" || !is_standard_domain(softmax.domain()) || softmax.input_size() != 1) {
    return fail("attention_6 is computed by " + softmax.op_type() + ", not Softmax");
  }
  const GraphFacts facts(graph);
  const TensorFacts* scores = facts.find(softmax.input(0));
  if (scores == nullptr || scores->rank != 4) return fail("the scores are not known to have rank 4");
  const onnx::AttributeProto* softmax_axis = attribute(softmax, "axis");
  if (softmax_axis != nullptr && softmax_axis->i() != -1 && softmax_axis->i() != 3) {
    return fail("the Softmax does not run over the last axis");
  }

  DerivedGraph derived;
  for (const onnx::ValueInfoProto& declared : graph.output()) {
    DeclaredOutput out{declared.name(), 0, {}};
    if (declared.type().has_tensor_type()) {
      const auto& tensor = declared.type().tensor_type();
      out.element_type = tensor.elem_type();
      for (const auto& dim : tensor.shape().dim()) out.dims.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    }
    derived.declared_outputs.push_back(std::move(out));
  }
  const std::vector<bool> needed = needed_nodes(graph, producer, {ATTENTION_OUTPUT});
  auto point = QueryPathWalk(graph, facts, producer, needed).walk(softmax_at->second, 2);
  if (!point.ok()) return forward_error(std::move(point));

  // Slice the first position of the shared tensor for the query path alone.
  const std::string sliced = fresh_name(producer, graph, point->tensor + "/" + SLICE_PREFIX);
  const std::string starts = fresh_name(producer, graph, std::string(SLICE_PREFIX) + ".starts");
  *graph.add_initializer() = int64_tensor(starts, 0);
  const std::string ends = fresh_name(producer, graph, std::string(SLICE_PREFIX) + ".ends");
  *graph.add_initializer() = int64_tensor(ends, 1);
  const std::string axes = fresh_name(producer, graph, std::string(SLICE_PREFIX) + ".axes");
  *graph.add_initializer() = int64_tensor(axes, point->axis);
  onnx::NodeProto slice;
  slice.set_op_type("Slice");
  slice.set_name(sliced);
  slice.add_input(point->tensor);
  slice.add_input(starts);
  slice.add_input(ends);
  slice.add_input(axes);
  slice.add_output(sliced);
  graph.mutable_node(point->consumer)->set_input(point->slot, sliced);

  // Keep the needed nodes in their order, with the slice before its reader.
  google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
  for (int n = 0; n < graph.node_size(); ++n) {
    if (!needed[size_t(n)]) continue;
    if (n == point->consumer) *kept.Add() = slice;
    *kept.Add() = std::move(*graph.mutable_node(n));
  }
  graph.mutable_node()->Swap(&kept);

  onnx::ValueInfoProto output = graph.output(output_index);
  auto* dims = output.mutable_type()->mutable_tensor_type()->mutable_shape();
  if (dims->dim_size() == 4) {
    dims->mutable_dim(2)->Clear();
    dims->mutable_dim(2)->set_dim_value(1);
  }
  graph.clear_output();
  *graph.add_output() = std::move(output);
  graph.clear_value_info();  // shapes on the query path changed

  std::unordered_set<std::string> used;
  for (const onnx::NodeProto& node : graph.node()) used.insert(node.input().begin(), node.input().end());
  std::unordered_set<std::string> dropped;
  google::protobuf::RepeatedPtrField<onnx::TensorProto> kept_initializers;
  for (onnx::TensorProto& init : *graph.mutable_initializer()) {
    if (used.count(init.name()) == 0) {
      dropped.insert(init.name());
    } else {
      *kept_initializers.Add() = std::move(init);
    }
  }
  graph.mutable_initializer()->Swap(&kept_initializers);
  // Inputs that name a dropped initializer go with it; the others stay, used or not.
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> kept_inputs;
  for (onnx::ValueInfoProto& input : *graph.mutable_input()) {
    if (dropped.count(input.name()) == 0) *kept_inputs.Add() = std::move(input);
  }
  graph.mutable_input()->Swap(&kept_inputs);

  if (!model.SerializeToString(&derived.model)) return fail("the derived graph cannot be written");
  return derived;
}

}  // namespace vesk
