#!/usr/bin/env python3
"""Writes tests/fixtures/tiny_model/: a tiny model repository with the same six
files as the real one, for fast tests.

The encoder has random weights (fixed seed) and the real graph layout (2 layers,
2 heads, hidden size 16); its last layer's attention is still named attention_6.
The WordPiece vocabulary holds the five special tokens ([PAD] = 0), ASCII
punctuation, digits, letters and "##" letters (so every ASCII word tokenizes
without [UNK]), a few common words and pieces ("run" + "##ning", "cat" + "##s",
"un" + "##believ" + "##able") and the words of a few Cranfield sentences.
Running it again gives byte-identical files.

Usage: .venv/bin/python tools/make_tiny_model.py [--out DIR]
"""
import argparse
import json
import os
import string
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
from model_repo import bert_onnx  # noqa: E402
from model_repo.bert_weights import BertShape, expected_shapes  # noqa: E402
from model_repo.verify import check_repository  # noqa: E402

SEED = 20240611
SPECIALS = ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")
WORDS_AND_PIECES = (
    "the", "a", "an", "of", "is", "and", "in", "to", "on", "at", "for", "with",
    "by", "was", "were", "be", "this", "that", "it", "as", "or", "from", "are",
    "run", "##ning", "cat", "##s", "dog", "sat", "mat", "un", "##believ", "##able",
    "##ed", "##ing", "##ly", "##er", "##es", "##tion", "search", "vector", "word",
    "text", "model", "hello", "world", "quick", "brown", "fox", "jump", "over",
    "lazy",
)
# Words of the first Cranfield document and of a few of its queries.
CRANFIELD_TEXT = """
experimental investigation of the aerodynamics of a wing in a slipstream .
an experimental study of a wing in a propeller slipstream was made in order to
determine the spanwise distribution of the lift increase due to slipstream at
different angles of attack of the wing and at different free stream to
slipstream velocity ratios . the results were intended in part as an evaluation
basis for different theoretical treatments of this problem .
the comparative span loading curves, together with supporting evidence, showed
that a substantial part of the lift increment produced by the slipstream was due
to a /destalling/ or boundary-layer-control effect . the integrated remaining lift
increment, after subtracting this destalling lift, was found to agree well with a
potential flow theory .
simple shear flow past a flat plate in an incompressible fluid of small viscosity .
what similarity laws must be obeyed when constructing aeroelastic models of heated
high speed aircraft .
what are the structural and aeroelastic problems associated with flight of high
speed aircraft .
what problems of heat conduction in composite slabs have been solved so far .
"""
STOPWORDS = ("the", "a", "of", "is", "and", "in", "to")
SHAPE = BertShape(vocab_size=0, hidden_size=16, num_layers=2, num_heads=2,
                  intermediate_size=32, max_positions=512, type_vocab_size=2,
                  layer_norm_eps=1e-12)


def vocabulary():
    tokens = list(SPECIALS)
    tokens += [c for c in string.punctuation]
    tokens += list(string.digits) + list(string.ascii_lowercase)
    tokens += ["##" + c for c in string.ascii_lowercase + string.digits]
    tokens += list(WORDS_AND_PIECES)
    for word in CRANFIELD_TEXT.replace("/", " ").replace("-", " ").replace(",", " ").split():
        tokens.append(word)
    seen, ordered = set(), []
    for t in tokens:
        if t not in seen:
            seen.add(t)
            ordered.append(t)
    # Keep the pieces that the fixture promises: no whole word may shadow them.
    for shadow in ("running", "cats", "unbelievable", "runn", "runni", "runnin"):
        assert shadow not in seen, shadow
    return {t: i for i, t in enumerate(ordered)}


