"""Checks a model repository folder: its six files, the ONNX graph's interface,
and the graph's results against the numpy reference forward pass."""
import json
import os

import numpy as np
import onnx

from . import bert_onnx
from .bert_reference import forward
from .bert_weights import BertShape, select_weights
from .wordpiece import WordPiece

REPOSITORY_FILES = (
    "model.onnx",
    "tokenizer.json",
    "config.json",
    "special_tokens_map.json",
    "tokenizer_config.json",
    "stopwords.txt",
)
MAX_IR_VERSION = 10
MAX_OPSET = 21
ROW_SUM_TOLERANCE = 1e-5
PADDING_TOLERANCE = 1e-6
MATCH_TOLERANCE = 1e-4

# Texts of different lengths (the shortest is empty: only [CLS] and [SEP]).
CHECK_TEXTS = (
    "experimental investigation of the aerodynamics of a wing in a slipstream .",
    "",
    "what similarity laws must be obeyed when constructing aeroelastic models "
    "of heated high speed aircraft ?",
    "the cat sat on the mat.",
    "an experimental study of a wing in a propeller slipstream was made in order to "
    "determine the spanwise distribution of the lift increase due to slipstream at "
    "different angles of attack of the wing and at different free stream to "
    "slipstream velocity ratios. the results were intended in part as an evaluation "
    "basis for different theoretical treatments of this problem.",
    "Running cats, UNBELIEVABLE results -- 42 times!",
)


class CheckError(Exception):
    pass


def _require(condition, message):
    if not condition:
        raise CheckError(message)


def _read_json(folder, name):
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        raise CheckError(f"{name}: {e}") from e


def _symbolic(dim):
    return dim.HasField("dim_param") and not dim.HasField("dim_value")


def check_files(folder):
    """Checks that the six files exist and the companion files say what the module reads."""
    for name in REPOSITORY_FILES:
        _require(os.path.isfile(os.path.join(folder, name)), f"{name} is missing in {folder}")
    config = _read_json(folder, "config.json")
    tok_config = _read_json(folder, "tokenizer_config.json")
    special = _read_json(folder, "special_tokens_map.json")
    tokenizer = _read_json(folder, "tokenizer.json")
    _require(isinstance(tok_config.get("model_max_length"), (int, float))
             and not isinstance(tok_config.get("model_max_length"), bool),
             "tokenizer_config.json: model_max_length is not a number")
    _require(isinstance(tok_config.get("pad_token"), str),
             "tokenizer_config.json: pad_token is not a string")
    _require(isinstance(special, dict), "special_tokens_map.json is not an object")
    vocab = tokenizer.get("model", {}).get("vocab")
    _require(isinstance(vocab, dict) and tokenizer["model"].get("type") == "WordPiece",
             "tokenizer.json: no WordPiece vocabulary")
    pad_id = config.get("pad_token_id", 0)
    _require(pad_id == bert_onnx.PAD_ID,
             f"config.json: pad_token_id {pad_id} differs from the graph's padding id")
    _require(vocab.get(tok_config["pad_token"]) == pad_id,
             "tokenizer.json: the pad token's id differs from pad_token_id")
    with open(os.path.join(folder, "stopwords.txt"), "rb") as f:
        try:
            f.read().decode("utf-8")
        except UnicodeDecodeError as e:
            raise CheckError(f"stopwords.txt is not UTF-8: {e}") from e
    return config, tokenizer


def check_interface(model, shape):
    """Checks versions, the single input and the attention output's type and shape."""
    _require(model.ir_version <= MAX_IR_VERSION, f"IR version {model.ir_version} is too new")
    for opset in model.opset_import:
        if opset.domain in ("", "ai.onnx"):
            _require(opset.version <= MAX_OPSET, f"opset {opset.version} is too new")
    inputs = [i for i in model.graph.input
              if i.name not in {init.name for init in model.graph.initializer}]
    _require(len(inputs) == 1 and inputs[0].name == bert_onnx.INPUT,
             f"expected exactly one input {bert_onnx.INPUT}, got {[i.name for i in inputs]}")
    t = inputs[0].type.tensor_type
    _require(t.elem_type == onnx.TensorProto.INT64, "input_ids is not int64")
    _require(len(t.shape.dim) == 2 and all(_symbolic(d) for d in t.shape.dim),
             "input_ids is not [batch, sequence] with symbolic dimensions")
    outputs = {o.name: o for o in model.graph.output}
    _require(bert_onnx.ATTENTION_OUTPUT in outputs, "no attention_6 output")
    t = outputs[bert_onnx.ATTENTION_OUTPUT].type.tensor_type
    _require(t.elem_type == onnx.TensorProto.FLOAT, "attention_6 is not float32")
    dims = t.shape.dim
    _require(len(dims) == 4 and _symbolic(dims[0]) and _symbolic(dims[2]) and _symbolic(dims[3])
             and dims[1].dim_value == shape.num_heads,
             "attention_6 is not [batch, heads, sequence, sequence]")


