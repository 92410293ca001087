/*
 * Derives, without running an ONNX graph, the ranks of its tensors and which axes are known to
 * have length 1, and reads attributes and constants. Facts are seeded from initializers and graph
 * inputs, then carried through the nodes in one pass in stored order, so producers must stand
 * before their consumers. A missing entry means unknown, and a clear bit means "not known to be
 * 1", not "known to differ". Constants are held as pointers into the graph, which must therefore
 * outlive the GraphFacts and stay unchanged while it is used.
 */
#include "model/graph_facts.h"

#include <onnx/onnx.pb.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace vesk {

// The result points into `node` and is valid only while the node lives unchanged; null means the
// attribute is absent, so the operator's default applies.
const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const std::string& name) {
  for (const onnx::AttributeProto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

bool is_standard_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

namespace {

// A tensor's values of element type `type`, from its raw bytes (little-endian, as is this machine)
// or from its typed field.
template <typename T, typename Field>
std::optional<std::vector<T>> values_of(const onnx::TensorProto& tensor, int type, const Field& field) {
  // A different element type is refused, not converted: an INT32 tensor yields nothing when INT64
  // is asked for.
  if (tensor.data_type() != type) return std::nullopt;
  std::vector<T> values;
  if (tensor.has_raw_data()) {
    const std::string& raw = tensor.raw_data();
    // A length that is not a whole number of elements is refused, such as 10 bytes of 8-byte
    // values; otherwise the copy below would overrun the rounded-down vector.
    if (raw.size() % sizeof(T) != 0) return std::nullopt;
    values.resize(raw.size() / sizeof(T));
    std::memcpy(values.data(), raw.data(), raw.size());
  } else {
    values.assign(field.begin(), field.end());
  }
  return values;
}

}  // namespace

std::optional<std::vector<int64_t>> int64_values(const onnx::TensorProto& tensor) {
  return values_of<int64_t>(tensor, onnx::TensorProto::INT64, tensor.int64_data());
}

std::optional<std::vector<float>> float_values(const onnx::TensorProto& tensor) {
  return values_of<float>(tensor, onnx::TensorProto::FLOAT, tensor.float_data());
}

// Maps a tensor name to the index of the node that outputs it. Graph inputs and initializers get
// no entry unless a node also outputs that name, so a failed lookup means that no node computes
// the tensor. The indices hold only until nodes are added, removed or reordered.
std::unordered_map<std::string, int> producers(const onnx::GraphProto& graph) {
  std::unordered_map<std::string, int> producer;
  for (int n = 0; n < graph.node_size(); ++n) {
    for (const std::string& output : graph.node(n).output()) producer[output] = n;
  }
  return producer;
}

GraphFacts::GraphFacts(const onnx::GraphProto& graph) {
  // Initializers come first because ONNX lets a graph input share an initializer's name; the count
  // check below then keeps the facts taken from the initializer.
  for (const onnx::TensorProto& init : graph.initializer()) add_constant(init.name(), init);
  for (const onnx::ValueInfoProto& input : graph.input()) {
    if (facts_.count(input.name()) != 0) continue;
    if (!input.type().has_tensor_type() || !input.type().tensor_type().has_shape()) continue;
    const auto& shape = input.type().tensor_type().shape();
    TensorFacts facts{shape.dim_size(), 0};
    for (int k = 0; k < shape.dim_size() && k < MAX_RANK; ++k) {
      // A symbolic or absent dimension, such as a variable batch size, leaves its bit clear.
      if (shape.dim(k).has_dim_value() && shape.dim(k).dim_value() == 1) facts.unit_axes |= bit(k);
    }
    if (facts.rank <= MAX_RANK) facts_[input.name()] = facts;
  }
  for (const onnx::NodeProto& node : graph.node()) infer(node);
}

const TensorFacts* GraphFacts::find(const std::string& name) const {
  auto it = facts_.find(name);
  return it == facts_.end() ? nullptr : &it->second;
}

const onnx::TensorProto* GraphFacts::constant(const std::string& name) const {
  auto it = constants_.find(name);
  return it == constants_.end() ? nullptr : it->second;
}

// Nothing is returned both for a name that is not a constant and for a constant of another element
// type; callers treat either as unknown.
std::optional<std::vector<int64_t>> GraphFacts::constant_ints(const std::string& name) const {
  const onnx::TensorProto* tensor = constant(name);
  if (tensor == nullptr) return std::nullopt;
  return int64_values(*tensor);
}

std::optional<std::vector<float>> GraphFacts::constant_floats(const std::string& name) const {
  const onnx::TensorProto* tensor = constant(name);
  if (tensor == nullptr) return std::nullopt;
  return float_values(*tensor);
}

void GraphFacts::add_constant(const std::string& name, const onnx::TensorProto& tensor) {
  // The pointer is stored before the rank check, so a constant with too many axes for the bit mask
  // can still be read by value, though it gets no facts.
  constants_[name] = &tensor;
  TensorFacts facts{tensor.dims_size(), 0};
  if (facts.rank > MAX_RANK) return;
  for (int k = 0; k < tensor.dims_size(); ++k) {
    if (tensor.dims(k) == 1) facts.unit_axes |= bit(k);
  }
  facts_[name] = facts;
}

void GraphFacts::set(const onnx::NodeProto& node, int output, TensorFacts facts) {
  if (output < node.output_size() && facts.rank >= 0 && facts.rank <= MAX_RANK) {
    // Clears bits at or above the rank, so that the mask speaks only of axes that exist; rank 3
    // keeps axes 0 to 2. At MAX_RANK every bit is a real axis, so the whole mask is kept.
    facts.unit_axes &= facts.rank == MAX_RANK ? ~uint64_t{0} : bit(facts.rank) - 1;
    facts_[node.output(output)] = facts;
  }
}

// Reads the axes of Squeeze or Unsqueeze from the attribute (older operator sets) or from a
// constant second input (newer ones). `rank` is the rank the axes count against, so with rank 4
// the axis -1 becomes 3. Absent, non-constant or out-of-range axes yield nothing, and the caller
// then records no facts.
std::optional<std::vector<int>> GraphFacts::axes_of(const onnx::NodeProto& node, int rank) const {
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

// Returning early records nothing for the node's output, so uncertainty passes on to the nodes
// that depend on it instead of turning into a wrong fact.
void GraphFacts::infer(const onnx::NodeProto& node) {
  if (!is_standard_domain(node.domain())) return;
  const std::string& op = node.op_type();
  auto input = [&](int k) -> const TensorFacts* {
    // ONNX marks an omitted optional input with an empty name; it is reported as null, like a
    // tensor without facts.
    return k < node.input_size() && !node.input(k).empty() ? find(node.input(k)) : nullptr;
  };
  if (op == "Constant") {
    if (const onnx::AttributeProto* value = attribute(node, "value"); value != nullptr && value->has_t()) {
      // Registered like an initializer, so later nodes can read its values, for example as a
      // Reshape shape or as axes.
      if (node.output_size() == 1) add_constant(node.output(0), value->t());
    } else if (attribute(node, "value_float") || attribute(node, "value_int")) {
      set(node, 0, TensorFacts{0, 0});
    } else if (attribute(node, "value_floats") || attribute(node, "value_ints")) {
      set(node, 0, TensorFacts{1, 0});
    }
    return;
  }
  static const std::unordered_set<std::string> broadcasting = {"Add",     "Sub",   "Mul", "Div", "Pow", "Equal", "Less",
                                                               "Greater", "Where", "And", "Or",  "Max", "Min"};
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
      // One unknown operand could raise the rank or lengthen an axis, so nothing can be said of
      // the result.
      if (facts == nullptr) return;
      operands.push_back(facts);
      out.rank = std::max(out.rank, facts->rank);
    }
    for (int axis = 0; axis < out.rank; ++axis) {
      bool unit = true;
      for (const TensorFacts* facts : operands) {
        // Broadcasting aligns shapes at their last axis. For ranks 3 and 1, output axis 2 is axis
        // 0 of the smaller operand, while output axes 0 and 1 give -2 and -1: it has no such axis
        // and counts as length 1 there. An output axis is marked only if no operand may be longer.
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
    // A one-dimensional operand makes MatMul drop an axis, so the larger rank is right only when
    // both have at least two.
    if (a == nullptr || b == nullptr || a->rank < 2 || b->rank < 2) return;
    set(node, 0, TensorFacts{std::max(a->rank, b->rank), 0});
  } else if (op == "Transpose") {
    const TensorFacts* in = input(0);
    if (in == nullptr) return;
    const onnx::AttributeProto* perm = attribute(node, "perm");
    TensorFacts out{in->rank, 0};
    for (int axis = 0; axis < in->rank; ++axis) {
      // Output axis `axis` comes from input axis `from`. With perm {0, 2, 1}, a unit input axis 1
      // becomes unit output axis 2. Without perm the axes are reversed: at rank 3, output 0 comes
      // from input 2. A perm that is too short gives -1 and stops the inference.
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
      // The entries 0 and -1 stand for lengths not written in the shape, so their bits stay clear:
      // {0, -1, 1} gives rank 3 with only axis 2 marked.
      if ((*shape)[k] == 1) out.unit_axes |= bit(static_cast<int>(k));
    }
    set(node, 0, out);
  } else if (op == "Unsqueeze" || op == "Squeeze") {
    const TensorFacts* in = input(0);
    if (in == nullptr) return;
    if (op == "Squeeze") {
      auto axes = axes_of(node, in->rank);
      // Squeeze without axes removes every axis of length 1, and the mask may not know them all,
      // so the resulting rank cannot be told.
      if (!axes) return;
      set(node, 0, TensorFacts{in->rank - static_cast<int>(axes->size()), 0});
      return;
    }
    std::vector<int64_t> count;
    const onnx::AttributeProto* attr = attribute(node, "axes");
    // The number of new axes is needed before their values, since negative axes count against the
    // output rank, which is the input rank plus this number.
    const size_t inserted = attr != nullptr
                                ? size_t(attr->ints_size())
                                : (node.input_size() > 1 ? constant_ints(node.input(1)).value_or(count).size() : 0);
    if (inserted == 0) return;
    const int rank = in->rank + static_cast<int>(inserted);
    auto axes = axes_of(node, rank);
    if (!axes) return;
    TensorFacts out{rank, 0};
    int from = 0;
    // Inserted axes have length 1, and the others take the input's axes in order through `from`.
    // For an input of rank 2 and axes {0, -1}, the output has rank 4: axes 0 and 3 are new, and
    // axes 1 and 2 carry the bits of input axes 0 and 1.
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
    // Gather replaces one data axis with all axes of the indices: data of rank 3 gives rank 3 with
    // a vector of indices and rank 2 with a scalar one.
    if (data == nullptr || indices == nullptr || data->rank < 1) return;
    set(node, 0, TensorFacts{data->rank + indices->rank - 1, 0});
  } else if (op == "Shape" || op == "Range") {
    set(node, 0, TensorFacts{1, 0});
  } else if (op == "Slice" || op == "Concat") {
    // The rank carries over from the first input, but lengths may change along the sliced or
    // joined axes, so no axis is marked.
    const TensorFacts* in = input(0);
    if (in == nullptr) return;
    set(node, 0, TensorFacts{in->rank, 0});
  }
}

// Rebuilds the initializer list in its old order. Pointers taken into it earlier, including those
// held by a GraphFacts, must not be used afterwards.
void drop_unused_initializers(onnx::GraphProto& graph) {
  std::unordered_set<std::string> used;
  for (const onnx::NodeProto& node : graph.node()) used.insert(node.input().begin(), node.input().end());
  // A graph may return an initializer directly, without any node reading it.
  for (const onnx::ValueInfoProto& output : graph.output()) used.insert(output.name());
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
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> kept_inputs;
  for (onnx::ValueInfoProto& input : *graph.mutable_input()) {
    // An input listed for a dropped initializer goes with it; left behind, it would have no
    // default value and callers would have to supply it. Other inputs stay, even if no node reads
    // them.
    if (dropped.count(input.name()) == 0) *kept_inputs.Add() = std::move(input);
  }
  graph.mutable_input()->Swap(&kept_inputs);
}

}  // namespace vesk
