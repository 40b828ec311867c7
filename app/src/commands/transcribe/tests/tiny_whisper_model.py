#!/usr/bin/env python3
"""Writes a tiny recogniser model in the library's own file format: its
header, hyper-parameters, mel filters, a made-up vocabulary and every tensor
its loader asks for, by name and shape, with random weights from a seed.

tiny_whisper_model.py <out> [--state N] [--seed S]

The token table keeps the English model's size (51,864: the loader places
its special and timestamp tokens by that count), so the file is about
n_state x 51,864 x 2 bytes; the default state, 416, makes a file above the
model download's 40 MiB floor.
"""

import argparse
import random
import struct
from array import array

MAGIC = 0x67676D6C  # "ggml"
N_VOCAB = 51864  # English-only: no language tokens
N_TEXT_TOKENS = 50256  # ids below the end-of-text token
N_AUDIO_CTX = 1500  # 30 s of 20 ms positions, as every window is padded to
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
F32 = 0
F16 = 1  # the file type: large matrices and convolutions in 16-bit floats


def tensors(state):
    """(name, shape in the loader's order, kind) of every tensor."""
    s, s4 = state, 4 * state
    out = [
        ("encoder.positional_embedding", [s, N_AUDIO_CTX], "pe"),
        ("encoder.conv1.weight", [3, N_MELS, s], "w"),
        ("encoder.conv1.bias", [1, s], "b"),
        ("encoder.conv2.weight", [3, s, s], "w"),
        ("encoder.conv2.bias", [1, s], "b"),
        ("encoder.ln_post.weight", [s], "one"),
        ("encoder.ln_post.bias", [s], "b"),
        ("decoder.positional_embedding", [s, N_TEXT_CTX], "pe"),
        ("decoder.token_embedding.weight", [s, N_VOCAB], "w"),
        ("decoder.ln.weight", [s], "one"),
        ("decoder.ln.bias", [s], "b"),
    ]
    block = [
        ("mlp_ln.weight", [s], "one"),
        ("mlp_ln.bias", [s], "b"),
        ("mlp.0.weight", [s, s4], "w"),
        ("mlp.0.bias", [s4], "b"),
        ("mlp.2.weight", [s4, s], "w"),
        ("mlp.2.bias", [s], "b"),
        ("attn_ln.weight", [s], "one"),
        ("attn_ln.bias", [s], "b"),
        ("attn.query.weight", [s, s], "w"),
        ("attn.query.bias", [s], "b"),
        ("attn.key.weight", [s, s], "w"),
        ("attn.value.weight", [s, s], "w"),
        ("attn.value.bias", [s], "b"),
        ("attn.out.weight", [s, s], "w"),
        ("attn.out.bias", [s], "b"),
    ]
    cross = [
        ("cross_attn_ln.weight", [s], "one"),
        ("cross_attn_ln.bias", [s], "b"),
        ("cross_attn.query.weight", [s, s], "w"),
        ("cross_attn.query.bias", [s], "b"),
        ("cross_attn.key.weight", [s, s], "w"),
        ("cross_attn.value.weight", [s, s], "w"),
        ("cross_attn.value.bias", [s], "b"),
        ("cross_attn.out.weight", [s, s], "w"),
        ("cross_attn.out.bias", [s], "b"),
    ]
    out += [("encoder.blocks.0." + n, shape, k) for n, shape, k in block]
    out += [("decoder.blocks.0." + n, shape, k) for n, shape, k in block + cross]
    return out


def made_up_word(rng):
    syllables = ["ka", "lo", "mi", "ter", "sa", "vin", "do", "re", "ul", "pe"]
    word = "".join(rng.choice(syllables) for _ in range(rng.randint(1, 3)))
    return (" " + word) if rng.random() < 0.6 else word


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--state", type=int, default=416)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    s = args.state
    # Random weights are one random block repeated: quick to make, and the
    # recogniser's arithmetic cannot tell.
    block = [rng.gauss(0.0, 0.08) for _ in range(1 << 16)]
    noise = {F32: array("f", block).tobytes(), F16: struct.pack("<%de" % len(block), *block)}

    def values(count, kind):
        """The tensor's type and bytes."""
        if kind == "one":
            return F32, array("f", [1.0] * count).tobytes()
        if kind == "b":
            return F32, array("f", [0.0] * count).tobytes()
        ttype = F32 if kind == "pe" else F16
        size = (4 if ttype == F32 else 2) * count
        reps = size // len(noise[ttype]) + 1
        return ttype, (noise[ttype] * reps)[:size]

    with open(args.out, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, s, 4, 1, N_TEXT_CTX, s, 4, 1, N_MELS, F16))
        f.write(struct.pack("<ii", N_MELS, N_FFT))
        f.write(array("f", [rng.uniform(0.0, 0.02) for _ in range(N_MELS * N_FFT)]).tobytes())
        f.write(struct.pack("<i", N_TEXT_TOKENS))
        # The decoder looks up the lone space by its text; punctuation joins
        # the word before it.
        fixed = [" ", ",", "."]
        for i in range(N_TEXT_TOKENS):
            word = (fixed[i] if i < len(fixed) else made_up_word(rng)).encode()
            f.write(struct.pack("<I", len(word)) + word)
        for name, shape, kind in tensors(s):
            count = 1
            for n in shape:
                count *= n
            raw = name.encode()
            ttype, data = values(count, kind)
            f.write(struct.pack("<iii", len(shape), len(raw), ttype))
            f.write(struct.pack("<%di" % len(shape), *shape))
            f.write(raw)
            f.write(data)


if __name__ == "__main__":
    main()
