/*
 * Matches groups of nodes around the Softmax and Erf nodes of an ONNX graph and puts one
 * com.microsoft operator in place of each group that fits. Fusion first indexes which node makes
 * and which nodes read each tensor, and the matchers walk that index up and down from their
 * starting node. A match leaves the graph alone: it marks the old nodes in removed_ and files the
 * new node under the index of the block's last node. Only after the whole pass does rebuild()
 * write the node list, so node indices stay valid during matching. A Fusion object serves one
 * run().
 */
#include "model/graph_fusion.h"

#include <onnx/onnx.pb.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/graph_facts.h"

namespace vesk {
namespace {

constexpr const char* FUSED_DOMAIN = "com.microsoft";
constexpr const char* NAME_PREFIX = "vesk.fused/";
// Compared with == in fuse_gelu, so the graph's constant has to round to this very float; a
// neighbouring value leaves the block unfused.
constexpr float INVERSE_SQRT2 = 0.70710678118654752f;
// The largest mask value taken: exp of it is 0 in float, whatever the (reasonable) score.
constexpr float MASK_VALUE_BOUND = -1e4f;

// Appends without looking for an existing attribute of that name, so it suits freshly made nodes.
// The caller must set the type along with the value.
onnx::AttributeProto* add_attribute(onnx::NodeProto& node, const std::string& name) {
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  return a;
}

void set_int(onnx::NodeProto& node, const std::string& name, int64_t value) {
  onnx::AttributeProto* a = add_attribute(node, name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

void set_float(onnx::NodeProto& node, const std::string& name, float value) {
  onnx::AttributeProto* a = add_attribute(node, name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(value);
}

// Matching and rewriting state for one graph. The maps are filled once from the graph as given and
// are not updated when blocks are matched; removed_ is what tells the matchers that a node is
// already taken.
class Fusion {
 public:
  explicit Fusion(onnx::GraphProto& graph)
      : graph_(graph), facts_(graph), producer_(producers(graph)), removed_(size_t(graph.node_size()), false) {
    for (int n = 0; n < graph.node_size(); ++n) {
      for (const std::string& input : graph.node(n).input()) {
        // ONNX writes an omitted optional input as an empty name, which is no tensor and must not
        // be counted as one.
        if (input.empty()) continue;
        // Counts reads, not readers: Mul(a, a) gives a two uses, so it does not pass as read once.
        ++uses_[input];
        readers_[input].push_back(n);
      }
    }
    // Adding 2 rather than 1 matters for an output that no node reads: with 1 it would look like a
    // tensor read once. An output with two readers ends at 4 and so also fails the "exactly 2"
    // test in fuse_gelu.
    for (const onnx::ValueInfoProto& output : graph.output()) uses_[output.name()] += 2;  // never removed
    for (const onnx::TensorProto& init : graph.initializer()) names_.insert(init.name());
    for (const onnx::ValueInfoProto& input : graph.input()) names_.insert(input.name());
    for (const auto& [name, node] : producer_) names_.insert(name);
  }

  // Goes through the nodes in graph order and tries a match at each Softmax and Erf. With no match
  // the graph is left untouched, its unused initializers included.
  FusedBlocks run() {
    FusedBlocks fused;
    for (int n = 0; n < graph_.node_size(); ++n) {
      const onnx::NodeProto& node = graph_.node(n);
      if (removed_[size_t(n)] || !is_standard_domain(node.domain())) continue;
      if (node.op_type() == "Softmax" && fuse_attention(n)) ++fused.attention;
      if (node.op_type() == "Erf" && fuse_gelu(n)) ++fused.gelu;
    }
    if (fused.attention + fused.gelu > 0) rebuild();
    return fused;
  }

 private:
  // The index of the live node of type `op` that makes `tensor`, or -1.
  int made_by(const std::string& tensor, const char* op) const {
    auto it = producer_.find(tensor);
    // A producer that went into an earlier block counts as absent, so two blocks cannot claim the
    // same node.
    if (it == producer_.end() || removed_[size_t(it->second)]) return -1;
    const onnx::NodeProto& node = graph_.node(it->second);
    // The size checks let callers read input(0) of the returned node without testing again.
    if (node.op_type() != op || !is_standard_domain(node.domain()) || node.output_size() < 1 || node.input_size() < 1) {
      return -1;
    }
    return it->second;
  }
  const onnx::NodeProto& node(int n) const { return graph_.node(n); }
  // True when `tensor` is read once (by the block being matched) and is no graph output.
  bool single_use(const std::string& tensor) const {
    // A tensor nobody reads has no entry here and is not single use either.
    auto it = uses_.find(tensor);
    return it != uses_.end() && it->second == 1;
  }
  // The only node reading `tensor`, when it is of type `op`.
  int sole_reader(const std::string& tensor, const char* op) const {
    if (!single_use(tensor)) return -1;
    // A count of 1 can only come from one node input, because graph outputs add 2. So readers_ has
    // exactly one entry for the tensor and at() cannot throw.
    const int n = readers_.at(tensor).front();
    if (removed_[size_t(n)] || node(n).op_type() != op || !is_standard_domain(node(n).domain()) ||
        node(n).output_size() < 1) {
      return -1;
    }
    return n;
  }
  // Accepts a constant with exactly one float value whatever its shape, [] or [1] alike. An empty
  // result compares unequal to any float, so callers can test the value with == directly.
  std::optional<float> scalar(const std::string& tensor) const {
    const onnx::TensorProto* constant = facts_.constant(tensor);
    if (constant == nullptr) return std::nullopt;
    auto values = float_values(*constant);
    if (!values || values->size() != 1) return std::nullopt;
    return values->front();
  }
  // The float values of a one-dimensional constant.
  std::optional<std::vector<float>> vector_constant(const std::string& tensor) const {
    const onnx::TensorProto* constant = facts_.constant(tensor);
    if (constant == nullptr || constant->dims_size() != 1) return std::nullopt;
    return float_values(*constant);
  }
  // The last extent of `tensor` when the graph fixes it: a constant's, a product with a
  // constant matrix's, a per-tensor quantization scale's (1), and through Cast and the
  // broadcasting arithmetic over such tensors.
  std::optional<int64_t> last_extent(const std::string& tensor, int depth = 0) const {
    // A rank 0 constant counts as extent 1 because it broadcasts like one.
    if (const onnx::TensorProto* constant = facts_.constant(tensor)) {
      return constant->dims_size() == 0 ? 1 : constant->dims(constant->dims_size() - 1);
    }
    auto it = producer_.find(tensor);
    // The depth limit bounds the recursion, which can branch at arithmetic nodes. Giving up yields
    // "unknown", and the callers then leave the block unfused.
    if (depth > 16 || it == producer_.end()) return std::nullopt;
    const onnx::NodeProto& n = node(it->second);
    if (!is_standard_domain(n.domain()) || n.input_size() < 1) return std::nullopt;
    const std::string& op = n.op_type();
    if ((op == "MatMul" || op == "MatMulInteger") && n.input_size() >= 2) {
      const onnx::TensorProto* weight = facts_.constant(n.input(1));
      // The product takes its last extent from the second operand: [batch, sequence, 384] times
      // [384, 1536] ends in 1536. A one-dimensional operand has no such column axis.
      if (weight == nullptr || weight->dims_size() < 2) return std::nullopt;
      return weight->dims(weight->dims_size() - 1);
    }
    if (op == "DynamicQuantizeLinear") {
      // Output 0 is the quantized data and has the input's shape; the other outputs are one scale
      // and one zero point for the whole tensor.
      if (n.output(0) == tensor) return last_extent(n.input(0), depth + 1);
      return 1;
    }
    if (op == "Cast") return last_extent(n.input(0), depth + 1);
    if ((op == "Mul" || op == "Add" || op == "Sub" || op == "Div") && n.input_size() == 2) {
      auto a = last_extent(n.input(0), depth + 1);
      auto b = a ? last_extent(n.input(1), depth + 1) : std::nullopt;
      if (!a || !b) return std::nullopt;
      // Broadcasting rule for one axis: 384 with 384 or with 1 gives 384, and 1 with 384 gives
      // 384. Two different extents that are both above 1 fall through to "unknown".
      if (*a == *b || *b == 1) return a;
      if (*a == 1) return b;
    }
    return std::nullopt;
  }
  // The operand of the two-input node `n` that is not `known` (which must be one of them).
  const std::string* other_input(int n, const std::string& known) const {
    // The returned pointer refers to a name inside the node, so it must not be used after
    // rebuild() has moved the nodes.
    if (node(n).input_size() != 2) return nullptr;
    if (node(n).input(0) == known) return &node(n).input(1);
    if (node(n).input(1) == known) return &node(n).input(0);
    return nullptr;
  }
  std::optional<std::vector<int64_t>> perm(int n) const {
    const onnx::AttributeProto* a = attribute(node(n), "perm");
    // ONNX reverses the axes when perm is absent. That case is reported as empty, which matches
    // none of the orders the callers ask for.
    if (a == nullptr) return std::nullopt;
    return std::vector<int64_t>(a->ints().begin(), a->ints().end());
  }
  // The constant shape of Reshape `n`, when it copies zeros as the input's extents.
  std::optional<std::vector<int64_t>> reshape_to(int n) const {
    // With allowzero set, a 0 in the shape is a literal extent of zero, and the callers' tests for
    // 0 as "copied axis" would be wrong.
    if (const onnx::AttributeProto* zero = attribute(node(n), "allowzero"); zero != nullptr && zero->i() != 0) {
      return std::nullopt;
    }
    if (node(n).input_size() != 2) return std::nullopt;
    return facts_.constant_ints(node(n).input(1));
  }

  // One of the per-head query, key or value tensors: Transpose(Reshape(Add(x, bias))).
  struct HeadPath {
    // The tensor before the bias is added; it stays in the graph and becomes an input of the fused
    // node.
    std::string projection;
    // A copy of the heads * size bias values, later joined with those of the other two paths.
    std::vector<float> bias;
    int64_t heads = 0;
    int64_t size = 0;
    // Nodes the fused operator makes redundant, to be marked removed if the whole block matches.
    std::vector<int> nodes;
  };
  // Walks up from the per-head tensor through Transpose, Reshape and Add, and returns empty at the
  // first mismatch. It changes no state, so a failed path needs no undoing. The caller checks that
  // the starting tensor itself is read once.
  std::optional<HeadPath> head_path(const std::string& tensor, const std::vector<int64_t>& expected_perm) const {
    HeadPath path;
    const int transpose = made_by(tensor, "Transpose");
    if (transpose < 0 || perm(transpose) != expected_perm) return std::nullopt;
    const int reshape = made_by(node(transpose).input(0), "Reshape");
    // The tensors between these nodes vanish with the block, so another reader would be left
    // without a producer.
    if (reshape < 0 || !single_use(node(transpose).input(0))) return std::nullopt;
    auto shape = reshape_to(reshape);
    // Zeros copy the batch and sequence axes. Heads and size must be given as positive numbers,
    // since a -1 would leave the split unknown.
    if (!shape || shape->size() != 4 || (*shape)[0] != 0 || (*shape)[1] != 0 || (*shape)[2] <= 0 || (*shape)[3] <= 0) {
      return std::nullopt;
    }
    path.heads = (*shape)[2];
    path.size = (*shape)[3];
    const std::string& summed = node(reshape).input(0);
    const int add = made_by(summed, "Add");
    if (add < 0 || !single_use(summed) || node(add).input_size() != 2) return std::nullopt;
    // Add is commutative, so either operand may be the bias; input k is tried as the projection
    // and input 1 - k as the bias.
    for (int k = 0; k < 2 && path.projection.empty(); ++k) {
      auto bias = vector_constant(node(add).input(1 - k));
      // With 12 heads of size 32 the bias must hold 384 values. A bias of one value, which Add
      // would broadcast, is refused.
      if (!bias || int64_t(bias->size()) != path.heads * path.size) continue;
      const std::string& projection = node(add).input(k);
      const TensorFacts* facts = facts_.find(projection);
      // The projection must be as wide as the bias. If its last extent were 1, the Add would widen
      // it, while the fused node would be handed the narrow tensor.
      if (facts == nullptr || facts->rank != 3 || last_extent(projection) != path.heads * path.size) continue;
      path.projection = projection;
      path.bias = std::move(*bias);
    }
    if (path.projection.empty()) return std::nullopt;
    path.nodes = {transpose, reshape, add};
    return path;
  }

  // The key mask Unsqueeze(Mul(Cast(flags, float), value), [1, 2]): the boolean flags of
  // masked keys [batch, keys] and the value added to their scores.
  struct KeyMask {
    std::string flags;
    float value = 0;
  };
  // The mask nodes are only read here, not collected for removal, and need not be single use:
  // several blocks may share one mask.
  std::optional<KeyMask> key_mask(const std::string& tensor) const {
    const int unsqueeze = made_by(tensor, "Unsqueeze");
    if (unsqueeze < 0) return std::nullopt;
    std::optional<std::vector<int64_t>> axes;
    // Older opsets give the axes as an attribute, opset 13 and later as a second input.
    if (const onnx::AttributeProto* a = attribute(node(unsqueeze), "axes")) {
      axes = std::vector<int64_t>(a->ints().begin(), a->ints().end());
    } else if (node(unsqueeze).input_size() == 2) {
      axes = facts_.constant_ints(node(unsqueeze).input(1));
    }
    // These axes turn [batch, keys] into [batch, 1, 1, keys], which broadcasts over heads and
    // queries, so the mask depends on the key alone.
    if (axes != std::vector<int64_t>{1, 2}) return std::nullopt;
    const int mul = made_by(node(unsqueeze).input(0), "Mul");
    if (mul < 0 || node(mul).input_size() != 2) return std::nullopt;
    for (int k = 0; k < 2; ++k) {
      auto value = scalar(node(mul).input(1 - k));
      const int cast = made_by(node(mul).input(k), "Cast");
      if (!value || cast < 0) continue;
      const onnx::AttributeProto* to = attribute(node(cast), "to");
      if (to == nullptr || to->i() != onnx::TensorProto::FLOAT) continue;
      const std::string& flags = node(cast).input(0);
      // GraphFacts records no element types, so the type is proved by the operator that makes the
      // tensor. It must be boolean because padding_mask() applies Not to it.
      static const std::unordered_set<std::string> boolean_ops = {
          "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual", "Not", "And", "Or", "Xor"};
      auto made = producer_.find(flags);
      if (made == producer_.end() || boolean_ops.count(node(made->second).op_type()) == 0 ||
          !is_standard_domain(node(made->second).domain())) {
        continue;
      }
      const TensorFacts* facts = facts_.find(flags);
      if (facts == nullptr || facts->rank != 2) continue;
      // The fused operator adds the value in its product of queries and keys: the same
      // result when the masked keys' probabilities are 0 either way.
      if (!(*value <= MASK_VALUE_BOUND)) continue;
      return KeyMask{flags, *value};
    }
    return std::nullopt;
  }

  // Starts at the Softmax, follows its result down to the final Reshape, then follows its input up
  // to the three projections. Every test comes before the first change of state, so a return of
  // false leaves nothing behind.
  bool fuse_attention(int softmax) {
    const onnx::NodeProto& soft = node(softmax);
    const TensorFacts* scores_facts = soft.input_size() == 1 ? facts_.find(soft.input(0)) : nullptr;
    if (scores_facts == nullptr || scores_facts->rank != 4 || soft.output_size() != 1) return false;
    // Rank 4 makes 3 and -1 the same axis. An absent attribute is read as the last axis, the
    // default since opset 13.
    if (const onnx::AttributeProto* axis = attribute(soft, "axis");
        axis != nullptr && axis->i() != -1 && axis->i() != 3) {
      return false;
    }
    // Probabilities times values, back to [batch, sequence, heads * size].
    const int product = sole_reader(soft.output(0), "MatMul");
    // MatMul is not commutative: the probabilities have to be the left operand.
    if (product < 0 || node(product).input_size() != 2 || node(product).input(0) != soft.output(0)) return false;
    const int merge = sole_reader(node(product).output(0), "Transpose");
    // Swaps heads and sequence back, from [batch, heads, sequence, size] to [batch, sequence,
    // heads, size].
    if (merge < 0 || perm(merge) != std::vector<int64_t>{0, 2, 1, 3}) return false;
    const int flatten = sole_reader(node(merge).output(0), "Reshape");
    if (flatten < 0) return false;

    // Scores: MatMul(queries, keys) * scale [+ mask].
    std::vector<int> nodes = {softmax, product, merge};
    std::string scaled = soft.input(0);
    std::optional<KeyMask> mask;
    // Without an Add the block has no mask. With one, the other operand must be a recognised key
    // mask, otherwise the block is refused, as the fused node would lose that term.
    if (const int add = made_by(scaled, "Add"); add >= 0 && single_use(scaled) && node(add).input_size() == 2) {
      for (int k = 0; k < 2 && !mask; ++k) {
        if (made_by(node(add).input(k), "Mul") < 0) continue;
        mask = key_mask(node(add).input(1 - k));
        if (mask) scaled = node(add).input(k);
      }
      if (!mask) return false;
      nodes.push_back(add);
    }
    const int scale_mul = made_by(scaled, "Mul");
    if (scale_mul < 0 || !single_use(scaled) || node(scale_mul).input_size() != 2) return false;
    std::optional<float> scale;
    int scores = -1;
    // The scalar may be on either side of the Mul. The loop stops at the first order that fits, so
    // when scores is set, scale holds the matching value and can be dereferenced below.
    for (int k = 0; k < 2 && scores < 0; ++k) {
      scale = scalar(node(scale_mul).input(1 - k));
      scores = scale ? made_by(node(scale_mul).input(k), "MatMul") : -1;
      if (scores >= 0 && !single_use(node(scale_mul).input(k))) scores = -1;
    }
    // (The fused operator reads a scale of 0 as "the default".)
    if (scores < 0 || node(scores).input_size() != 2 || !std::isfinite(*scale) || *scale == 0) return false;
    nodes.push_back(scale_mul);
    nodes.push_back(scores);

    const std::string& queries = node(scores).input(0);
    const std::string& keys = node(scores).input(1);
    const std::string& values = node(product).input(1);
    // Besides protecting outside readers, this refuses a block in which two of the three are the
    // same tensor, since that tensor would have two uses.
    if (!single_use(queries) || !single_use(keys) || !single_use(values)) return false;
    auto q = head_path(queries, {0, 2, 1, 3});
    // The keys' order already includes the transposition for the product: [batch, heads, sequence,
    // size] times [batch, heads, size, sequence] gives one score per query and key.
    auto k = head_path(keys, {0, 2, 3, 1});
    auto v = head_path(values, {0, 2, 1, 3});
    if (!q || !k || !v) return false;
    if (q->heads != k->heads || q->heads != v->heads || q->size != k->size || q->size != v->size) return false;
    auto flat = reshape_to(flatten);
    // The merge must undo the split exactly, for example [0, 0, 384] for 12 heads of size 32.
    if (flat != std::vector<int64_t>{0, 0, q->heads * q->size}) return false;
    for (const HeadPath* path : {&*q, &*k, &*v}) nodes.insert(nodes.end(), path->nodes.begin(), path->nodes.end());

    const std::string bias = fresh_name(std::string(NAME_PREFIX) + node(flatten).name() + "/bias");
    // This reference holds only until new_initializers_ grows again, so nothing may be appended to
    // it before the tensor is filled.
    onnx::TensorProto& joined = new_initializers_.emplace_back();
    joined.set_name(bias);
    joined.set_data_type(onnx::TensorProto::FLOAT);
    // One vector for all three biases: 3 * 384 = 1152 values for 12 heads of size 32.
    joined.add_dims(int64_t(q->bias.size() * 3));
    std::string raw;
    for (const HeadPath* path : {&*q, &*k, &*v}) {
      // The order query, key, value is the one the operator expects. The bytes are copied as they
      // lie in memory, and ONNX raw data is little-endian, so this relies on a little-endian host.
      raw.append(reinterpret_cast<const char*>(path->bias.data()), path->bias.size() * sizeof(float));
    }
    joined.set_raw_data(std::move(raw));

    onnx::NodeProto fused;
    fused.set_op_type("MultiHeadAttention");
    fused.set_domain(FUSED_DOMAIN);
    fused.set_name(std::string(NAME_PREFIX) + node(flatten).name());
    // Inputs are positional: query, key, value, bias, key padding mask.
    fused.add_input(q->projection);
    fused.add_input(k->projection);
    fused.add_input(v->projection);
    fused.add_input(bias);
    if (mask) fused.add_input(padding_mask(mask->flags, flatten));
    // Keeping the final Reshape's output name means the nodes that read it need no change.
    fused.add_output(node(flatten).output(0));
    set_int(fused, "num_heads", q->heads);
    set_float(fused, "scale", *scale);
    if (mask) set_float(fused, "mask_filter_value", mask->value);
    nodes.push_back(flatten);
    // The final Reshape is marked as well; rebuild() finds the replacement under its index and
    // writes that instead.
    for (int n : nodes) removed_[size_t(n)] = true;
    replaced_[flatten] = std::move(fused);
    return true;
  }

  // The int32 key padding mask (1: a key to attend to) for the flags of masked keys,
  // made once before node `before`.
  std::string padding_mask(const std::string& flags, int before) {
    // Blocks that share the same flags share one mask, so the two extra nodes are made once for
    // each flags tensor.
    auto known = padding_masks_.find(flags);
    if (known != padding_masks_.end()) return known->second;
    const std::string kept = fresh_name(std::string(NAME_PREFIX) + flags + "/kept");
    std::string mask = fresh_name(std::string(NAME_PREFIX) + flags + "/key_padding_mask");
    onnx::NodeProto negate;
    negate.set_op_type("Not");
    negate.set_name(kept);
    // The flags are true for masked keys and the operator wants 1 for kept ones: true becomes
    // false and then 0, false becomes true and then 1.
    negate.add_input(flags);
    negate.add_output(kept);
    onnx::NodeProto cast;
    cast.set_op_type("Cast");
    cast.set_name(mask);
    cast.add_input(kept);
    cast.add_output(mask);
    set_int(cast, "to", onnx::TensorProto::INT32);
    // The order of these two matters: they are written out in this order, and the Cast reads what
    // the Not makes.
    inserted_before_[before].push_back(std::move(negate));
    inserted_before_[before].push_back(std::move(cast));
    padding_masks_[flags] = mask;
    return mask;
  }

  // Starts at the Erf, goes up to the shared Add and then down to the final Mul. For a = 1 the
  // pattern computes 0.5 * 1 * (1 + erf(0.7071)) = 0.5 * 1.6827, about 0.841.
  bool fuse_gelu(int erf) {
    // a = Add(x, bias); Mul(Mul(a, 0.5), Add(Erf(Mul(a, 1/sqrt(2))), 1))
    if (node(erf).input_size() != 1 || node(erf).output_size() != 1) return false;
    const std::string& erf_input = node(erf).input(0);
    const int inner = made_by(erf_input, "Mul");
    if (inner < 0 || !single_use(erf_input) || node(inner).input_size() != 2) return false;
    std::string summed;
    for (int k = 0; k < 2 && summed.empty(); ++k) {
      if (scalar(node(inner).input(1 - k)) == INVERSE_SQRT2) summed = node(inner).input(k);
    }
    const int add = summed.empty() ? -1 : made_by(summed, "Add");
    // The sum must have exactly two reads: the Mul feeding the Erf and the Mul by 0.5. The second
    // is confirmed further down, when other_input() finds the sum among that node's inputs.
    if (add < 0 || uses_.at(summed) != 2 || node(add).input_size() != 2) return false;
    const int plus_one = sole_reader(node(erf).output(0), "Add");
    if (plus_one < 0) return false;
    const std::string* one = other_input(plus_one, node(erf).output(0));
    if (one == nullptr || scalar(*one) != 1.0f) return false;
    const int product = sole_reader(node(plus_one).output(0), "Mul");
    if (product < 0) return false;
    const std::string* halved = other_input(product, node(plus_one).output(0));
    const int half = halved != nullptr && single_use(*halved) ? made_by(*halved, "Mul") : -1;
    if (half < 0) return false;
    const std::string* half_constant = other_input(half, summed);
    if (half_constant == nullptr || scalar(*half_constant) != 0.5f) return false;

    std::string x;
    std::string bias;
    for (int k = 0; k < 2 && x.empty(); ++k) {
      auto values = vector_constant(node(add).input(1 - k));
      // The bias must be as long as x's last axis, so that adding it does not widen x.
      if (!values || last_extent(node(add).input(k)) != int64_t(values->size())) continue;
      x = node(add).input(k);
      bias = node(add).input(1 - k);
    }
    if (x.empty()) return false;

    onnx::NodeProto fused;
    fused.set_op_type("BiasGelu");
    fused.set_domain(FUSED_DOMAIN);
    fused.set_name(std::string(NAME_PREFIX) + node(product).name());
    fused.add_input(x);
    // Passed by name, so this constant stays in use; fuse_attention copies its biases instead.
    fused.add_input(bias);
    fused.add_output(node(product).output(0));
    for (int n : {add, inner, erf, plus_one, half, product}) removed_[size_t(n)] = true;
    replaced_[product] = std::move(fused);
    return true;
  }

  // Tries base, base_1, base_2 and so on, and reserves the result at once so that the next call
  // cannot return it again.
  std::string fresh_name(const std::string& base) {
    std::string name = base;
    for (int k = 1; names_.count(name) != 0; ++k) name = base + "_" + std::to_string(k);
    names_.insert(name);
    return name;
  }

  // Writes the nodes back in their order, each replacement where the block's last node was
  // (marked removed with the rest of its block), and drops the initializers (and their
  // graph inputs) nothing reads any more.
  void rebuild() {
    google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
    for (int n = 0; n < graph_.node_size(); ++n) {
      // Inserted nodes go first even when node n itself is replaced: the fused attention reads the
      // mask they make, and ONNX wants producers before readers.
      if (auto inserted = inserted_before_.find(n); inserted != inserted_before_.end()) {
        for (onnx::NodeProto& added : inserted->second) *kept.Add() = std::move(added);
      }
      if (auto replacement = replaced_.find(n); replacement != replaced_.end()) {
        *kept.Add() = std::move(replacement->second);
      } else if (!removed_[size_t(n)]) {
        *kept.Add() = std::move(*graph_.mutable_node(n));
      }
    }
    // From here on the indices in producer_, readers_ and removed_ no longer fit the graph, so no
    // matching may follow.
    graph_.mutable_node()->Swap(&kept);
    for (onnx::TensorProto& init : new_initializers_) *graph_.add_initializer() = std::move(init);

    // Has to come after the swap, because use is judged by the nodes now in the graph. It may also
    // free tensors that facts_ points to.
    drop_unused_initializers(graph_);
    // The recorded shapes may name tensors that went away with the fused blocks.
    graph_.clear_value_info();
  }

  onnx::GraphProto& graph_;
  const GraphFacts facts_;
  const std::unordered_map<std::string, int> producer_;
  // Reads by nodes, plus 2 for each time the tensor is a graph output.
  std::unordered_map<std::string, int> uses_;
  std::unordered_map<std::string, std::vector<int>> readers_;
  std::unordered_set<std::string> names_;
  std::vector<bool> removed_;
  // Keyed by the index, in the old node list, of the block's last node.
  std::unordered_map<int, onnx::NodeProto> replaced_;
  std::unordered_map<int, std::vector<onnx::NodeProto>> inserted_before_;
  // From the flags tensor to the name of the mask made from it.
  std::unordered_map<std::string, std::string> padding_masks_;
  std::vector<onnx::TensorProto> new_initializers_;
};

}  // namespace

// Does the rewrite first and imports the operator set only if something was fused, so a model
// without matching blocks comes back unchanged.
FusedBlocks fuse_encoder_blocks(onnx::ModelProto& model) {
  const FusedBlocks fused = Fusion(*model.mutable_graph()).run();
  if (fused.attention + fused.gelu == 0) return fused;
  for (const onnx::OperatorSetIdProto& set : model.opset_import()) {
    // A domain may be imported only once, so an existing import is kept with its version.
    if (set.domain() == FUSED_DOMAIN) return fused;
  }
  onnx::OperatorSetIdProto* set = model.add_opset_import();
  set->set_domain(FUSED_DOMAIN);
  set->set_version(1);
  return fused;
}

}  // namespace vesk