def random_weights(shape, rng):
    weights = {}
    for name, dims in sorted(expected_shapes(shape).items()):
        if name.endswith("LayerNorm.weight"):
            w = 1.0 + 0.1 * rng.standard_normal(dims)
        elif name.endswith(".bias"):
            w = 0.05 * rng.standard_normal(dims)
        elif "embeddings" in name:
            w = rng.standard_normal(dims)
        elif ".attention.self.query." in name or ".attention.self.key." in name:
            # Large enough that attention is far from uniform.
            w = 0.3 * rng.standard_normal(dims)
        else:
            w = 0.3 * rng.standard_normal(dims)
        weights[name] = w.astype(np.float32)
    return weights


def tokenizer_json(vocab):
    special_ids = {t: vocab[t] for t in SPECIALS}
    return {
        "version": "1.0",
        "truncation": {"max_length": 128, "strategy": "LongestFirst", "stride": 0},
        "padding": {"strategy": {"Fixed": 128}, "direction": "Right",
                    "pad_to_multiple_of": None, "pad_id": 0, "pad_type_id": 0,
                    "pad_token": "[PAD]"},
        "added_tokens": [
            {"id": special_ids[t], "special": True, "content": t, "single_word": False,
             "lstrip": False, "rstrip": False, "normalized": False}
            for t in SPECIALS
        ],
        "normalizer": {"type": "BertNormalizer", "clean_text": True,
                       "handle_chinese_chars": True, "strip_accents": None,
                       "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                t: {"id": t, "ids": [special_ids[t]], "tokens": [t]}
                for t in ("[CLS]", "[SEP]")
            },
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]",
                  "continuing_subword_prefix": "##", "max_input_chars_per_word": 100,
                  "vocab": vocab},
    }


def config_json(shape):
    return {
        "architectures": ["BertModel"],
        "attention_probs_dropout_prob": 0.1,
        "hidden_act": "gelu",
        "hidden_dropout_prob": 0.1,
        "hidden_size": shape.hidden_size,
        "initializer_range": 0.02,
        "intermediate_size": shape.intermediate_size,
        "layer_norm_eps": shape.layer_norm_eps,
        "max_position_embeddings": shape.max_positions,
        "model_type": "bert",
        "num_attention_heads": shape.num_heads,
        "num_hidden_layers": shape.num_layers,
        "pad_token_id": 0,
        "position_embedding_type": "absolute",
        "type_vocab_size": shape.type_vocab_size,
        "vocab_size": shape.vocab_size,
    }


SPECIAL_TOKENS_MAP = {"unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]",
                      "cls_token": "[CLS]", "mask_token": "[MASK]"}
TOKENIZER_CONFIG = {"do_lower_case": True, "unk_token": "[UNK]", "sep_token": "[SEP]",
                    "pad_token": "[PAD]", "cls_token": "[CLS]", "mask_token": "[MASK]",
                    "tokenize_chinese_chars": True, "strip_accents": None,
                    "do_basic_tokenize": True, "never_split": None,
                    "tokenizer_class": "BertTokenizer", "model_max_length": 512}


def write_json(path, doc, indent=None):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        json.dump(doc, f, indent=indent, ensure_ascii=False)
        f.write("\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "tests", "fixtures", "tiny_model"))
    args = parser.parse_args()
    out = os.path.normpath(args.out)
    os.makedirs(out, exist_ok=True)

    vocab = vocabulary()
    shape = BertShape(**{**SHAPE.__dict__, "vocab_size": len(vocab)})
    weights = random_weights(shape, np.random.default_rng(SEED))
    model = bert_onnx.build_model(weights, shape)
    onnx.save(model, os.path.join(out, "model.onnx"))
    write_json(os.path.join(out, "tokenizer.json"), tokenizer_json(vocab), indent=1)
    write_json(os.path.join(out, "config.json"), config_json(shape), indent=2)
    write_json(os.path.join(out, "special_tokens_map.json"), SPECIAL_TOKENS_MAP)
    write_json(os.path.join(out, "tokenizer_config.json"), TOKENIZER_CONFIG)
    with open(os.path.join(out, "stopwords.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(w + "\n" for w in STOPWORDS))

    report = check_repository(out, weights=weights)
    print(f"wrote {out} ({len(vocab)} tokens); check: {report}")


if __name__ == "__main__":
    main()
