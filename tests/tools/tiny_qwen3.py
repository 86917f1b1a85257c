#!/usr/bin/python3
"""Writes a random Qwen3 model in the MLX 4-bit folder layout, for tests and benchmarks.

Usage:
    /usr/bin/python3 tests/tools/tiny_qwen3.py OUT_DIR [--seed N] [--shape tiny|1.7b]
        [--layers N] [--group-size 32|64] [--bits 4|8] [--untied] [--scale-dtype bf16|f16]
        [--tokenizer-from DIR]

OUT_DIR receives what a downloaded model folder holds:
    config.json            Qwen3 sizes plus the "quantization" block {group_size, bits}
    model.safetensors      quantized linear layers and embedding as uint32 codes with
                           scales/biases in bf16 (some scales negative), norms in bf16
    tokenizer.json         a small byte-level BPE (NFC normalizer, Qwen's split pattern,
                           byte tokens in shuffled id order, the chat special tokens)
    tokenizer_config.json  Qwen3's chat template and special-token settings
"--tokenizer-from DIR" copies tokenizer.json and tokenizer_config.json from DIR (for example
the real Qwen3 ones) and sizes the vocabulary to them. The same seed writes the same bytes. "--shape 1.7b" gives the real Qwen3-1.7B sizes
(28 layers, vocabulary 151936) with the same small tokenizer; it needs about 3 GB of
memory while writing and about 1 GB of disk.
Needs numpy (Debian python3-numpy); run it with /usr/bin/python3.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

SHAPES = {
    "tiny": dict(hidden_size=64, intermediate_size=128, num_hidden_layers=2, num_attention_heads=4,
                 num_key_value_heads=2, head_dim=16, vocab_size=None),
    "1.7b": dict(hidden_size=2048, intermediate_size=6144, num_hidden_layers=28, num_attention_heads=16,
                 num_key_value_heads=8, head_dim=128, vocab_size=151936),
}

SPLIT_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                 r"|\s*[\r\n]+|\s+(?!\S)|\s+")

# Qwen3's chat template as its tokenizer_config.json ships it.
CHAT_TEMPLATE = (
    "{%- if tools %}\n    {{- '<|im_start|>system\\n' }}\n    {%- if messages[0].role == 'system' %}\n"
    "        {{- messages[0].content + '\\n\\n' }}\n    {%- endif %}\n"
    "    {{- \"# Tools\\n\\nYou may call one or more functions to assist with the user query.\\n\\n"
    "You are provided with function signatures within <tools></tools> XML tags:\\n<tools>\" }}\n"
    "    {%- for tool in tools %}\n        {{- \"\\n\" }}\n        {{- tool | tojson }}\n    {%- endfor %}\n"
    "    {{- \"\\n</tools>\\n\\nFor each function call, return a json object with function name and arguments "
    "within <tool_call></tool_call> XML tags:\\n<tool_call>\\n{\\\"name\\\": <function-name>, \\\"arguments\\\": "
    "<args-json-object>}\\n</tool_call><|im_end|>\\n\" }}\n{%- else %}\n"
    "    {%- if messages[0].role == 'system' %}\n"
    "        {{- '<|im_start|>system\\n' + messages[0].content + '<|im_end|>\\n' }}\n    {%- endif %}\n"
    "{%- endif %}\n"
    "{%- set ns = namespace(multi_step_tool=true, last_query_index=messages|length - 1) %}\n"
    "{%- for message in messages[::-1] %}\n    {%- set index = (messages|length - 1) - loop.index0 %}\n"
    "    {%- if ns.multi_step_tool and message.role == \"user\" and not(message.content.startswith('<tool_response>')"
    " and message.content.endswith('</tool_response>')) %}\n        {%- set ns.multi_step_tool = false %}\n"
    "        {%- set ns.last_query_index = index %}\n    {%- endif %}\n{%- endfor %}\n"
    "{%- for message in messages %}\n"
    "    {%- if (message.role == \"user\") or (message.role == \"system\" and not loop.first) %}\n"
    "        {{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>' + '\\n' }}\n"
    "    {%- elif message.role == \"assistant\" %}\n        {%- set content = message.content %}\n"
    "        {%- set reasoning_content = '' %}\n"
    "        {%- if message.reasoning_content is defined and message.reasoning_content is not none %}\n"
    "            {%- set reasoning_content = message.reasoning_content %}\n        {%- else %}\n"
    "            {%- if '</think>' in message.content %}\n"
    "                {%- set content = message.content.split('</think>')[-1].lstrip('\\n') %}\n"
    "                {%- set reasoning_content = message.content.split('</think>')[0].rstrip('\\n')"
    ".split('<think>')[-1].lstrip('\\n') %}\n            {%- endif %}\n        {%- endif %}\n"
    "        {%- if loop.index0 > ns.last_query_index %}\n"
    "            {%- if loop.last or (not loop.last and reasoning_content) %}\n"
    "                {{- '<|im_start|>' + message.role + '\\n<think>\\n' + reasoning_content.strip('\\n') + "
    "'\\n</think>\\n\\n' + content.lstrip('\\n') }}\n            {%- else %}\n"
    "                {{- '<|im_start|>' + message.role + '\\n' + content }}\n            {%- endif %}\n"
    "        {%- else %}\n            {{- '<|im_start|>' + message.role + '\\n' + content }}\n        {%- endif %}\n"
    "        {%- if message.tool_calls %}\n            {%- for tool_call in message.tool_calls %}\n"
    "                {%- if (loop.first and content) or (not loop.first) %}\n                    {{- '\\n' }}\n"
    "                {%- endif %}\n                {%- if tool_call.function %}\n"
    "                    {%- set tool_call = tool_call.function %}\n                {%- endif %}\n"
    "                {{- '<tool_call>\\n{\"name\": \"' }}\n                {{- tool_call.name }}\n"
    "                {{- '\", \"arguments\": ' }}\n                {%- if tool_call.arguments is string %}\n"
    "                    {{- tool_call.arguments }}\n                {%- else %}\n"
    "                    {{- tool_call.arguments | tojson }}\n                {%- endif %}\n"
    "                {{- '}\\n</tool_call>' }}\n            {%- endfor %}\n        {%- endif %}\n"
    "        {{- '<|im_end|>\\n' }}\n    {%- elif message.role == \"tool\" %}\n"
    "        {%- if loop.first or (messages[loop.index0 - 1].role != \"tool\") %}\n"
    "            {{- '<|im_start|>user' }}\n        {%- endif %}\n        {{- '\\n<tool_response>\\n' }}\n"
    "        {{- message.content }}\n        {{- '\\n</tool_response>' }}\n"
    "        {%- if loop.last or (messages[loop.index0 + 1].role != \"tool\") %}\n"
    "            {{- '<|im_end|>\\n' }}\n        {%- endif %}\n    {%- endif %}\n{%- endfor %}\n"
    "{%- if add_generation_prompt %}\n    {{- '<|im_start|>assistant\\n' }}\n"
    "    {%- if enable_thinking is defined and enable_thinking is false %}\n"
    "        {{- '<think>\\n\\n</think>\\n\\n' }}\n    {%- endif %}\n{%- endif %}")

SPECIAL_TOKENS = [("<|endoftext|>", True), ("<|im_start|>", True), ("<|im_end|>", True),
                  ("<think>", False), ("</think>", False)]

# Text the small BPE learns its merges from: enough Russian and English for real merges.
CORPUS = (
    "Договор поставки № 15 заключён между обществом с ограниченной ответственностью и "
    "индивидуальным предпринимателем Ивановым Иваном Ивановичем. Стороны договорились о "
    "нижеследующем: поставщик обязуется передать покупателю товар, а покупатель обязуется "
    "принять и оплатить товар в порядке и сроки, предусмотренные настоящим договором. "
    "Истец просит суд взыскать с ответчика задолженность по договору и судебные расходы. "
    "The parties agree that the supplier shall deliver the goods and the buyer shall pay "
    "the price within thirty days. Contact: office@example.com, phone +7 495 123-45-67.\n"
    '[{"text": "Иванов Иван", "type": "person"}, {"text": "ООО «Ромашка»", "type": "org"}]\n'
)


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def build_tokenizer(rng, n_merges=240):
    byte_map = bytes_to_unicode()
    alphabet = [byte_map[b] for b in range(256)]
    order = rng.permutation(256)  # byte tokens whose ids do not follow the byte values
    vocab = {alphabet[i]: int(k) for k, i in enumerate(order)}
    words = {}
    for w in CORPUS.replace("\n", " \n ").split(" "):
        if not w:
            continue
        key = tuple(byte_map[b] for b in (" " + w).encode("utf-8"))
        words[key] = words.get(key, 0) + 1
    merges = []
    words = {tuple(k): v for k, v in words.items()}
    while len(merges) < n_merges:
        pairs = {}
        for w, c in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + c
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append([best[0], best[1]])
        merged = best[0] + best[1]
        if merged not in vocab:
            vocab[merged] = len(vocab)
        new_words = {}
        for w, c in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(merged)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new_words[tuple(out)] = new_words.get(tuple(out), 0) + c
        words = new_words
    added = []
    for content, special in SPECIAL_TOKENS:
        added.append({"id": len(vocab) + len(added), "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": special})
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    tok = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": SPLIT_PATTERN}, "behavior": "Isolated", "invert": False},
            byte_level]},
        "post_processor": byte_level, "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }
    cfg = {
        "add_bos_token": False, "add_prefix_space": False,
        "added_tokens_decoder": {str(a["id"]): {k: v for k, v in a.items() if k != "id"} for a in added},
        "additional_special_tokens": ["<|im_start|>", "<|im_end|>"], "bos_token": None,
        "chat_template": CHAT_TEMPLATE, "clean_up_tokenization_spaces": False, "eos_token": "<|im_end|>",
        "errors": "replace", "model_max_length": 40960, "pad_token": "<|endoftext|>",
        "split_special_tokens": False, "tokenizer_class": "Qwen2Tokenizer", "unk_token": None,
    }
    return tok, cfg, len(vocab) + len(added)


def to_bf16_bits(a):
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def scale_bits(a, dtype):
    if dtype == "bf16":
        return to_bf16_bits(a)
    return np.ascontiguousarray(a, dtype=np.float16).view(np.uint16)


def quantized(rng, rows, cols, group, bits, std, dtype):
    """Random codes plus scales/biases whose values have roughly the given std."""
    per_word = 32 // bits
    top = (1 << bits) - 1
    if bits == 4:
        words = np.frombuffer(rng.bytes(rows * cols // 2), dtype=np.uint32).reshape(rows, cols // per_word)
    else:
        codes = rng.integers(0, top + 1, size=(rows, cols), dtype=np.uint32)
        words = np.zeros((rows, cols // per_word), dtype=np.uint32)
        for k in range(per_word):
            words |= codes[:, k::per_word] << np.uint32(bits * k)
    n_groups = cols // group
    mag = (std / (top / np.sqrt(12.0))) * rng.uniform(0.5, 1.5, size=(rows, n_groups)).astype(np.float32)
    sign = np.where(rng.random((rows, n_groups)) < 0.3, -1.0, 1.0).astype(np.float32)
    scales = mag * sign
    biases = -scales * (top / 2.0) + rng.normal(0, std * 0.1, size=(rows, n_groups)).astype(np.float32)
    return words, scale_bits(scales, dtype), scale_bits(biases, dtype)


def write_safetensors(path, tensors):
    header, offset, blobs = {"__metadata__": {"format": "mlx"}}, 0, []
    for name, (dtype, arr) in tensors.items():
        data = np.ascontiguousarray(arr).tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    raw = json.dumps(header, separators=(",", ":")).encode()
    raw += b" " * (-len(raw) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)))
        f.write(raw)
        for b in blobs:
            f.write(b)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--shape", choices=sorted(SHAPES), default="tiny")
    p.add_argument("--layers", type=int)
    p.add_argument("--group-size", type=int, default=32)
    p.add_argument("--bits", type=int, default=4, choices=[4, 8])
    p.add_argument("--untied", action="store_true", help="a separate output head instead of the embedding")
    p.add_argument("--scale-dtype", choices=["bf16", "f16"], default="bf16")
    p.add_argument("--tokenizer-from", help="folder whose tokenizer.json and tokenizer_config.json to use")
    a = p.parse_args(argv)

    rng = np.random.default_rng(a.seed)
    shape = dict(SHAPES[a.shape])
    if a.layers:
        shape["num_hidden_layers"] = a.layers
    tok, tok_cfg, n_tokens = build_tokenizer(rng)
    if a.tokenizer_from:
        with open(os.path.join(a.tokenizer_from, "tokenizer.json"), encoding="utf-8") as f:
            tok = json.load(f)
        with open(os.path.join(a.tokenizer_from, "tokenizer_config.json"), encoding="utf-8") as f:
            tok_cfg = json.load(f)
        n_tokens = max(max(tok["model"]["vocab"].values()), max(t["id"] for t in tok["added_tokens"])) + 1
    vocab = shape["vocab_size"] or (n_tokens + 63) // 64 * 64
    hidden, inter, heads, kv, hd = (shape[k] for k in ("hidden_size", "intermediate_size", "num_attention_heads",
                                                        "num_key_value_heads", "head_dim"))
    ids = {t["content"]: t["id"] for t in tok["added_tokens"]}
    eos = ids["<|im_end|>"]
    config = {
        "architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "attention_bias": False,
        "bos_token_id": ids["<|endoftext|>"], "eos_token_id": eos, "hidden_act": "silu", "hidden_size": hidden,
        "intermediate_size": inter, "max_position_embeddings": 40960, "num_attention_heads": heads,
        "num_hidden_layers": shape["num_hidden_layers"], "num_key_value_heads": kv, "head_dim": hd,
        "rms_norm_eps": 1e-6, "rope_scaling": None, "rope_theta": 1000000.0, "tie_word_embeddings": not a.untied,
        "torch_dtype": "bfloat16", "vocab_size": vocab,
        "quantization": {"group_size": a.group_size, "bits": a.bits},
    }
    g, b, sd = a.group_size, a.bits, a.scale_dtype
    tensors = {}

    def put_q(name, rows, cols, std):
        w, s, bias = quantized(rng, rows, cols, g, b, std, sd)
        st = "BF16" if sd == "bf16" else "F16"
        tensors[name + ".weight"] = ("U32", w)
        tensors[name + ".scales"] = ("BF16" if sd == "bf16" else "F16", s)
        tensors[name + ".biases"] = (st, bias)

    def put_norm(name, n):
        tensors[name + ".weight"] = ("BF16", to_bf16_bits(rng.uniform(0.6, 1.4, size=n).astype(np.float32)))

    put_q("model.embed_tokens", vocab, hidden, 1.0)
    for i in range(shape["num_hidden_layers"]):
        pre = f"model.layers.{i}"
        put_norm(pre + ".input_layernorm", hidden)
        put_norm(pre + ".post_attention_layernorm", hidden)
        put_q(pre + ".self_attn.q_proj", heads * hd, hidden, 1.0 / np.sqrt(hidden))
        put_q(pre + ".self_attn.k_proj", kv * hd, hidden, 1.0 / np.sqrt(hidden))
        put_q(pre + ".self_attn.v_proj", kv * hd, hidden, 1.0 / np.sqrt(hidden))
        put_q(pre + ".self_attn.o_proj", hidden, heads * hd, 1.0 / np.sqrt(heads * hd))
        put_norm(pre + ".self_attn.q_norm", hd)
        put_norm(pre + ".self_attn.k_norm", hd)
        put_q(pre + ".mlp.gate_proj", inter, hidden, 1.0 / np.sqrt(hidden))
        put_q(pre + ".mlp.up_proj", inter, hidden, 1.0 / np.sqrt(hidden))
        put_q(pre + ".mlp.down_proj", hidden, inter, 1.0 / np.sqrt(inter))
    put_norm("model.norm", hidden)
    if a.untied:
        put_q("lm_head", vocab, hidden, 1.0 / np.sqrt(hidden))

    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(a.out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    with open(os.path.join(a.out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(tok_cfg, f, ensure_ascii=False, indent=2)
    write_safetensors(os.path.join(a.out, "model.safetensors"), tensors)


if __name__ == "__main__":
    main(sys.argv[1:])
