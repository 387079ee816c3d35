#!/usr/bin/env python3
"""Writes a tiny VITS-shaped speech model folder: model.onnx, lexicon.txt, tokens.txt.

The graph takes the inputs a VITS model takes (token ids, their count, noise, length and
duration-noise scales, speaker id) and answers a 440 Hz tone of 0.1 s per token, stretched by
the length scale, so the length of the speech follows the text and the rate. Each file is padded
past the size at which the Console counts the model as installed.

usage: make_tiny_vits.py FOLDER [--small] [--drop=KEY,...]
  --small: no padding, for the too-short case
  --drop:  leaves these entries out of the model's metadata (a damaged model)
"""
import sys
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 16000
SAMPLES_PER_TOKEN = 1600
WORDS = ["hello", "world", "glimmer", "screen", "speak", "test"]
PUNCTUATION = [",", ".", "!", "?"]
PHONES = ["h", "e", "l", "o", "w", "r", "d", "g", "i", "m", "s", "c", "n", "p", "a", "k", "t", "b", "f", "j", "q", "u", "v", "x", "y", "z"]


def graph(padded, dropped):
    f = TensorProto.FLOAT
    i64 = TensorProto.INT64
    inputs = [
        helper.make_tensor_value_info("x", i64, [1, "n"]),
        helper.make_tensor_value_info("x_length", i64, [1]),
        helper.make_tensor_value_info("noise_scale", f, [1]),
        helper.make_tensor_value_info("length_scale", f, [1]),
        helper.make_tensor_value_info("noise_scale_w", f, [1]),
        helper.make_tensor_value_info("sid", i64, [1]),
    ]
    output = helper.make_tensor_value_info("y", f, [1, 1, "t"])
    consts = [
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_i"),
        numpy_helper.from_array(np.array(float(SAMPLES_PER_TOKEN), dtype=np.float32), "per_token"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero_f"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one_f"),
        numpy_helper.from_array(np.array(2 * np.pi * 440 / SAMPLE_RATE, dtype=np.float32), "step"),
        numpy_helper.from_array(np.array(0.5, dtype=np.float32), "amp"),
        numpy_helper.from_array(np.array([1, 1, -1], dtype=np.int64), "out_shape"),
    ]
    if padded:
        # Weights the graph never reads: they only give the file its size.
        consts.append(numpy_helper.from_array(np.zeros(11 * 1024 * 1024, dtype=np.float32), "weights"))
    nodes = [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Gather", ["x_shape", "one_i"], ["n_1"], axis=0),
        helper.make_node("Squeeze", ["n_1"], ["n"]),
        helper.make_node("Cast", ["n"], ["n_f"], to=f),
        helper.make_node("Squeeze", ["length_scale"], ["ls"]),
        helper.make_node("Mul", ["n_f", "per_token"], ["t0"]),
        helper.make_node("Mul", ["t0", "ls"], ["t"]),
        helper.make_node("Floor", ["t"], ["t_end"]),
        helper.make_node("Range", ["zero_f", "t_end", "one_f"], ["k"]),
        helper.make_node("Mul", ["k", "step"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        helper.make_node("Mul", ["wave", "amp"], ["loud"]),
        helper.make_node("Reshape", ["loud", "out_shape"], ["y"]),
    ]
    g = helper.make_graph(nodes, "tiny_vits", inputs, [output], initializer=consts)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    meta = {
        "model_type": "vits",
        "comment": "tiny",
        "language": "English",
        "sample_rate": str(SAMPLE_RATE),
        "add_blank": "0",
        "n_speakers": "1",
        "punctuation": " ".join(PUNCTUATION),
    }
    for key, value in meta.items():
        if key in dropped:
            continue
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    return model


def main():
    folder = sys.argv[1]
    padded = "--small" not in sys.argv
    dropped = set()
    for arg in sys.argv[2:]:
        if arg.startswith("--drop="):
            dropped.update(k for k in arg[len("--drop="):].split(",") if k)
    os.makedirs(folder, exist_ok=True)
    onnx.save(graph(padded, dropped), os.path.join(folder, "model.onnx"))
    with open(os.path.join(folder, "tokens.txt"), "w") as out:
        # A line with the id alone is the word gap (the blank between words).
        out.write("0\n")
        for i, phone in enumerate(PHONES + PUNCTUATION, start=1):
            out.write(f"{phone} {i}\n")
    with open(os.path.join(folder, "lexicon.txt"), "w") as out:
        for word in WORDS:
            out.write(word + " " + " ".join(c for c in word if c in PHONES) + "\n")
        if padded:
            # Further words built from the same phones, only for the file's size.
            n = 0
            while out.tell() <= 1024 * 1024 + 4096:
                out.write(f"pad{n} p a d\n")
                n += 1


if __name__ == "__main__":
    main()
