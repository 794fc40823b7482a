"""What held-out text loses without byte fallback, and that it loses nothing
with it: a model with the 256 byte tokens is trained on all but the last N
bytes of a corpus file (default: multilingual.txt, N = 1 MiB), then the rest
is encoded with the exact encoder (unknown clusters -> "oov") and with the
learned one (unknown clusters -> their bytes).

    python bench/byte_fallback.py [FILE] [HELD_OUT_BYTES]
"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

import tavrel
from tavrel_corpus import _codec

CORPUS = Path(__file__).resolve().parents[2] / "shared" / "corpus"


def main() -> None:
    source = Path(sys.argv[1]) if len(sys.argv) > 1 else CORPUS / "multilingual.txt"
    held_bytes = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 20
    data = source.read_bytes()
    cut = len(data) - held_bytes
    while cut < len(data) and (data[cut] & 0xC0) == 0x80:  # a character's first byte
        cut += 1
    held = data[cut:].decode("utf-8", "replace")
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        Path("train.txt").write_bytes(data[:cut])
        Path("start").write_bytes(_codec.add_tokens(bytes(24), [], True))
        saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        try:
            tavrel.load_from_file("start").train("train.txt", False, "train.log")
        finally:
            os.dup2(saved, 1)
        model = Path("tokenizer").read_bytes()
        data_model = tavrel.load_from_file("tokenizer")
    learned, exact = _codec.Encoder(model), _codec.ExactEncoder(model)
    byte_ids = {i for i in range(1, 257) if len(learned.token_bytes(i)) == 1}
    unknown = exact.encode(held).tolist().count(0)  # "oov" is 0 and in no merge
    ids = learned.encode(held)
    spelled = sum(1 for i in ids if i in byte_ids)
    size = len(held.encode())
    print(f"{source.name}: trained on {cut:,} bytes, held out {size:,} bytes")
    print(
        f'without byte fallback: {unknown:,} clusters become "oov" '
        f"({spelled:,} bytes, {spelled / size:.1%} of the text), decoding to nothing"
    )
    print(
        f"with byte fallback: {len(ids):,} ids, of them {spelled:,} byte ids; "
        f"round trip exact: {data_model.decode(list(ids)) == held}"
    )


if __name__ == "__main__":
    main()
