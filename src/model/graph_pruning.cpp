/*
 * Derives from a serialized ONNX model a smaller one that computes only attention_6, and of it
 * only the first query position. It marks the nodes that output depends on, then QueryPathWalk
 * follows the query rows up from the Softmax to the first tensor that has other readers too. A
 * Slice placed there feeds the query path alone, while the other readers keep all positions. The
 * remaining nodes, outputs and initializers are then dropped, and the result may be passed to the
 * block fusion. A structure the walk does not recognise ends in a failure with a reason.
 */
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

#include "model/graph_facts.h"

namespace vesk {
namespace {

// The failure messages in derive_first_row_graph spell this name out, so change them together.
constexpr const char* ATTENTION_OUTPUT = "attention_6";
constexpr const char* SLICE_PREFIX = "vesk.first_row";

int64_t standard_opset(const onnx::ModelProto& model) {
  for (const onnx::OperatorSetIdProto& set : model.opset_import()) {
    if (is_standard_domain(set.domain())) return set.version();
  }
  // Without an import of the standard domain the version counts as 0, which the caller's minimum
  // then refuses.
  return 0;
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
    // A name without a producer is an initializer or a graph input. Skipping nodes already marked
    // means each node is expanded once, however many paths lead to it.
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
  // The consumer is an index into the node list as it stands before pruning, and the slot is the
  // one input to redirect.
  std::string tensor;
  int axis = 0;
  int consumer = -1;
  int slot = 0;
};

// Keeps references to the graph, the facts and the producer map, which must outlive it. The flags
// in needed are read by the constructor alone.
class QueryPathWalk {
 public:
  QueryPathWalk(const onnx::GraphProto& graph, const GraphFacts& facts,
                const std::unordered_map<std::string, int>& producer, const std::vector<bool>& needed)
      : graph_(graph), facts_(facts), producer_(producer) {
    for (int n = 0; n < graph.node_size(); ++n) {
      // Readers that will be pruned do not count. Otherwise a tensor also read by a dropped node
      // would look shared and stop the walk too early.
      if (!needed[size_t(n)]) continue;
      for (const std::string& input : graph.node(n).input()) ++uses_[input];
    }
  }

