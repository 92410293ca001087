#!/usr/bin/env python3
"""Checks a model repository folder: the six files, the ONNX graph's interface,
and its attention and hidden states against a numpy forward pass of the same
weights on texts of different lengths. Exits 0 when every check holds.

Usage: .venv/bin/python tools/check_model_repo.py DIR [--weights model.safetensors]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
from model_repo.safetensors_reader import read_safetensors  # noqa: E402
from model_repo.verify import CheckError, check_repository  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description="Check a model repository folder.")
    parser.add_argument("dir")
    parser.add_argument("--weights", help="checkpoint to compare with (default: the model's own)")
    args = parser.parse_args(argv)
    try:
        weights = read_safetensors(args.weights) if args.weights else None
        report = check_repository(args.dir, weights=weights)
    except (CheckError, OSError, ValueError) as e:
        print(f"check failed for {args.dir}: {e}", file=sys.stderr)
        return 1
    print(f"{args.dir}: ok " + " ".join(f"{k}={v:.3g}" for k, v in report.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
