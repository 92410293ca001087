// Deriving from an encoder's ONNX graph the smaller graph that computes only what
// document vectors read: the first query position's row of "attention_6".
//
// Thread-safety: pure functions over bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph_fusion.h"
#include "vesk/result.h"

namespace vesk {

// Given the bytes of an ONNX model whose graph output "attention_6" is a Softmax over
// the last axis of rank-4 scores [batch, heads, queries, keys], returns the bytes of a
// model with that one output, computed for the first query position only
// ([batch, heads, 1, keys]): a Slice takes the first position of the last tensor the
// query rows share with other computations, and every node, initializer and graph
// input that no longer feeds the output is removed. Everything else is computed as
// before, node for node. Recognised from the graph's structure (the ops and tensor
// ranks between that tensor and the Softmax, with broadcast operands of extent 1
// along the query axis); fails with a text saying what was not recognised when the
// structure differs, when the model cannot be parsed, keeps weights in external
// files, or holds subgraphs. With `fuse_blocks`, the other layers' attention and GELU
// blocks are then rewritten into the runtime's fused operators by fuse_encoder_blocks
// (same arithmetic; the derived model then needs the runtime's com.microsoft operators).
// Pure function.
struct DeclaredOutput {
  std::string name;
  int element_type = 0;       // TensorProto.DataType (1 = float), 0 when not a tensor
  std::vector<int64_t> dims;  // -1 for a symbolic or unknown dimension
};
struct DerivedGraph {
  std::string model;                             // the derived model's bytes
  std::vector<DeclaredOutput> declared_outputs;  // the outputs the original graph declares
  FusedBlocks fused;                             // what fuse_encoder_blocks rewrote
};
Result<DerivedGraph> derive_first_row_graph(std::string_view model_bytes, bool fuse_blocks = false);

}  // namespace vesk
