"""Special tokens and byte tokens of a model file: what `tavrel-corpus tokens`
lists and adds (commands/tokens.py), and the start model of `train
--special/--byte-fallback`.

The rules (which texts may be special tokens, which ids new tokens take,
what makes a byte token) are the core's, through `_codec.add_tokens` and
`_codec.special_tokens`.
"""

from __future__ import annotations

from collections.abc import Sequence

from .. import _codec
from ..errors import CorpusError
from .model import EMPTY_MODEL


def with_tokens(model: bytes | None, special: Sequence[str], byte_fallback: bool) -> bytes:
    """The bytes of `model` (the empty model when None) with the special
    tokens and, with `byte_fallback`, the byte tokens added, each taking the
    next id; on the empty model "oov" is 0, the special tokens 1..k in the
    order given, then the 256 byte tokens in byte order. Refused texts and a
    full id space raise CorpusError."""
    try:
        return _codec.add_tokens(EMPTY_MODEL if model is None else model, special, byte_fallback)
    except ValueError as error:
        raise CorpusError(str(error), 2) from None


def describe(data: bytes) -> str:
    """The special tokens and the byte fallback of a model, one per line."""
    encoder = _codec.Encoder(data)
    lines = [f"{id_}\t{text!r}" for text, id_ in encoder.special_tokens.items()]
    lines.append(
        f"byte fallback: {'yes' if encoder.byte_fallback else 'no'}; "
        f"vocab_size: {encoder.vocab_size}"
    )
    return "\n".join(lines)
