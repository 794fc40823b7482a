"""The tokenizer for model code: a tavrel model's encoder behind a small,
typed, thread-safe surface.

    from tavrel_corpus import Tokenizer
    tok = Tokenizer.from_file("tokenizer")
    ids = tok.encode("Hello, world")          # list[int]
    text = tok.decode(ids)

`encode_ordinary` gives the ids of the text as training reads it (each chat
marker becomes "^"), then the model's merges: what `tavrel-corpus encode`
writes for a document when the model has no special tokens for the chat
markers. `encode` also handles the model's special tokens: their texts,
the chat markers among them, are refused unless allowed, and allowed ones
become their ids. For a document, the command writes `encode(text,
allowed_special=markers, disallowed_special=())`, `markers` being the chat
markers among the model's special tokens. One instance serves any number of threads: encode_batch
runs on threads of its own without the interpreter lock, and the other calls
release it for texts of 512 bytes and more.
"""

from __future__ import annotations

import functools
import os
import re
from array import array
from collections.abc import Collection, Iterable, Sequence
from typing import TYPE_CHECKING, Literal, cast

from . import _codec

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    from typing_extensions import Buffer

Encoding = Literal["learned", "exact"]
SpecialSet = Collection[str] | Literal["all"]
PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# Threads of encode_batch unless told otherwise.
DEFAULT_THREADS = 8