def _session(path):
    import onnxruntime as ort
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.log_severity_level = 3
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def _pad(rows, pad_id):
    length = max(len(r) for r in rows)
    ids = np.full((len(rows), length), pad_id, dtype=np.int64)
    mask = np.zeros((len(rows), length), dtype=np.int64)
    for i, r in enumerate(rows):
        ids[i, :len(r)] = r
        mask[i, :len(r)] = 1
    return ids, mask


def check_repository(folder, weights=None, texts=CHECK_TEXTS, match_tolerance=MATCH_TOLERANCE):
    """Runs every check; raises CheckError with the first problem found.

    weights: checkpoint weights to compare against (default: those stored in
    model.onnx, which still checks the graph's arithmetic independently).
    match_tolerance: how far attention_6 may be from the float32 reference (ten
    times that for last_hidden_state); a quantized model needs a wider one.
    Returns a dict of measured figures.
    """
    config, tokenizer = check_files(folder)
    shape = BertShape.from_config(config)
    model_path = os.path.join(folder, "model.onnx")
    model = onnx.load(model_path)
    check_interface(model, shape)
    if weights is None:
        weights = bert_onnx.weights_from_model(model)
    try:
        weights = select_weights(weights, shape)
    except ValueError as e:
        raise CheckError(f"config.json and the weights disagree: {e}") from e
    del model

    wordpiece = WordPiece.from_tokenizer_json(tokenizer)
    rows = [wordpiece.encode(t) for t in texts]
    _require(len(set(map(len, rows))) > 1, "check texts must have different lengths")
    _require(all(max(r) < shape.vocab_size for r in rows), "token id beyond the embeddings")
    ids, mask = _pad(rows, bert_onnx.PAD_ID)

    session = _session(model_path)
    names = [o.name for o in session.get_outputs()]
    results = dict(zip(names, session.run(None, {bert_onnx.INPUT: ids})))
    attention = results[bert_onnx.ATTENTION_OUTPUT]
    hidden = results[bert_onnx.HIDDEN_OUTPUT]
    batch, seq = ids.shape
    _require(attention.dtype == np.float32, "attention_6 is not float32 at run time")
    _require(attention.shape == (batch, shape.num_heads, seq, seq),
             f"attention_6 has shape {attention.shape}")

    real = mask.astype(bool)
    row_sums = attention.sum(axis=-1, dtype=np.float64)
    row_error = float(np.abs(row_sums - 1.0).transpose(0, 2, 1)[real].max())
    _require(row_error <= ROW_SUM_TOLERANCE, f"attention rows sum to 1 only within {row_error}")
    padded_keys = attention.transpose(0, 3, 1, 2)[~real]
    padding_attention = float(padded_keys.max()) if padded_keys.size else 0.0
    _require(padding_attention <= PADDING_TOLERANCE,
             f"padding receives attention up to {padding_attention}")

    ref_hidden, ref_attention = forward(weights, shape, ids, mask)
    attention_diff = float(np.abs(attention - ref_attention).max())
    hidden_diff = float(np.abs(hidden - ref_hidden)[real].max())
    _require(attention_diff <= match_tolerance,
             f"attention_6 differs from the reference by {attention_diff}")
    _require(hidden_diff <= match_tolerance * 10,
             f"last_hidden_state differs from the reference by {hidden_diff}")

    # The most padded text alone must give what it gave inside the batch.
    shortest = int(np.argmin([len(r) for r in rows]))
    n = len(rows[shortest])
    alone = session.run([bert_onnx.ATTENTION_OUTPUT],
                        {bert_onnx.INPUT: ids[shortest:shortest + 1, :n]})[0]
    batch_diff = float(np.abs(alone[0] - attention[shortest, :, :n, :n]).max())
    _require(batch_diff <= match_tolerance,
             f"padding changes a text's attention by {batch_diff}")

    return {
        "texts": len(rows),
        "sequence": seq,
        "row_sum_error": row_error,
        "padding_attention": padding_attention,
        "attention_max_abs_diff": attention_diff,
        "hidden_max_abs_diff": hidden_diff,
        "padding_effect": batch_diff,
    }
