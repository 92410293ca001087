"""Builds the encoder as an ONNX graph from its weights.

Graph contract (what the module relies on):
  input  "input_ids"          int64   [batch, sequence]
  output "last_hidden_state"  float32 [batch, sequence, hidden]
  output "attention_6"        float32 [batch, heads, sequence, sequence]
The attention output is the softmax of the *last* encoder layer, whatever the
number of layers (the name comes from the six-layer encoder the module is made for).

The graph derives everything else from input_ids, as a BERT encoder called with
only input_ids would: token type ids are all 0, position ids are 0..sequence-1, and
the attention mask is (input_ids != 0). Masked key positions get the additive
bias -10000 before the softmax, the value the original BERT code used when this
encoder was trained; exp(-10000) is 0 in float32, so padding receives no
attention, and a row that is all padding stays finite (uniform) instead of NaN,
which the float32-minimum form can give when biases add up to -inf.

Linear weights are stored transposed, [in, out], under their checkpoint names so
that MatMul needs no Transpose node; weights_from_model() reverses this.
"""
import math

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from .bert_weights import LAYER_LINEARS, LAYER_NORMS, BertShape, layer_prefix

OPSET = 17
IR_VERSION = 8
MASK_BIAS = -10000.0
PAD_ID = 0
ATTENTION_OUTPUT = "attention_6"
HIDDEN_OUTPUT = "last_hidden_state"
INPUT = "input_ids"


def _is_linear_weight(name):
    return name.endswith(".weight") and any(
        name.endswith(f"{linear}.weight") for linear in LAYER_LINEARS
    ) and name.startswith("encoder.layer.")


class _Graph:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self._count = 0

    def const(self, name, array):
        self.initializers.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, name_hint, **attrs):
        self._count += 1
        out = f"{name_hint}/{op_type}_{self._count}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], name=out, **attrs))
        return out

    def op_named(self, op_type, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op_type, inputs, [output], name=output, **attrs))
        return output


