"""
What tavrel_corpus needs at native speed: the encoders (a model's merges in learned order, or Data.encode's ids), where a document may be cut, model files, texts as training reads them, batch padding, and training that tells its steps as data.
"""

import array
from collections.abc import Callable, Iterable, Sequence
import os
from typing import overload

from typing_extensions import Buffer


class IdSpaceFull(ValueError):
    """The token id space is full: the model cannot take another token."""

chat_markers: tuple[str, str]

def normalise(data: bytes) -> str:
    """
    The text training makes of these bytes: ill-formed UTF-8 becomes U+FFFD (one per maximal ill-formed subpart), then each chat marker becomes "^".
    """

def normalise_counted(data: bytes) -> tuple[str, int]:
    """normalise's text, and how many chat markers became "^"."""

def json_text_field(line: Buffer, field: str) -> bytes | None:
    """
    The UTF-8 text of the string value of top-level key `field` of the JSON object `line`, checked whole against the JSON grammar; None when the line is not such a record or is no plain case (an escaped top-level key, a number of more than 100 bytes, nesting deeper than 64): read it with a full JSON reader then, which finds the same text where this finds one. An escaped surrogate that is not half of a pair is written as the byte 0xFF, which decodes as one U+FFFD.
    """

ID_SPACE: int = 65536

TOKEN_COUNT_BYTES: int = 8

def special_tokens(model: Buffer) -> dict[str, int]:
    """The special tokens of a model file's bytes, text -> id, in id order."""

def add_tokens(model: Buffer, special: Sequence[str], byte_fallback: bool) -> bytes:
    """
    The bytes of a new model file: the model with the special tokens `special` (in order), then, with `byte_fallback`, the 256 byte tokens it lacks, each taking the next id. ValueError for a refused text or a full id space.
    """

def canonical_model_bytes(model: Buffer) -> bytes:
    """
    The model file with every section's entries sorted: the same bytes for the same model in any entry order, so its SHA-256 identifies the model.
    """

def cut_model(model: Buffer, vocab_size: int) -> bytes:
    """
    The model file (canonical bytes) of the model's tokens with id < `vocab_size`: the model training had made once it held that many ids. ValueError when `vocab_size` is below one past the ids of "oov", the special tokens and the byte tokens.
    """

def model_tokens(head: Buffer) -> int | None:
    """
    The number of tokens a model file holds, from its first TOKEN_COUNT_BYTES bytes (`head` may be the whole file), or None when `head` is shorter.
    """

def count_id(ids: bytes, token: int) -> int:
    """
    How many of the little-endian uint16 ids in `ids` are `token` (a trailing odd byte is no id).
    """

def padded_lists(rows: Sequence[list[int]], width: int, pad: int, left: bool) -> tuple[list[list[int]], list[list[int]]]:
    """
    Each row padded with `pad` to `width` items on the right (left), and its attention mask; a longer row keeps its length.
    """

def fill_padded(rows: Sequence[list[int]], ids: Buffer, mask: Buffer | None, left: bool) -> None:
    """
    Writes each row into the int64 matrix `ids` (1s into `mask`), from the left end of its row of the matrix, or up to the right end when `left`.
    """

CHUNK_BYTES: int = 3067833

def train(model: Buffer, train_file: str | os.PathLike[str], progress: Callable[[str, tuple[int, ...]], object]) -> None:
    """
    Trains the model of these model-file bytes on `train_file` as Data.train(train_file, False, os.devnull) does: the same lines on descriptor 1, "tokenizer" saved in the current folder after each chunk. Each step is also given to progress(kind, numbers), holding the interpreter lock: "hit" (first, second) and "miss" (misses in a row,) of the reuse stage, "converted" () when a chunk's learning stage begins, "known" (id,) and "merge" (id, first, second, count, pass) of the learning stage, and "saved" (tokens,) once a chunk's model is saved. Raises IdSpaceFull when the model cannot take another token; the last model saved is then complete.
    """

