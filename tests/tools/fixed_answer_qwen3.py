#!/usr/bin/python3
"""Writes a tiny Qwen3 model (MLX 4-bit folder) that answers every chat prompt with one fixed text.

Usage:
    /usr/bin/python3 tests/tools/fixed_answer_qwen3.py OUT_DIR --answer TEXT [--seed N]

The folder is the one tiny_qwen3.py writes (with a separate output head), changed so that the
model is a chain of token pairs: the attention and MLP outputs are zero, so the hidden state at a
position is the embedding of its own token, and the output head maps the last token of the
generation prompt to the answer's first token, each answer token to the next, and the last one to
"<|im_end|>". Greedy decoding of any prompt therefore yields TEXT and stops. Browser and service
tests use it where a random model's nonsense would not reach the branch they look at (a model that
says "Да"). The answer's tokens must all differ from each other and from the prompt's last token;
the tool refuses a text for which they do not.
Needs numpy (Debian python3-numpy); run it with /usr/bin/python3.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tiny_qwen3  # noqa: E402

# The generation prompt with thinking off ends with this text; its last token starts the chain.
PROMPT_END = "\n"
LOGIT = 24.0


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    dtypes = {"U32": np.uint32, "BF16": np.uint16, "F16": np.uint16}
    out = {}
    for name, meta in header.items():
        if name == "__metadata__":
            continue
        a, b = meta["data_offsets"]
        arr = np.frombuffer(data[a:b], dtype=dtypes[meta["dtype"]]).reshape(meta["shape"]).copy()
        out[name] = (meta["dtype"], arr)
    return out


def tokens_of(text, vocab):
    """Longest-match byte-level tokens of text (any split decodes back to the same bytes)."""
    byte_map = tiny_qwen3.bytes_to_unicode()
    s = "".join(byte_map[b] for b in text.encode("utf-8"))
    out, i = [], 0
    while i < len(s):
        for j in range(len(s), i, -1):
            if s[i:j] in vocab:
                out.append(vocab[s[i:j]])
                i = j
                break
        else:
            raise SystemExit(f"no token for {s[i]!r}")
    return out


def one_hot_rows(tensors, name, rows, group, value):
    """Quantized rows that are zero except rows[r] = value at column c (4-bit codes)."""
    w, scales, biases = (tensors[name + k][1] for k in (".weight", ".scales", ".biases"))
    w[:] = 0
    scales[:] = 0
    biases[:] = 0
    per_word = 8
    for r, c in rows.items():
        w[r, c // per_word] = np.uint32(15) << np.uint32(4 * (c % per_word))
        scales[r, c // group] = tiny_qwen3.to_bf16_bits(np.array([value / 15.0], dtype=np.float32))[0]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--answer", required=True)
    p.add_argument("--seed", type=int, default=0)
    a = p.parse_args(argv)

    tiny_qwen3.main([a.out, "--seed", str(a.seed), "--untied", "--group-size", "32", "--bits", "4"])
    with open(os.path.join(a.out, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    with open(os.path.join(a.out, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    vocab = dict(tok["model"]["vocab"])
    for t in tok["added_tokens"]:
        vocab[t["content"]] = t["id"]
    chain = tokens_of(PROMPT_END, vocab)[-1:] + tokens_of(a.answer, vocab) + [config["eos_token_id"]]
    if len(set(chain)) != len(chain):
        raise SystemExit("the answer's tokens repeat; choose another text")
    hidden = config["hidden_size"]
    if len(chain) - 1 > hidden:
        raise SystemExit("the answer is longer than the hidden size allows")

    path = os.path.join(a.out, "model.safetensors")
    tensors = read_safetensors(path)
    group = config["quantization"]["group_size"]
    # Token chain[k] is the k-th unit vector; the head sends unit vector k to chain[k + 1].
    one_hot_rows(tensors, "model.embed_tokens", {t: k for k, t in enumerate(chain[:-1])}, group, 1.0)
    one_hot_rows(tensors, "lm_head", {t: k for k, t in enumerate(chain[1:])}, group, LOGIT)
    for i in range(config["num_hidden_layers"]):
        for name in ("self_attn.o_proj", "mlp.down_proj"):
            for k in (".scales", ".biases"):
                tensors[f"model.layers.{i}.{name}{k}"][1][:] = 0
    tensors["model.norm.weight"][1][:] = tiny_qwen3.to_bf16_bits(np.ones(hidden, dtype=np.float32))
    tiny_qwen3.write_safetensors(path, tensors)


if __name__ == "__main__":
    main(sys.argv[1:])
