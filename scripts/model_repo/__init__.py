"""Build-time tools for vesk's model repositories: reading weights, building the
ONNX encoder graph, a numpy reference forward pass and the repository check."""