class Encoder:
    """
    Encodes texts with a model's merges applied in the order training learned them.

    Built once from a model file; immutable, so one encoder may serve several threads at once.
    """

    def __init__(self, data: Buffer) -> None:
        """
        Builds the encoder from the bytes of a model file (any bytes-like object).
        """

    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> Encoder:
        """Builds the encoder from the model file at `path`."""

    def encode(self, text: str) -> array.array[int]:
        """
        The ids of `text` as an array('H'): grapheme clusters mapped to their ids (unknown ones to the id of "oov", or to the ids of their bytes when the model has byte fallback), then merged in learned order. Releases the interpreter lock while it works.
        """

    def encode_ordinary(self, text: str) -> list[int]:
        """
        The ids of `text` as training reads it (each chat marker becomes "^"), as a list. Here and in the batch and offset calls a lone surrogate of the str reads as U+FFFD.
        """

    def encode_ordinary_array(self, text: str) -> array.array[int]:
        """encode_ordinary's ids as an array('H')."""

    @overload
    def encode_ordinary_batch(self, texts: Sequence[str], num_threads: int) -> list[list[int]]:
        """
        encode_ordinary of every text, on `num_threads` (1 or more, else ValueError) threads sharing this encoder without the interpreter lock.
        """

    @overload
    def encode_ordinary_batch(self, texts: Sequence[str], num_threads: int, holding: Sequence[str]) -> list[list[int] | None]:
        """
        The same, but a text holding one of the strings `holding` is not encoded, and None stands in its place.
        """

    def encode_with_offsets(self, text: str) -> tuple[list[int], list[tuple[int, int]]]:
        """
        encode_ordinary's ids and each token's (start, end) in `text`, in str indexes.
        """

    def encode_with_offsets_array(self, text: str) -> tuple[array.array[int], array.array[int]]:
        """
        encode_with_offsets as arrays: the ids as array('H'), and each token's start and end in turn as array('I') (array('Q') for texts of 2**32 characters and more).
        """

    def decode_bytes(self, ids: Iterable[int]) -> bytes:
        """
        The bytes of the tokens joined; ValueError for an id the model does not have.
        """

    def decode(self, ids: Iterable[int]) -> str:
        """
        decode_bytes read as UTF-8, U+FFFD for every maximal ill-formed subpart.
        """

    @property
    def oov_id(self) -> int | None:
        """
        The id of "oov", which unknown clusters take, or None when the model has none.
        """

    def encode_documents(self, text: str, ends: Sequence[int]) -> tuple[array.array[int], array.array[int]]:
        """
        Encodes the documents text[0:ends[0]], text[ends[0]:ends[1]], ... (`ends` in characters, rising to len(text)) each on its own, so that no merge crosses a document edge. Returns the ids of all of them as an array('H') and the token offset where each document ends as an array('Q'). Releases the interpreter lock while it works.
        """

    def token_bytes(self, id: int) -> bytes:
        """
        The bytes token `id` stands for; KeyError when the model has no such id.
        """

    @property
    def merges(self) -> int:
        """The number of merges of the model."""

    @property
    def special_tokens(self) -> dict[str, int]:
        """The model's special tokens, text -> id, in id order."""

    @property
    def byte_fallback(self) -> bool:
        """
        Whether encode() writes a cluster the model does not know as the ids of its bytes (else as the id of "oov").
        """

    @property
    def byte_token_ids(self) -> dict[int, int]:
        """
        The model's byte tokens ("<0xHH>"), byte -> id: byte fallback writes an unknown cluster as these ids when the model has all 256.
        """

    @property
    def vocab_size(self) -> int:
        """The highest token id + 1: the size of an embedding table for the ids."""

class DocumentCuts:
    """
    Where a long document may be cut so that its parts, each normalised and encoded alone by the Encoder, give the ids of the whole document.
    """

    def __init__(self, encoder: Encoder, markers_kept: bool) -> None:
        """
        The cuts of `encoder`'s model, with the chat markers read as "^" or, when `markers_kept`, kept as edges (written as special tokens). ValueError for a model that is not plain: its documents must stay whole.
        """

    def find(self, data: Buffer, want: int, resume: tuple[int, int] | None, final: bool) -> tuple[int, tuple[int, int] | None]:
        """
        A safe cut of `data`, a document's bytes from its start or a safe cut on (all of its rest when `final`): the last in [want // 2, want], else the first after want, as (cut, None); (0, resume) when there is none, and with more bytes of a document not `final`, find(more, want, resume, ...) goes on from there.
        """

class DocumentHash:
    """
    The keyed BLAKE2b of 8 bytes of each document, the hash of hashlib.blake2b(data, digest_size=8, key=key), over its segments.
    """

    def __init__(self, key: bytes) -> None: ...

    def digests(self, segments: Sequence[tuple[Buffer, bool, bool]]) -> bytes:
        """
        The digests (8 bytes each) of the documents that end among `segments`, each (data, first, last); a document not ended goes on in the next call.
        """

def below(digests: Buffer, limit: Buffer) -> bytes:
    """
    A byte for each 8-byte digest: 1 when it is below `limit` (both big-endian), else 0.
    """

def shuffled_order(state: Sequence[int], count: int) -> bytes:
    """
    range(count), as native uint64 words, in the order random.Random.shuffle() gives for the generator of state `state` (getstate()[1]); count below 2^32.
    """