  // Walks up from input 0 of the Softmax node `softmax`, whose query axis is `axis`.
  Result<SlicePoint> walk(int softmax, int axis) const {
    // Follows one chain of producers. Scores have queries on axis 2; a Transpose with perm [0, 2,
    // 1, 3] moves them to axis 1 of [batch, sequence, heads, size], and they stay on axis 1
    // through the Reshape and Add above it.
    int consumer = softmax;
    int slot = 0;
    // A bound on the steps, so that a malformed graph with a cycle ends in a failure.
    for (int steps = 0; steps < 4096; ++steps) {
      const onnx::NodeProto& reader = graph_.node(consumer);
      const std::string& tensor = reader.input(slot);
      const TensorFacts* facts = facts_.find(tensor);
      if (facts == nullptr) return fail("the rank of " + tensor + " is not known");
      if (axis < 0 || axis >= facts->rank) return fail("the query axis leaves " + tensor);
      if (facts_.constant(tensor) != nullptr) return fail("the query rows come from the constant " + tensor);
      auto found = producer_.find(tensor);
      if (found == producer_.end()) return fail("the query rows come from the graph input " + tensor);
      // Other needed nodes, such as those making the keys, read this tensor in full, so the slice
      // cannot go any higher. The entry exists because the consumer reads the tensor.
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
    // Shapes align from the right. A bias of rank 1 against rank 3 and axis 1 gives 1 - (3 - 1) =
    // -1: it has no such axis, so it is the same for each row.
    const int aligned = axis - (rank - facts->rank);
    return aligned < 0 || (facts->unit_axes & bit(aligned)) != 0;
  }

  // Which input of `node` carries the query rows of its output, and on which axis.
  Result<Step> step(int n, int axis, int rank) const {
    // Maps an axis of the node's output to the input and axis it comes from. An operator is
    // accepted only under conditions that keep each query row separate; anything else fails.
    const onnx::NodeProto& node = graph_.node(n);
    const std::string& op = node.op_type();
    if (!is_standard_domain(node.domain())) return fail("the query path passes " + node.domain() + "." + op);
    if (node.output_size() < 1) return fail("a node without outputs");
    if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
      if (node.input_size() != 2) return fail(op + " without two inputs");
      const bool free0 = broadcast_free(node.input(0), axis, rank);
      const bool free1 = broadcast_free(node.input(1), axis, rank);
      // Exactly one operand may vary along the query axis. If both did, both would need slicing;
      // if neither does, there is no operand to follow.
      if (free0 == free1) return fail(op + " " + node.name() + " does not broadcast one operand along the query axis");
      const int slot = free0 ? 1 : 0;
      const TensorFacts* chain = facts_.find(node.input(slot));
      // With equal ranks the axis number means the same in the operand and in the result.
      if (chain == nullptr || chain->rank != rank) return fail(op + " " + node.name() + " changes the rank");
      return Step{slot, axis};
    }
    // Both keep the shape of input 0, so the axis stays where it is.
    if (op == "Cast" || op == "DynamicQuantizeLinear") {
      if (node.input_size() < 1) return fail(op + " without input");
      return Step{0, axis};
    }
    if (op == "MatMul" || op == "MatMulInteger") {
      const TensorFacts* a = facts_.find(node.input(0));
      const TensorFacts* b = facts_.find(node.input(1));
      if (a == nullptr || b == nullptr) return fail(op + " " + node.name() + " has operands of unknown rank");
      if (a->rank != rank) return fail(op + " " + node.name() + " broadcasts its first operand");
      // Row i of a product depends on row i of the first operand and on the whole second one, so
      // slicing the first operand is enough.
      if (axis != rank - 2) {
        // Rows along a batch axis are sliced only when the second operand is the same for all of them.
        if (axis >= rank - 2 || !broadcast_free(node.input(1), axis, rank)) {
          return fail(op + " " + node.name() + " does not take the query rows as its rows");
        }
      }
      // Input 2 is the optional zero point of the first operand. With one value per row it would
      // have to be sliced too, and only one tensor is.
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
      // Output axis k is input axis perm[k]: with [0, 2, 1, 3], axis 2 comes from axis 1.
      return Step{0, static_cast<int>(perm->ints(axis))};
    }
    if (op == "Reshape") {
      // Under allowzero a 0 no longer means "copy this extent", which the test below relies on.
      if (const onnx::AttributeProto* zero = attribute(node, "allowzero"); zero != nullptr && zero->i() != 0) {
        return fail("Reshape " + node.name() + " with allowzero");
      }
      auto shape = node.input_size() > 1 ? facts_.constant_ints(node.input(1)) : std::nullopt;
      if (!shape || int(shape->size()) != rank) return fail("Reshape " + node.name() + " to a shape not in the file");
      // The axes up to the query axis are copied; the rest only splits or merges later ones.
      for (int k = 0; k <= axis; ++k) {
        // For shape [0, 0, 12, 32] and axis 1, entries 0 and 1 are both 0. A copied extent also
        // follows the slice down to 1, where a fixed number would no longer fit.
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
  // How often the needed nodes read each tensor.
  std::unordered_map<std::string, int> uses_;
};

// Bodies of If or Loop can read outer tensors without listing them as node inputs, so
// needed_nodes() and the use counts would miss those reads.
bool holds_subgraphs(const onnx::GraphProto& graph) {
  for (const onnx::NodeProto& node : graph.node()) {
    for (const onnx::AttributeProto& a : node.attribute()) {
      if (a.has_g() || a.graphs_size() > 0) return true;
    }
  }
  return false;
}

// External data is located relative to the model file, and only the model's bytes are at hand
// here.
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
  // Slice takes its starts, ends and axes as one-dimensional tensors, hence one axis of extent 1
  // rather than a scalar.
  tensor.add_dims(1);
  tensor.add_int64_data(value);
  return tensor;
}

// A tensor name not yet used in the graph.
std::string fresh_name(const std::unordered_map<std::string, int>& producer, const onnx::GraphProto& graph,
                       const std::string& base) {
  // Built anew from the graph on each call, and nothing is reserved: the caller adds each
  // initializer before asking for the next name.
  std::unordered_set<std::string> taken;
  for (const onnx::TensorProto& init : graph.initializer()) taken.insert(init.name());
  for (const onnx::ValueInfoProto& input : graph.input()) taken.insert(input.name());
  std::string name = base;
  for (int k = 1; producer.count(name) != 0 || taken.count(name) != 0; ++k) name = base + "_" + std::to_string(k);
  return name;
}

}  // namespace

// Checks the model first, then finds the slice point, and only then edits the graph. The node
// indices and facts gathered before the edits are not used once the nodes have been moved.
Result<DerivedGraph> derive_first_row_graph(std::string_view model_bytes, bool fuse_blocks) {
  onnx::ModelProto model;
  // The parser takes its size as an int, so a larger buffer is refused before the conversion.
  if (model_bytes.size() > size_t(INT32_MAX) || !model.ParseFromArray(model_bytes.data(), int(model_bytes.size()))) {
    return fail("not an ONNX model the schema reads");
  }
  onnx::GraphProto& graph = *model.mutable_graph();
  // From opset 13 on, Softmax without an axis runs over the last one, and the axis check below
  // depends on that.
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
  // Recorded before the outputs are cleared, so the caller still learns what the full model
  // declared. An extent without a fixed number is stored as -1.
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
  // Axis 2 of the scores [batch, heads, queries, keys] is the query axis.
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
  // The range from 0 to 1 keeps the axis with extent 1, so ranks further down do not change.
  slice.add_input(ends);
  slice.add_input(axes);
  slice.add_output(sliced);
  // Redirects this one input; the tensor's other readers still get all positions.
  graph.mutable_node(point->consumer)->set_input(point->slot, sliced);

  // Keep the needed nodes in their order, with the slice before its reader.
  google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
  for (int n = 0; n < graph.node_size(); ++n) {
    if (!needed[size_t(n)]) continue;
    // The tensor's producer comes earlier than its reader in the list, so this spot keeps
    // producers before readers.
    if (n == point->consumer) *kept.Add() = slice;
    *kept.Add() = std::move(*graph.mutable_node(n));
  }
  graph.mutable_node()->Swap(&kept);

  // Copied out before clear_output() destroys the original.
  onnx::ValueInfoProto output = graph.output(output_index);
  auto* dims = output.mutable_type()->mutable_tensor_type()->mutable_shape();
  if (dims->dim_size() == 4) {
    // The declared query extent becomes 1 like the computed one, replacing a symbolic or larger
    // extent.
    dims->mutable_dim(2)->Clear();
    dims->mutable_dim(2)->set_dim_value(1);
  }
  graph.clear_output();
  *graph.add_output() = std::move(output);
  graph.clear_value_info();  // shapes on the query path changed

  // Runs on the pruned node list, so weights used only by dropped nodes go as well.
  drop_unused_initializers(graph);

  // attention_6 is a graph output, so its own Softmax does not match the attention pattern;
  // earlier blocks still can.
  if (fuse_blocks) derived.fused = fuse_encoder_blocks(model);
  if (!model.SerializeToString(&derived.model)) return fail("the derived graph cannot be written");
  return derived;
}

}  // namespace vesk
