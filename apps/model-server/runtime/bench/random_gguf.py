#!/usr/bin/env python3
"""Writes GGUF files for the side-by-side speed script, in two ways:

random_gguf.py OUT.gguf --bits 4|8 --gguf-py DIR [--shape 0.6b|4b]
    a random-weight file of a dense test shape: 0.6b (the default: 28 layers, hidden 1024, 16
    query heads and 8 key/value heads of 128, feed-forward 3072, vocabulary 151936, tied
    embeddings) or 4b (make-test-model's 4B-sized shape: 36 layers, hidden 2560, 32 query heads
    and 8 key/value heads of 128, feed-forward 9728, the same vocabulary, tied). It uses
    the engine's plain "llama" layout with a separate head width, the closest one older engine
    builds know; the per-head query/key norms of the dense model are left out (their cost is a
    few thousand multiplies per token).

random_gguf.py OUT.gguf --bits 4|8|32 --gguf-py DIR --from MODEL_DIR
    the weights of one of this runtime's hybrid model folders (make-test-model --arch
    qwen3_5_text or --kind chat, any bits) in the engine's "qwen35" layout: the same layer
    pattern, head counts and sizes, convolution, gates, norms and rotary settings, so both
    engines compute the same network. The folder's weights are expanded to float and stored
    again as Q4_0 (4), Q8_0 (8) or float32 (32: from a 16-bit folder, the very same weights,
    for comparing logits).

Q4_0 and Q8_0 read the same bytes per weight as the runtime's 4-bit and 8-bit groups of 64
with two bf16 values. DIR is the gguf-py folder of the engine's source tree; needs
python3-numpy.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

# hidden, layers, query heads, key/value heads, head width, feed-forward, vocabulary: the
# dense shapes of make-test-model --shape.
SHAPES = {
    "0.6b": (1024, 28, 16, 8, 128, 3072, 151936),
    "4b": (2560, 36, 32, 8, 128, 9728, 151936),
}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--bits", type=int, choices=(4, 8, 32), required=True)
    ap.add_argument("--gguf-py", required=True)
    ap.add_argument("--from", dest="source", help="a hybrid model folder of this runtime")
    ap.add_argument("--shape", choices=sorted(SHAPES), default="0.6b", help="the dense shape (without --from)")
    a = ap.parse_args()
    if a.bits == 32 and not a.source:
        ap.error("--bits 32 needs --from")
    sys.path.insert(0, a.gguf_py)
    try:
        import sentencepiece  # noqa: F401  (gguf-py imports it for vocabularies this file does not read)
    except ImportError:
        import types
        sys.modules["sentencepiece"] = types.SimpleNamespace(SentencePieceProcessor=None)
    import gguf  # noqa: E402  (from the engine's own source tree)
    from gguf.quants import quantize  # noqa: E402

    if a.source:
        write_hybrid(gguf, quantize, a.out, a.bits, a.source)
        return
    qtype = gguf.GGMLQuantizationType.Q4_0 if a.bits == 4 else gguf.GGMLQuantizationType.Q8_0
    ftype = gguf.LlamaFileType.MOSTLY_Q4_0 if a.bits == 4 else gguf.LlamaFileType.MOSTLY_Q8_0
    rng = np.random.default_rng(7)
    HIDDEN, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB = SHAPES[a.shape]

    w = gguf.GGUFWriter(a.out, "llama")
    w.add_name(f"random dense {a.shape}")
    w.add_file_type(ftype)
    w.add_context_length(4096)
    w.add_embedding_length(HIDDEN)
    w.add_block_count(LAYERS)
    w.add_feed_forward_length(FFN)
    w.add_head_count(HEADS)
    w.add_head_count_kv(KV_HEADS)
    w.add_key_length(HEAD_DIM)
    w.add_value_length(HEAD_DIM)
    w.add_rope_dimension_count(HEAD_DIM)
    w.add_rope_freq_base(1000000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_vocab_size(VOCAB)

    add_plain_vocabulary(gguf, w, VOCAB)

    def quant(name: str, rows: int, cols: int, scale: float) -> None:
        data = (rng.standard_normal((rows, cols), dtype=np.float32) * scale).astype(np.float32)
        w.add_tensor(name, quantize(data, qtype), raw_dtype=qtype)

    def norm(name: str, n: int) -> None:
        w.add_tensor(name, np.ones(n, dtype=np.float32))

    quant("token_embd.weight", VOCAB, HIDDEN, 1.0)
    norm("output_norm.weight", HIDDEN)
    for i in range(LAYERS):
        p = f"blk.{i}."
        norm(p + "attn_norm.weight", HIDDEN)
        quant(p + "attn_q.weight", HEADS * HEAD_DIM, HIDDEN, 0.02)
        quant(p + "attn_k.weight", KV_HEADS * HEAD_DIM, HIDDEN, 0.02)
        quant(p + "attn_v.weight", KV_HEADS * HEAD_DIM, HIDDEN, 0.02)
        quant(p + "attn_output.weight", HIDDEN, HEADS * HEAD_DIM, 0.02)
        norm(p + "ffn_norm.weight", HIDDEN)
        quant(p + "ffn_gate.weight", FFN, HIDDEN, 0.02)
        quant(p + "ffn_up.weight", FFN, HIDDEN, 0.02)
        quant(p + "ffn_down.weight", HIDDEN, FFN, 0.02)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def add_plain_vocabulary(gguf, w, vocab: int) -> None:
    """The specials, the 256 byte tokens, then placeholders: enough for token ids given directly."""
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    tokens += [f"t{i}" for i in range(len(tokens), vocab)]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL] + [gguf.TokenType.BYTE] * 256
    types += [gguf.TokenType.NORMAL] * (vocab - len(types))
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores([0.0] * vocab)
    w.add_token_types(types)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)


def read_safetensors(path: str) -> dict:
    """name -> numpy array (bf16 widened to float32, integers as stored)."""
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
    data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + n)
    out = {}
    for name, t in header.items():
        if name == "__metadata__":
            continue
        b, e = t["data_offsets"]
        raw = data[b:e]
        if t["dtype"] == "BF16":
            v = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        elif t["dtype"] == "F32":
            v = raw.view(np.float32)
        elif t["dtype"] == "U32":
            v = raw.view(np.uint32)
        else:
            raise SystemExit(f"{name}: dtype {t['dtype']} not handled")
        out[name] = v.reshape(t["shape"])
    return out


def write_hybrid(gguf, quantize, out: str, bits: int, src: str) -> None:
    with open(os.path.join(src, "config.json")) as f:
        cfg = json.load(f)
    text = cfg.get("text_config", cfg)
    qcfg = cfg.get("quantization") or text.get("quantization")
    t = read_safetensors(os.path.join(src, "model.safetensors"))
    prefix = "language_model.model." if any(k.startswith("language_model.model.") for k in t) else "model."
    qbits = qcfg["bits"] if qcfg else 16
    group = qcfg["group_size"] if qcfg else 0

    def expand(name: str) -> np.ndarray:
        w = t[prefix + name + ".weight"]
        if w.dtype == np.float32:
            return np.asarray(w, dtype=np.float32)
        per = 32 // qbits
        rows, words = w.shape
        cols = words * per
        shifts = np.arange(per, dtype=np.uint32) * qbits
        codes = ((np.asarray(w)[:, :, None] >> shifts) & ((1 << qbits) - 1)).reshape(rows, cols // group, group)
        s, b = t[prefix + name + ".scales"], t[prefix + name + ".biases"]
        return (codes.astype(np.float32) * s[:, :, None] + b[:, :, None]).reshape(rows, cols).astype(np.float32)

    H, L = text["hidden_size"], text["num_hidden_layers"]
    heads, kv_heads, head_dim = text["num_attention_heads"], text["num_key_value_heads"], text["head_dim"]
    types = text["layer_types"]
    nk, nv = text["linear_num_key_heads"], text["linear_num_value_heads"]
    dk, dv = text["linear_key_head_dim"], text["linear_value_head_dim"]
    if nk != nv:
        raise SystemExit("fewer key heads than value heads: the engine wants the value heads reordered")
    if dk != dv:
        raise SystemExit("the engine's layout has one head width for keys and values")
    rope = text.get("rope_parameters", {})
    rot = int(head_dim * rope.get("partial_rotary_factor", text.get("partial_rotary_factor", 1.0)))
    half = rot // 2
    sections = list(rope.get("mrope_section", [half - 2 * (half // 3), half // 3, half // 3])) + [0]

    if bits == 32:
        qtype, ftype = gguf.GGMLQuantizationType.F32, gguf.LlamaFileType.ALL_F32
    elif bits == 4:
        qtype, ftype = gguf.GGMLQuantizationType.Q4_0, gguf.LlamaFileType.MOSTLY_Q4_0
    else:
        qtype, ftype = gguf.GGMLQuantizationType.Q8_0, gguf.LlamaFileType.MOSTLY_Q8_0

    w = gguf.GGUFWriter(out, "qwen35")
    w.add_name("random hybrid 0.6b")
    w.add_file_type(ftype)
    w.add_context_length(4096)
    w.add_embedding_length(H)
    w.add_block_count(L)
    w.add_feed_forward_length(text["intermediate_size"])
    w.add_head_count(heads)
    w.add_head_count_kv(kv_heads)
    w.add_key_length(head_dim)
    w.add_value_length(head_dim)
    w.add_rope_dimension_count(rot)
    w.add_rope_dimension_sections(sections)
    w.add_rope_freq_base(float(rope.get("rope_theta", text.get("rope_theta", 1e7))))
    w.add_layer_norm_rms_eps(float(text["rms_norm_eps"]))
    w.add_vocab_size(text["vocab_size"])
    w.add_ssm_conv_kernel(text["linear_conv_kernel_dim"])
    w.add_ssm_state_size(dk)
    w.add_ssm_group_count(nk)
    w.add_ssm_time_step_rank(nv)
    w.add_ssm_inner_size(dv * nv)
    # The layer pattern: one full-attention layer every N, the last of each run of N.
    interval = [i for i, k in enumerate(types) if k == "full_attention"]
    if not interval or any((i + 1) % (interval[0] + 1) for i in interval) or len(interval) != L // (interval[0] + 1):
        raise SystemExit("layer pattern is not one full-attention layer every N")
    w.add_full_attention_interval(interval[0] + 1)
    add_plain_vocabulary(gguf, w, text["vocab_size"])

    def lin(name: str, m: np.ndarray) -> None:
        m = np.ascontiguousarray(m, dtype=np.float32)
        if qtype == gguf.GGMLQuantizationType.F32:
            w.add_tensor(name, m)
        else:
            w.add_tensor(name, quantize(m, qtype), raw_dtype=qtype)

    def vec(name: str, v: np.ndarray) -> None:
        w.add_tensor(name, np.ascontiguousarray(v, dtype=np.float32))

    lin("token_embd.weight", expand("embed_tokens"))
    if "lm_head.weight" in t or (prefix + "lm_head.weight") in t:
        raise SystemExit("untied output head not handled")
    # Norms are stored ready to multiply, as the engine's converter leaves them.
    vec("output_norm.weight", t[prefix + "norm.weight"])
    for i in range(L):
        p, b = f"{prefix}layers.{i}.", f"blk.{i}."
        vec(b + "attn_norm.weight", t[p + "input_layernorm.weight"])
        vec(b + "post_attention_norm.weight", t[p + "post_attention_layernorm.weight"])
        if types[i] == "full_attention":
            # Query rows per head: the head's queries, then its gate (the same in both layouts).
            lin(b + "attn_q.weight", expand(f"layers.{i}.self_attn.q_proj"))
            lin(b + "attn_k.weight", expand(f"layers.{i}.self_attn.k_proj"))
            lin(b + "attn_v.weight", expand(f"layers.{i}.self_attn.v_proj"))
            lin(b + "attn_output.weight", expand(f"layers.{i}.self_attn.o_proj"))
            vec(b + "attn_q_norm.weight", t[p + "self_attn.q_norm.weight"])
            vec(b + "attn_k_norm.weight", t[p + "self_attn.k_norm.weight"])
        else:
            a = f"layers.{i}.linear_attn."
            lin(b + "attn_qkv.weight", expand(a + "in_proj_qkv"))
            lin(b + "attn_gate.weight", expand(a + "in_proj_z"))
            lin(b + "ssm_beta.weight", expand(a + "in_proj_b"))
            lin(b + "ssm_alpha.weight", expand(a + "in_proj_a"))
            lin(b + "ssm_out.weight", expand(a + "out_proj"))
            conv = t[p + "linear_attn.conv1d.weight"]
            vec(b + "ssm_conv1d.weight", conv.reshape(conv.shape[0], conv.shape[1]))
            vec(b + "ssm_dt.bias", t[p + "linear_attn.dt_bias"])
            vec(b + "ssm_a", -np.exp(t[p + "linear_attn.A_log"].astype(np.float32)))
            vec(b + "ssm_norm.weight", t[p + "linear_attn.norm.weight"])
        lin(b + "ffn_gate.weight", expand(f"layers.{i}.mlp.gate_proj"))
        lin(b + "ffn_up.weight", expand(f"layers.{i}.mlp.up_proj"))
        lin(b + "ffn_down.weight", expand(f"layers.{i}.mlp.down_proj"))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