class Tokenizer:
    """Encodes and decodes texts with a tavrel model file.

    `encoding="learned"` (the default) applies the model's merges in the
    order training learned them: the compressing form, the one
    `tavrel-corpus encode` writes. `encoding="exact"` gives the ids of
    `Data.encode`, printing nothing.
    """

    def __init__(self, model: Buffer, *, encoding: Encoding = "learned") -> None:
        """Builds the tokenizer from the bytes of a model file.

        >>> Tokenizer(open("tokenizer", "rb").read()).encode("hi")
        """
        self._setup(_encoder_class(encoding)(model), encoding)

    def _setup(self, encoder: _codec.Encoder | _codec.ExactEncoder, encoding: Encoding) -> None:
        self._encoder = encoder
        self._encoding = encoding
        self._special: dict[str, int] = dict(encoder.special_tokens)

    @classmethod
    def from_file(cls, path: PathLike, *, encoding: Encoding = "learned") -> Tokenizer:
        """Builds the tokenizer from the model file at `path`.

        >>> Tokenizer.from_file("tokenizer", encoding="exact")
        """
        self = cls.__new__(cls)
        self._setup(_encoder_class(encoding).from_file(path), encoding)
        return self

    @classmethod
    def from_bytes(cls, model: Buffer, *, encoding: Encoding = "learned") -> Tokenizer:
        """Builds the tokenizer from the bytes of a model file (as the
        constructor does)."""
        return cls(model, encoding=encoding)

    def __repr__(self) -> str:
        return (
            f"<Tokenizer encoding={self._encoding!r} vocab_size={self.vocab_size} "
            f"special_tokens={len(self._special)}>"
        )

    # --- what the model holds ---------------------------------------------

    @property
    def encoding(self) -> Encoding:
        """ "learned" or "exact"."""
        return self._encoding

    @property
    def vocab_size(self) -> int:
        """The highest id of the model plus one: every id is below it."""
        return int(self._encoder.vocab_size)

    @property
    def special_tokens(self) -> dict[str, int]:
        """The model's special tokens, text to id, by id."""
        return dict(self._special)

    @property
    def byte_fallback(self) -> bool:
        """Whether the model writes a cluster it does not know as the ids
        of its bytes (else as the id of "oov"); only the learned encoding
        does, so that every text round-trips."""
        return bool(self._encoder.byte_fallback) and self._encoding == "learned"

    @property
    def oov_id(self) -> int | None:
        """The id of "oov", which stands for a cluster the model does not
        know (without byte fallback), or None when the model has none."""
        return self._encoder.oov_id

    def token_bytes(self, id: int) -> bytes:
        """The bytes token `id` stands for.

        >>> tok.token_bytes(tok.encode("the")[0])
        b'the'
        """
        return self._encoder.decode_bytes((id,))

    # --- encoding ---------------------------------------------------------

    def encode_ordinary(self, text: str) -> list[int]:
        """The ids of `text`, with special tokens' texts encoded as text:
        the ids `tavrel-corpus encode` writes for the same document when
        the model has no special token for a chat marker.

        >>> tok.encode_ordinary("<|endoftext|>")   # several ids
        """
        return self._encoder.encode_ordinary(text)

    def encode(
        self,
        text: str,
        *,
        allowed_special: SpecialSet = frozenset(),
        disallowed_special: SpecialSet = "all",
    ) -> list[int]:
        """The ids of `text`. A special token's text is refused with
        ValueError when it is disallowed (all special tokens but the allowed
        ones, unless said otherwise), becomes its id when allowed, and is
        encoded as text otherwise; a chat marker that is a special token of
        the model is one like any other. Encoded as text, a chat marker
        reads as "^".

        >>> tok.encode("hi<|endoftext|>", allowed_special={"<|endoftext|>"})
        """
        if not isinstance(text, str):
            raise TypeError(f"encode() argument must be str, not {type(text).__name__}")
        allowed, refused = self._special_sets(allowed_special, disallowed_special)
        if refused:
            found = _pattern(refused).search(text)
            if found:
                raise ValueError(
                    f"the text holds the special token {found.group()!r}: pass it in "
                    "allowed_special to encode it as its id, or leave it out of "
                    "disallowed_special (disallowed_special=()) to encode it as text"
                )
        if not allowed:
            return self._encoder.encode_ordinary(text)
        ids: list[int] = []
        pieces = _pattern(allowed).split(text)
        # split() alternates text and the special tokens it cut at.
        for i, piece in enumerate(pieces):
            if i % 2:
                ids.append(self._special[piece])
            elif piece:
                ids += self._encoder.encode_ordinary(piece)
        return ids

    def encode_to_numpy(self, text: str) -> numpy.typing.NDArray[numpy.uint16]:
        """encode_ordinary's ids as a NumPy uint16 array, made without
        copying them."""
        import numpy

        return numpy.frombuffer(self._encoder.encode_ordinary_array(text), dtype=numpy.uint16)

    def encode_ordinary_array(self, text: str) -> array[int]:
        """encode_ordinary's ids as an array('H')."""
        return self._encoder.encode_ordinary_array(text)

    def encode_ordinary_batch(
        self, texts: Sequence[str], *, num_threads: int = DEFAULT_THREADS
    ) -> list[list[int]]:
        """encode_ordinary of each text, on `num_threads` threads sharing
        this tokenizer.

        >>> tok.encode_ordinary_batch(["one", "two"], num_threads=2)
        """
        return self._encoder.encode_ordinary_batch(texts, num_threads)

    def encode_batch(
        self,
        texts: Sequence[str],
        *,
        num_threads: int = DEFAULT_THREADS,
        allowed_special: SpecialSet = frozenset(),
        disallowed_special: SpecialSet = "all",
    ) -> list[list[int]]:
        """encode of each text, on `num_threads` threads sharing this
        tokenizer without the interpreter lock."""
        allowed, refused = self._special_sets(allowed_special, disallowed_special)
        if not allowed and not refused:
            return self._encoder.encode_ordinary_batch(texts, num_threads)
        if isinstance(texts, str):
            raise TypeError("encode_batch() takes a sequence of str, not a str")
        if not isinstance(texts, (list, tuple)):
            texts = list(texts)
        # The threads leave out the texts holding a special token's text;
        # those go one at a time.
        out = self._encoder.encode_ordinary_batch(texts, num_threads, tuple(allowed | refused))
        for i, ids in enumerate(out):
            if ids is None:
                out[i] = self.encode(texts[i], allowed_special=allowed, disallowed_special=refused)
        return cast("list[list[int]]", out)

    def encode_with_offsets(self, text: str) -> tuple[list[int], list[tuple[int, int]]]:
        """encode_ordinary's ids and each token's (start, end) in `text` as
        str indexes, so that text[start:end] is what the token stands for. A
        chat marker's "^" spans the marker; a token of one byte of a longer
        character (byte fallback) spans that character.

        >>> tok.encode_with_offsets("hi there")
        ([...], [(0, 2), (2, 8)])
        """
        return self._encoder.encode_with_offsets(text)

    # --- decoding ---------------------------------------------------------

    def decode_bytes(self, ids: Iterable[int]) -> bytes:
        """The bytes of the tokens, joined. ValueError for an id the model
        does not have."""
        return self._encoder.decode_bytes(_sequence(ids))

    def decode(self, ids: Iterable[int]) -> str:
        """The text of the tokens: their bytes read as UTF-8, U+FFFD for
        every maximal ill-formed subpart, as `Data.decode` reads them.

        >>> tok.decode(tok.encode("caf\\u00e9"))
        'café'
        """
        return self._encoder.decode(_sequence(ids))

    # --- helpers ----------------------------------------------------------

    def _special_sets(
        self, allowed_special: SpecialSet, disallowed_special: SpecialSet
    ) -> tuple[frozenset[str], frozenset[str]]:
        """The special texts to encode as ids, and those to refuse."""
        names = frozenset(self._special)
        allowed = names if allowed_special == "all" else _text_set(allowed_special, "allowed")
        unknown = allowed - names
        if unknown:
            raise ValueError(f"{sorted(unknown)[0]!r} is not a special token of the model")
        if disallowed_special == "all":
            refused = names - allowed
        else:
            refused = _text_set(disallowed_special, "disallowed") - allowed
        return allowed, refused


def _encoder_class(encoding: str) -> type[_codec.Encoder] | type[_codec.ExactEncoder]:
    if encoding == "learned":
        return _codec.Encoder
    if encoding == "exact":
        return _codec.ExactEncoder
    raise ValueError(f'encoding must be "learned" or "exact", not {encoding!r}')


def _text_set(texts: Collection[str], what: str) -> frozenset[str]:
    if isinstance(texts, str):
        raise TypeError(f'{what}_special takes a set of texts or "all", not a str')
    return frozenset(texts)


def _sequence(ids: Iterable[int]) -> Sequence[int]:
    # NumPy arrays and other buffers of ids decode through their list form.
    tolist = getattr(ids, "tolist", None)
    return tolist() if callable(tolist) else ids if isinstance(ids, Sequence) else list(ids)


@functools.lru_cache(maxsize=64)
def _pattern(texts: frozenset[str]) -> re.Pattern[str]:
    # Longest first, so that a special token wins over one it begins with.
    return re.compile(
        "(" + "|".join(map(re.escape, sorted(texts, key=lambda t: (-len(t), t)))) + ")"
    )
