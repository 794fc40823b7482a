"""The encodings of a model: the names `Tokenizer(encoding=...)` and
`tavrel-corpus encode --encoding` take, and the core's encoder of each.

"learned" applies the model's merges in the order training learned them
(`_codec.Encoder`): the compressing form. "exact" gives the ids of
`Data.encode` (`_codec.ExactEncoder`), without its diagnostic lines, of
the text as training reads it: a chat marker encoded as text is "^" first. A run
records the name in its manifest, so it is resumed only with the encoding
that began it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

if TYPE_CHECKING:
    from .. import _codec

Encoding = Literal["learned", "exact"]
ENCODINGS: tuple[Encoding, ...] = ("learned", "exact")
DEFAULT_ENCODING: Encoding = "learned"


def encoder_class(encoding: str) -> type[_codec.Encoder] | type[_codec.ExactEncoder]:
    """The core's encoder of `encoding`; ValueError for another name. The
    native module loads on first use, not when the command starts."""
    from .. import _codec

    classes: dict[str, type[_codec.Encoder] | type[_codec.ExactEncoder]] = {
        "learned": _codec.Encoder,
        "exact": _codec.ExactEncoder,
    }
    if encoding not in classes:
        raise ValueError(f'encoding must be "learned" or "exact", not {encoding!r}')
    return classes[encoding]
