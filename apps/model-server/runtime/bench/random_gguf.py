#!/usr/bin/env python3
"""Writes a random-weight GGUF file of the dense test shape (28 layers, hidden 1024, 16 query
heads and 8 key/value heads of 128, feed-forward 3072, vocabulary 151936, tied embeddings)
for the side-by-side speed script. Weights are 4-bit (Q4_0) or 8-bit (Q8_0), which read the
same bytes per weight as the runtime's 4-bit and 8-bit groups of 64 with two bf16 values.

usage: random_gguf.py OUT.gguf --bits 4|8 --gguf-py DIR   (DIR: the gguf-py folder of the
engine's source tree; needs python3-numpy)

The file uses the engine's plain "llama" layout with a separate head width, the closest one
the older engine builds know; the per-head query/key norms of the dense model are left out
(their cost is a few thousand multiplies per token).
"""
import argparse
import sys

import numpy as np

HIDDEN, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB = 1024, 28, 16, 8, 128, 3072, 151936


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--bits", type=int, choices=(4, 8), required=True)
    ap.add_argument("--gguf-py", required=True)
    a = ap.parse_args()
    sys.path.insert(0, a.gguf_py)
    try:
        import sentencepiece  # noqa: F401  (gguf-py imports it for vocabularies this file does not read)
    except ImportError:
        import types
        sys.modules["sentencepiece"] = types.SimpleNamespace(SentencePieceProcessor=None)
    import gguf  # noqa: E402  (from the engine's own source tree)
    from gguf.quants import quantize  # noqa: E402

    qtype = gguf.GGMLQuantizationType.Q4_0 if a.bits == 4 else gguf.GGMLQuantizationType.Q8_0
    ftype = gguf.LlamaFileType.MOSTLY_Q4_0 if a.bits == 4 else gguf.LlamaFileType.MOSTLY_Q8_0
    rng = np.random.default_rng(7)

    w = gguf.GGUFWriter(a.out, "llama")
    w.add_name("random dense 0.6b")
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

    # A plain vocabulary: the specials, the 256 byte tokens, then placeholders.
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    tokens += [f"t{i}" for i in range(len(tokens), VOCAB)]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL] + [gguf.TokenType.BYTE] * 256
    types += [gguf.TokenType.NORMAL] * (VOCAB - len(types))
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores([0.0] * VOCAB)
    w.add_token_types(types)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)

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


if __name__ == "__main__":
    main()
