"""The encoder's hyper-parameters and the names of its weights.

Weights are kept in a dict keyed by the names a BERT checkpoint uses
("embeddings.word_embeddings.weight", "encoder.layer.0.attention.self.query.weight",
...), with linear weights in their checkpoint layout [out, in].
"""
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class BertShape:
    vocab_size: int
    hidden_size: int
    num_layers: int
    num_heads: int
    intermediate_size: int
    max_positions: int
    type_vocab_size: int
    layer_norm_eps: float

    @property
    def head_size(self):
        return self.hidden_size // self.num_heads

    @staticmethod
    def from_config(config):
        """Reads the shape from a parsed config.json; raises ValueError if it is not
        a BERT encoder this tool can build (absolute positions, GELU)."""
        if config.get("position_embedding_type", "absolute") != "absolute":
            raise ValueError("only absolute position embeddings are supported")
        if config.get("hidden_act", "gelu") != "gelu":
            raise ValueError("only the erf form of GELU is supported")
        shape = BertShape(
            vocab_size=int(config["vocab_size"]),
            hidden_size=int(config["hidden_size"]),
            num_layers=int(config["num_hidden_layers"]),
            num_heads=int(config["num_attention_heads"]),
            intermediate_size=int(config["intermediate_size"]),
            max_positions=int(config["max_position_embeddings"]),
            type_vocab_size=int(config.get("type_vocab_size", 2)),
            layer_norm_eps=float(config.get("layer_norm_eps", 1e-12)),
        )
        if shape.hidden_size % shape.num_heads != 0:
            raise ValueError("hidden_size is not a multiple of num_attention_heads")
        return shape


EMBEDDING_NAMES = (
    "embeddings.word_embeddings.weight",
    "embeddings.position_embeddings.weight",
    "embeddings.token_type_embeddings.weight",
    "embeddings.LayerNorm.weight",
    "embeddings.LayerNorm.bias",
)

# Per-layer weights, relative to "encoder.layer.<i>.".
LAYER_LINEARS = (
    "attention.self.query",
    "attention.self.key",
    "attention.self.value",
    "attention.output.dense",
    "intermediate.dense",
    "output.dense",
)
LAYER_NORMS = ("attention.output.LayerNorm", "output.LayerNorm")


def layer_prefix(i):
    return f"encoder.layer.{i}."


def expected_shapes(shape):
    """Returns {name: tuple} for every weight the encoder needs."""
    h, f = shape.hidden_size, shape.intermediate_size
    out = {
        "embeddings.word_embeddings.weight": (shape.vocab_size, h),
        "embeddings.position_embeddings.weight": (shape.max_positions, h),
        "embeddings.token_type_embeddings.weight": (shape.type_vocab_size, h),
        "embeddings.LayerNorm.weight": (h,),
        "embeddings.LayerNorm.bias": (h,),
    }
    linear_dims = {
        "attention.self.query": (h, h),
        "attention.self.key": (h, h),
        "attention.self.value": (h, h),
        "attention.output.dense": (h, h),
        "intermediate.dense": (f, h),
        "output.dense": (h, f),
    }
    for i in range(shape.num_layers):
        p = layer_prefix(i)
        for name, dims in linear_dims.items():
            out[p + name + ".weight"] = dims
            out[p + name + ".bias"] = (dims[0],)
        for name in LAYER_NORMS:
            out[p + name + ".weight"] = (h,)
            out[p + name + ".bias"] = (h,)
    return out


def select_weights(tensors, shape):
    """Picks the encoder's weights out of a checkpoint (a leading "bert." is
    accepted), as float32; raises ValueError naming a missing or misshapen one."""
    result = {}
    for name, dims in expected_shapes(shape).items():
        array = tensors.get(name, tensors.get("bert." + name))
        if array is None:
            raise ValueError(f"weight {name} is missing")
        if tuple(array.shape) != dims:
            raise ValueError(f"weight {name} has shape {tuple(array.shape)}, expected {dims}")
        result[name] = np.ascontiguousarray(array, dtype=np.float32)
    return result
