#!/usr/bin/python3
"""Writes random LoRA adapters for a model folder, in the layout MLX fine-tuning saves.

Usage:
    /usr/bin/python3 tests/tools/tiny_lora.py MODEL_DIR OUT_DIR [--seed N] [--rank R] [--scale S]
        [--keys self_attn.q_proj,self_attn.v_proj,...] [--dtype f32|bf16] [--strength X]

OUT_DIR receives:
    adapters.safetensors   "model.layers.<i>.<key>.lora_a" [in, rank] and ".lora_b" [rank, out]
    adapter_config.json    {"fine_tune_type": "lora", "num_layers": ..., "lora_parameters":
                            {"rank": R, "scale": S, "dropout": 0.0, "keys": [...]}}
The low-rank product scale * (a @ b) is about --strength (0.1) times the layer's weights.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tiny_qwen3 import to_bf16_bits, write_safetensors  # noqa: E402


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("model")
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--rank", type=int, default=4)
    p.add_argument("--scale", type=float, default=20.0)
    p.add_argument("--keys", default="self_attn.q_proj,self_attn.v_proj,self_attn.o_proj,mlp.down_proj")
    p.add_argument("--dtype", choices=["f32", "bf16"], default="f32")
    p.add_argument("--strength", type=float, default=0.1, help="size of the product against the weights")
    a = p.parse_args(argv)
    cfg = json.load(open(os.path.join(a.model, "config.json")))
    hidden, inter = cfg["hidden_size"], cfg["intermediate_size"]
    qdim = cfg["num_attention_heads"] * cfg["head_dim"]
    kvdim = cfg["num_key_value_heads"] * cfg["head_dim"]
    shapes = {"self_attn.q_proj": (hidden, qdim), "self_attn.k_proj": (hidden, kvdim),
              "self_attn.v_proj": (hidden, kvdim), "self_attn.o_proj": (qdim, hidden),
              "mlp.gate_proj": (hidden, inter), "mlp.up_proj": (hidden, inter), "mlp.down_proj": (inter, hidden)}
    keys = [k for k in a.keys.split(",") if k]
    rng = np.random.default_rng(a.seed)
    tensors = {}
    for i in range(cfg["num_hidden_layers"]):
        for k in keys:
            d_in, d_out = shapes[k]
            # weights have std ~ 1/sqrt(d_in); aim the product at `strength` times that
            std = (a.strength / np.sqrt(d_in) / a.scale / np.sqrt(a.rank)) ** 0.5
            la = rng.normal(0, std, size=(d_in, a.rank)).astype(np.float32)
            lb = rng.normal(0, std, size=(a.rank, d_out)).astype(np.float32)
            for name, arr in ((".lora_a", la), (".lora_b", lb)):
                full = f"model.layers.{i}.{k}{name}"
                tensors[full] = ("BF16", to_bf16_bits(arr)) if a.dtype == "bf16" else ("F32", arr)
    os.makedirs(a.out, exist_ok=True)
    write_safetensors(os.path.join(a.out, "adapters.safetensors"), tensors)
    with open(os.path.join(a.out, "adapter_config.json"), "w") as f:
        json.dump({"fine_tune_type": "lora", "num_layers": cfg["num_hidden_layers"],
                   "lora_parameters": {"rank": a.rank, "scale": a.scale, "dropout": 0.0, "keys": keys}}, f, indent=2)


if __name__ == "__main__":
    main(sys.argv[1:])