def gather(ids: Buffer, ends: Buffer, order: Buffer, flags: Buffer | None, want: int, numbers: Buffer, records: Buffer) -> tuple[bytes, bytes, bytes]:
    """
    The documents `order` (uint64 indexes) of the window whose ids are `ids` (uint16) and whose documents end at `ends` (uint64), those of flag `want` (all when `flags` is None), joined in that order: (their ids, the end of each in them, (number, record) of each), the last two as native uint64 words.
    """

class ExactEncoder:
    """
    Encodes texts as Data.encode does, printing nothing.

    Built once from a model file; immutable, so one encoder may serve several threads at once.
    """

    def __init__(self, data: Buffer) -> None:
        """
        Builds the encoder from the bytes of a model file (any bytes-like object).
        """

    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> ExactEncoder:
        """Builds the encoder from the model file at `path`."""

    def encode(self, text: str) -> array.array[int]:
        """
        The ids Data.encode gives for `text`, as an array('H'), with no diagnostic line. Releases the interpreter lock while it works.
        """

    def encode_ordinary(self, text: str) -> list[int]:
        """
        The ids of `text` as training reads it (each chat marker becomes "^"), as a list. Here and in the batch and offset calls a lone surrogate of the str reads as U+FFFD.
        """

    def encode_ordinary_array(self, text: str) -> array.array[int]:
        """encode_ordinary's ids as an array('H')."""

    @overload
    def encode_ordinary_batch(self, texts: Sequence[str], num_threads: int) -> list[list[int]]:
        """
        encode_ordinary of every text, on `num_threads` (1 or more, else ValueError) threads sharing this encoder without the interpreter lock.
        """

    @overload
    def encode_ordinary_batch(self, texts: Sequence[str], num_threads: int, holding: Sequence[str]) -> list[list[int] | None]:
        """
        The same, but a text holding one of the strings `holding` is not encoded, and None stands in its place.
        """

    def encode_with_offsets(self, text: str) -> tuple[list[int], list[tuple[int, int]]]:
        """
        encode_ordinary's ids and each token's (start, end) in `text`, in str indexes.
        """

    def encode_with_offsets_array(self, text: str) -> tuple[array.array[int], array.array[int]]:
        """
        encode_with_offsets as arrays: the ids as array('H'), and each token's start and end in turn as array('I') (array('Q') for texts of 2**32 characters and more).
        """

    def decode_bytes(self, ids: Iterable[int]) -> bytes:
        """
        The bytes of the tokens joined; ValueError for an id the model does not have.
        """

    def decode(self, ids: Iterable[int]) -> str:
        """
        decode_bytes read as UTF-8, U+FFFD for every maximal ill-formed subpart.
        """

    @property
    def oov_id(self) -> int | None:
        """
        The id of "oov", which unknown clusters take, or None when the model has none.
        """

    def encode_documents(self, text: str, ends: Sequence[int]) -> tuple[array.array[int], array.array[int]]:
        """
        Encodes the documents text[0:ends[0]], text[ends[0]:ends[1]], ... (`ends` in characters, rising to len(text)) each on its own, so that no merge crosses a document edge. Returns the ids of all of them as an array('H') and the token offset where each document ends as an array('Q'). Releases the interpreter lock while it works.
        """

    def token_bytes(self, id: int) -> bytes:
        """
        The bytes token `id` stands for; KeyError when the model has no such id.
        """

    @property
    def merges(self) -> int:
        """The number of merges of the model."""

    @property
    def special_tokens(self) -> dict[str, int]:
        """The model's special tokens, text -> id, in id order."""

    @property
    def byte_fallback(self) -> bool:
        """
        Whether encode() writes a cluster the model does not know as the ids of its bytes (else as the id of "oov").
        """

    @property
    def byte_token_ids(self) -> dict[int, int]:
        """
        The model's byte tokens ("<0xHH>"), byte -> id: byte fallback writes an unknown cluster as these ids when the model has all 256.
        """

    @property
    def vocab_size(self) -> int:
        """The highest token id + 1: the size of an embedding table for the ids."""

def encode_parts(encoder: Encoder | ExactEncoder, parts: Sequence[Buffer], unknown: Iterable[int]) -> tuple[bytes, list[int], int, int, list[int]]:
    """
    Each part's bytes normalised alone (normalise_counted) and encoded alone (encoder.encode_documents), in one call that releases the interpreter lock. Returns the ids of all parts as little-endian uint16 bytes, the token offset where each part ends, the chat markers that became "^", how many ids are among `unknown`, and the indexes of the parts whose text holds U+FFFD.
    """
