#!/usr/bin/python3
"""Reference Qwen3 forward pass in numpy over an MLX-quantized model folder.

Usage: /usr/bin/python3 tests/tools/qwen3_reference.py MODEL_DIR IDS_JSON [--greedy N] [--adapters DIR]
With --adapters, the LoRA pairs of DIR/adapters.safetensors are applied on the fly to their
layers: W + scale * (lora_a @ lora_b).T, scale from DIR/adapter_config.json.
Prints one JSON object: "logits" of the last position of IDS_JSON, and with --greedy the
N tokens a greedy decoder picks after it (stopping early at an end token).
Computes in float64; keys and values are rounded to float16 as the runtime's cache keeps them.
"""
import argparse
import glob
import json
import os
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    n = struct.unpack("<Q", raw[:8])[0]
    header = json.loads(raw[8:8 + n])
    out = {}
    types = {"U32": np.uint32, "BF16": np.uint16, "F16": np.float16, "F32": np.float32}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        arr = np.frombuffer(raw[8 + n + a:8 + n + b], dtype=types[info["dtype"]]).reshape(info["shape"])
        if info["dtype"] == "BF16":
            arr = (arr.astype(np.uint32) << 16).view(np.float32)
        out[name] = arr.astype(np.float64) if arr.dtype != np.uint32 else arr
    return out


def dequantize(w, scales, biases, bits, group):
    rows = w.shape[0]
    stream = np.unpackbits(w.view(np.uint8).reshape(rows, -1), axis=1, bitorder="little")
    cols = stream.shape[1] // bits
    codes = (stream.reshape(rows, cols, bits) * (1 << np.arange(bits))).sum(axis=2).astype(np.float64)
    codes = codes.reshape(rows, cols // group, group)
    return (codes * scales[..., None] + biases[..., None]).reshape(rows, cols)


class Qwen3:
    def __init__(self, folder, adapters=None):
        self.cfg = json.load(open(os.path.join(folder, "config.json")))
        t = {}
        for f in sorted(glob.glob(os.path.join(folder, "model*.safetensors"))):
            t.update(read_safetensors(f))
        q = self.cfg["quantization"]
        self.t = t
        self.bits, self.group = q["bits"], q["group_size"]
        self.lora, self.lora_scale = {}, 0.0
        if adapters:
            self.lora = read_safetensors(os.path.join(adapters, "adapters.safetensors"))
            self.lora_scale = json.load(open(os.path.join(adapters, "adapter_config.json")))["lora_parameters"]["scale"]

    def lin(self, name):
        w = dequantize(self.t[name + ".weight"], self.t[name + ".scales"], self.t[name + ".biases"],
                       self.bits, self.group)
        if name + ".lora_a" in self.lora:
            w = w + self.lora_scale * (self.lora[name + ".lora_a"] @ self.lora[name + ".lora_b"]).T
        return w

    def forward(self, ids):
        c, t = self.cfg, self.t
        eps, hd = c["rms_norm_eps"], c["head_dim"]
        nh, nkv = c["num_attention_heads"], c["num_key_value_heads"]

        def rms(x, w):
            return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w

        emb = self.lin("model.embed_tokens")
        x = emb[ids]
        T = len(ids)
        inv = c["rope_theta"] ** (-np.arange(0, hd, 2, dtype=np.float64) / hd)
        ang = np.arange(T)[:, None] * inv[None, :]
        cos, sin = np.cos(ang), np.sin(ang)

        def rope(v):  # [T, heads, hd]
            a, b = v[..., :hd // 2], v[..., hd // 2:]
            return np.concatenate([a * cos[:, None] - b * sin[:, None], b * cos[:, None] + a * sin[:, None]], -1)

        mask = np.triu(np.full((T, T), -np.inf), 1)
        for i in range(c["num_hidden_layers"]):
            p = f"model.layers.{i}"
            h = rms(x, t[p + ".input_layernorm.weight"])
            q = (h @ self.lin(p + ".self_attn.q_proj").T).reshape(T, nh, hd)
            k = (h @ self.lin(p + ".self_attn.k_proj").T).reshape(T, nkv, hd)
            v = (h @ self.lin(p + ".self_attn.v_proj").T).reshape(T, nkv, hd)
            q = rope(rms(q, t[p + ".self_attn.q_norm.weight"]))
            k = rope(rms(k, t[p + ".self_attn.k_norm.weight"]))
            k = k.astype(np.float16).astype(np.float64)
            v = v.astype(np.float16).astype(np.float64)
            rep = nh // nkv
            k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
            s = np.einsum("thd,shd->hts", q, k) / np.sqrt(hd) + mask
            s = np.exp(s - s.max(-1, keepdims=True))
            s /= s.sum(-1, keepdims=True)
            att = np.einsum("hts,shd->thd", s, v).reshape(T, nh * hd)
            x = x + att @ self.lin(p + ".self_attn.o_proj").T
            h = rms(x, t[p + ".post_attention_layernorm.weight"])
            g = h @ self.lin(p + ".mlp.gate_proj").T
            u = h @ self.lin(p + ".mlp.up_proj").T
            x = x + (g / (1 + np.exp(-g)) * u) @ self.lin(p + ".mlp.down_proj").T
        h = rms(x[-1], t["model.norm.weight"])
        head = self.lin("lm_head") if "lm_head.weight" in t else emb
        return head @ h


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("model")
    p.add_argument("ids")
    p.add_argument("--greedy", type=int, default=0)
    p.add_argument("--stop", default="[]", help="JSON list of end-token ids")
    p.add_argument("--adapters", help="folder of LoRA adapters to apply on the fly")
    a = p.parse_args(argv)
    m = Qwen3(a.model, a.adapters)
    ids = json.loads(a.ids)
    stops = set(json.loads(a.stop))
    logits = m.forward(ids)
    out = {"logits": [float(v) for v in logits]}
    if a.greedy:
        seq, gen, lg = list(ids), [], logits
        for _ in range(a.greedy):
            tok = int(np.argmax(lg))
            gen.append(tok)
            if tok in stops:
                break
            seq.append(tok)
            lg = m.forward(seq)
        out["greedy"] = gen
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
