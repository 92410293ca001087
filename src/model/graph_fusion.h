// Rewriting an encoder's ONNX graph into the runtime's fused operators (domain
// com.microsoft) where a fused operator does the same arithmetic as the nodes it replaces:
// the runtime does not recognise these blocks in the form the encoder is exported in (its
// key mask is computed from input_ids), so it would run them node by node.
//
// Thread-safety: pure functions over the given model; safe from any thread.
#pragma once

namespace onnx {
class ModelProto;
}  // namespace onnx

namespace vesk {

struct FusedBlocks {
  int attention = 0;  // blocks now run by one MultiHeadAttention
  int gelu = 0;       // blocks now run by one BiasGelu
};

// Replaces in `model`:
//  - each self-attention block whose probabilities feed nothing but its own product with
//    the values: per-head queries, keys and values made by Add(projection, bias), Reshape
//    to [0, 0, heads, size] and Transpose; scores MatMul(queries, keys) times a nonzero
//    scalar, plus (optionally) a key mask Unsqueeze(Mul(Cast(a boolean [batch, keys]),
//    value), [1, 2]) with value <= -10000; Softmax over the keys; MatMul with the values,
//    Transpose, Reshape to [0, 0, heads * size]: by one MultiHeadAttention over the three
//    projections, with the three biases, the mask as a key padding mask and the scalar as
//    its scale;
//  - each Add(x, bias) followed by 0.5 * a * (1 + erf(a * 0.70710677)) in that order of
//    operations: by one BiasGelu.
// Blocks with any other structure, or whose inner tensors are read elsewhere or are graph
// outputs, are left as they are. Unused initializers are removed, and the com.microsoft
// operator set is imported when something was replaced. Pure function of `model`.
FusedBlocks fuse_encoder_blocks(onnx::ModelProto& model);

}  // namespace vesk
