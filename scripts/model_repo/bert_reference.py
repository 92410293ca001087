"""A plain numpy forward pass of the encoder, written independently of the ONNX
graph, used to check it. Computes in float64 with an explicit attention mask:
masked key positions are excluded from the softmax outright (probability 0)."""
import math

import numpy as np

from .bert_weights import BertShape, layer_prefix


def _layer_norm(x, weight, bias, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight + bias


def _gelu(x):
    erf = np.vectorize(math.erf, otypes=[np.float64])
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def forward(weights, shape: BertShape, ids, attention_mask):
    """ids and attention_mask: int arrays [batch, seq] (mask 1 = real token).

    Returns (last_hidden_state [batch, seq, hidden], last-layer attention
    probabilities [batch, heads, seq, seq]), both float64.
    """
    w = {k: np.asarray(v, dtype=np.float64) for k, v in weights.items()}
    ids = np.asarray(ids, dtype=np.int64)
    keep = np.asarray(attention_mask).astype(bool)
    batch, seq = ids.shape
    nh, hd = shape.num_heads, shape.head_size
    eps = shape.layer_norm_eps

    x = (w["embeddings.word_embeddings.weight"][ids]
         + w["embeddings.position_embeddings.weight"][np.arange(seq)][None, :, :]
         + w["embeddings.token_type_embeddings.weight"][np.zeros_like(ids)])
    x = _layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)

    def dense(inp, name):
        return inp @ w[name + ".weight"].T + w[name + ".bias"]

    def split(t):
        return t.reshape(batch, seq, nh, hd).transpose(0, 2, 1, 3)

    key_keep = keep[:, None, None, :]
    probs = None
    for i in range(shape.num_layers):
        p = layer_prefix(i)
        q = split(dense(x, p + "attention.self.query"))
        k = split(dense(x, p + "attention.self.key"))
        v = split(dense(x, p + "attention.self.value"))
        scores = q @ k.transpose(0, 1, 3, 2) / math.sqrt(hd)
        scores = np.where(key_keep, scores, -np.inf)
        top = scores.max(axis=-1, keepdims=True)
        e = np.where(key_keep, np.exp(scores - top), 0.0)
        probs = e / e.sum(axis=-1, keepdims=True)
        ctx = (probs @ v).transpose(0, 2, 1, 3).reshape(batch, seq, nh * hd)
        x = _layer_norm(dense(ctx, p + "attention.output.dense") + x,
                        w[p + "attention.output.LayerNorm.weight"],
                        w[p + "attention.output.LayerNorm.bias"], eps)
        inner = _gelu(dense(x, p + "intermediate.dense"))
        x = _layer_norm(dense(inner, p + "output.dense") + x,
                        w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"], eps)
    return x, probs
