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
import hashlib
import os
import re
from array import array
from collections.abc import Collection, Iterable, Sequence
from typing import TYPE_CHECKING, Literal, cast

from .. import _codec
from .encodings import DEFAULT_ENCODING, Encoding, encoder_class

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    from typing_extensions import Buffer

# "all", one special token's text, or a collection of them.
SpecialSet = Literal["all"] | str | Collection[str]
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

    def __init__(
        self, model: Buffer, *, encoding: Encoding = DEFAULT_ENCODING, sha256: str | None = None
    ) -> None:
        """Builds the tokenizer from the bytes of a model file; with
        `sha256`, refuses them unless that is their SHA-256 (see from_file).

        >>> Tokenizer(open("tokenizer", "rb").read()).encode("hi")
        """
        if isinstance(model, str):
            raise TypeError(
                "Tokenizer() takes the bytes of a model file; use Tokenizer.from_file(path) "
                "for a path"
            )
        data = bytes(model)
        self._setup(data, _build(data, encoding, ""), encoding)
        if sha256 is not None:
            self._check(sha256, "")

    def _setup(
        self, data: bytes, encoder: _codec.Encoder | _codec.ExactEncoder, encoding: Encoding
    ) -> None:
        self._model = data
        self._identity: str | None = None
        self._encoder = encoder
        self._encoding = encoding
        self._special: dict[str, int] = dict(encoder.special_tokens)

    @classmethod
    def from_file(
        cls, path: PathLike, *, encoding: Encoding = DEFAULT_ENCODING, sha256: str | None = None
    ) -> Tokenizer:
        """Builds the tokenizer from the model file at `path`. With
        `sha256`, the file must have that SHA-256, either the model's (as
        `Tokenizer.sha256` and the corpus manifest's `model_sha256` give it)
        or the file's own (as `sha256sum` prints it); else ValueError, so
        that a damaged or swapped file never loads as the model meant.

        >>> Tokenizer.from_file("tokenizer", sha256=manifest["model_sha256"])
        """
        with open(path, "rb") as f:
            data = f.read()
        name = os.fsdecode(path)
        self = cls.__new__(cls)
        self._setup(data, _build(data, encoding, name), encoding)
        if sha256 is not None:
            self._check(sha256, name)
        return self

    @classmethod
    def from_bytes(
        cls, model: Buffer, *, encoding: Encoding = DEFAULT_ENCODING, sha256: str | None = None
    ) -> Tokenizer:
        """Builds the tokenizer from the bytes of a model file (as the
        constructor does)."""
        return cls(model, encoding=encoding, sha256=sha256)

    def _check(self, sha256: str, name: str) -> None:
        if not isinstance(sha256, str):
            raise TypeError(f"sha256 must be a str of 64 hex digits, not {type(sha256).__name__}")
        want = sha256.strip().lower()
        if want not in (self.sha256, hashlib.sha256(self._model).hexdigest()):
            where = f"the model file {name}" if name else "the model"
            raise ValueError(
                f"{where} has SHA-256 {self.sha256}, not {sha256}: it is damaged or another model"
            )

    # Pickled as the model's bytes: the native encoder is rebuilt from them.
    def __getstate__(self) -> dict[str, object]:
        return {"model": self._model, "encoding": self._encoding}

    def __setstate__(self, state: dict[str, object]) -> None:
        data = cast(bytes, state["model"])
        encoding = cast(Encoding, state["encoding"])
        self._setup(data, _build(data, encoding, ""), encoding)

    # Immutable: a copy may share everything.
    def __copy__(self) -> Tokenizer:
        return self

    def __deepcopy__(self, memo: dict[int, object]) -> Tokenizer:
        return self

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
    def sha256(self) -> str:
        """The SHA-256 of the model (of its canonical content: the same for
        the same model in any entry order), as the corpus manifest records
        it in `model_sha256`."""
        if self._identity is None:
            self._identity = hashlib.sha256(_codec.canonical_model_bytes(self._model)).hexdigest()
        return self._identity

    @property
    def model_bytes(self) -> bytes:
        """The bytes of the model file this tokenizer was built from."""
        return self._model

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
    def byte_token_ids(self) -> dict[int, int]:
        """The model's byte tokens ("<0xHH>"), byte -> id: the ids byte
        fallback writes an unknown cluster as, when the model has all 256."""
        return dict(self._encoder.byte_token_ids)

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

    def encode_with_offsets(
        self,
        text: str,
        *,
        allowed_special: SpecialSet = frozenset(),
        disallowed_special: SpecialSet = (),
    ) -> tuple[list[int], list[tuple[int, int]]]:
        """The ids of `text` and each token's (start, end) in `text` as str
        indexes, so that text[start:end] is what the token stands for. A
        chat marker's "^" spans the marker; a token of one byte of a longer
        character (byte fallback) spans that character. By default the ids
        of encode_ordinary; `allowed_special` and `disallowed_special` as
        for encode (then an allowed special token spans its text).

        >>> tok.encode_with_offsets("hi there")
        ([...], [(0, 2), (2, 8)])
        """
        allowed, refused = self._special_sets(allowed_special, disallowed_special)
        if not allowed and not refused:
            return self._encoder.encode_with_offsets(text)
        if not isinstance(text, str):
            raise TypeError(
                f"encode_with_offsets() argument must be str, not {type(text).__name__}"
            )
        if refused:
            found = _pattern(refused).search(text)
            if found:
                # encode gives the refusal, in its words.
                self.encode(found.group(), allowed_special=allowed, disallowed_special=refused)
        ids: list[int] = []
        spans: list[tuple[int, int]] = []
        at = 0
        for special in [*_pattern(allowed).finditer(text), None] if allowed else [None]:
            end = len(text) if special is None else special.start()
            if end > at:
                piece_ids, piece_spans = self._encoder.encode_with_offsets(text[at:end])
                ids += piece_ids
                spans += [(at + s, at + e) for s, e in piece_spans]
            if special is not None:
                ids.append(self._special[special.group()])
                spans.append(special.span())
                at = special.end()
        return ids, spans

    def encode_with_offsets_array(self, text: str) -> tuple[array[int], array[int]]:
        """encode_with_offsets of encode_ordinary's ids in about ten bytes
        per token, for long texts: the ids as array('H'), and each token's
        start and end in turn as array('I') (array('Q') for texts of 2**32
        characters and more).

        >>> ids, offsets = tok.encode_with_offsets_array(text)
        >>> numpy.frombuffer(offsets, dtype=numpy.uint32).reshape(-1, 2)
        """
        return self._encoder.encode_with_offsets_array(text)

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


def _build(data: bytes, encoding: str, name: str) -> _codec.Encoder | _codec.ExactEncoder:
    try:
        return encoder_class(encoding)(data)
    except ValueError as error:
        damaged = "the model file is damaged"
        if not name or not str(error).startswith(damaged):
            raise
        raise ValueError(f"the model file {name} is damaged" + str(error)[len(damaged) :]) from None


def _text_set(texts: str | Collection[str], what: str) -> frozenset[str]:
    # A str other than "all" names one special token.
    if isinstance(texts, str):
        return frozenset((texts,))
    found = frozenset(texts)
    if not all(isinstance(t, str) for t in found):
        raise TypeError(f'{what}_special takes "all", a str or a collection of str')
    return found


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