def build_model(weights, shape: BertShape, producer="vesk-model-tools"):
    """Returns an onnx.ModelProto computing the encoder; weights as select_weights gives."""
    g = _Graph()
    h, heads, hd = shape.hidden_size, shape.num_heads, shape.head_size
    eps = shape.layer_norm_eps

    for name, array in weights.items():
        g.const(name, array.T.copy() if _is_linear_weight(name) else array)
    one_i = g.const("const.one_i64", np.array(1, dtype=np.int64))
    zero_i = g.const("const.zero_i64", np.array(0, dtype=np.int64))
    pad_id = g.const("const.pad_id", np.array(PAD_ID, dtype=np.int64))
    mask_bias = g.const("const.mask_bias", np.array(MASK_BIAS, dtype=np.float32))
    inv_scale = g.const("const.inv_sqrt_head", np.array(1.0 / math.sqrt(hd), dtype=np.float32))
    half = g.const("const.half", np.array(0.5, dtype=np.float32))
    one_f = g.const("const.one_f32", np.array(1.0, dtype=np.float32))
    inv_sqrt2 = g.const("const.inv_sqrt2", np.array(1.0 / math.sqrt(2.0), dtype=np.float32))
    split_heads = g.const("const.split_heads", np.array([0, 0, heads, hd], dtype=np.int64))
    merge_heads = g.const("const.merge_heads", np.array([0, 0, h], dtype=np.int64))
    mask_axes = g.const("const.mask_axes", np.array([1, 2], dtype=np.int64))

    # Embeddings: word + position + token type 0, then LayerNorm.
    s = "embeddings"
    words = g.op("Gather", ["embeddings.word_embeddings.weight", INPUT], s)
    seq_len = g.op("Shape", [INPUT], s, start=1, end=2)
    seq_len = g.op("Squeeze", [seq_len], s)
    positions = g.op("Range", [zero_i, seq_len, one_i], s)
    pos_emb = g.op("Gather", ["embeddings.position_embeddings.weight", positions], s)
    type_emb = g.op("Gather", ["embeddings.token_type_embeddings.weight", zero_i], s)
    x = g.op("Add", [words, pos_emb], s)
    x = g.op("Add", [x, type_emb], s)
    x = g.op("LayerNormalization",
             [x, "embeddings.LayerNorm.weight", "embeddings.LayerNorm.bias"], s,
             axis=-1, epsilon=eps)

    # Additive key mask [batch, 1, 1, sequence]: 0 for real tokens, MASK_BIAS for padding.
    s = "mask"
    is_pad = g.op("Equal", [INPUT, pad_id], s)
    is_pad = g.op("Cast", [is_pad], s, to=TensorProto.FLOAT)
    bias = g.op("Mul", [is_pad, mask_bias], s)
    bias = g.op("Unsqueeze", [bias, mask_axes], s)

    def linear(inp, name, hint):
        y = g.op("MatMul", [inp, name + ".weight"], hint)
        return g.op("Add", [y, name + ".bias"], hint)

    def heads_first(inp, hint, perm):
        y = g.op("Reshape", [inp, split_heads], hint)
        return g.op("Transpose", [y], hint, perm=perm)

    for i in range(shape.num_layers):
        p = layer_prefix(i)
        s = f"layer{i}"
        q = heads_first(linear(x, p + "attention.self.query", s), s, [0, 2, 1, 3])
        k = heads_first(linear(x, p + "attention.self.key", s), s, [0, 2, 3, 1])
        v = heads_first(linear(x, p + "attention.self.value", s), s, [0, 2, 1, 3])
        scores = g.op("MatMul", [q, k], s)
        scores = g.op("Mul", [scores, inv_scale], s)
        scores = g.op("Add", [scores, bias], s)
        if i == shape.num_layers - 1:
            probs = g.op_named("Softmax", [scores], ATTENTION_OUTPUT, axis=-1)
        else:
            probs = g.op("Softmax", [scores], s, axis=-1)
        ctx = g.op("MatMul", [probs, v], s)
        ctx = g.op("Transpose", [ctx], s, perm=[0, 2, 1, 3])
        ctx = g.op("Reshape", [ctx, merge_heads], s)
        attn = linear(ctx, p + "attention.output.dense", s)
        attn = g.op("Add", [attn, x], s)
        ln = p + LAYER_NORMS[0]
        x = g.op("LayerNormalization", [attn, ln + ".weight", ln + ".bias"], s,
                 axis=-1, epsilon=eps)
        inner = linear(x, p + "intermediate.dense", s)
        erf = g.op("Erf", [g.op("Mul", [inner, inv_sqrt2], s)], s)
        gelu = g.op("Mul", [g.op("Mul", [inner, half], s), g.op("Add", [erf, one_f], s)], s)
        out = linear(gelu, p + "output.dense", s)
        out = g.op("Add", [out, x], s)
        ln = p + LAYER_NORMS[1]
        last = i == shape.num_layers - 1
        ln_inputs = [out, ln + ".weight", ln + ".bias"]
        if last:
            x = g.op_named("LayerNormalization", ln_inputs, HIDDEN_OUTPUT, axis=-1, epsilon=eps)
        else:
            x = g.op("LayerNormalization", ln_inputs, s, axis=-1, epsilon=eps)

    graph = helper.make_graph(
        g.nodes,
        "encoder",
        [helper.make_tensor_value_info(INPUT, TensorProto.INT64, ["batch", "sequence"])],
        [
            helper.make_tensor_value_info(HIDDEN_OUTPUT, TensorProto.FLOAT,
                                          ["batch", "sequence", h]),
            helper.make_tensor_value_info(ATTENTION_OUTPUT, TensorProto.FLOAT,
                                          ["batch", heads, "sequence", "sequence"]),
        ],
        g.initializers,
    )
    model = helper.make_model(graph, producer_name=producer,
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model, full_check=True)
    return model


def weights_from_model(model):
    """Recovers the checkpoint-layout weights from a model made by build_model."""
    weights = {}
    for init in model.graph.initializer:
        if init.name.startswith("const."):
            continue
        array = numpy_helper.to_array(init)
        weights[init.name] = array.T.copy() if _is_linear_weight(init.name) else array
    return weights
