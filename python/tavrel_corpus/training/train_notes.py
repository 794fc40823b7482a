"""What `tavrel-corpus train` says beyond its counts, in its summary and in
DIR/train.json: each note names what the run did other than asked, why,
and what to change."""

from __future__ import annotations

from dataclasses import dataclass

from .. import _codec
from .training_text import RESERVE, Written

ID_SPACE: int = _codec.ID_SPACE  # token ids
# A sample this many times larger or smaller than --sample-bytes is said.
SAMPLE_SPREAD = 1.5


@dataclass(frozen=True)
class Kinds:
    """The ids of a model by what they stand for."""

    tokens: int
    merges: int
    other: int  # "oov", the special tokens and the byte tokens

    @property
    def clusters(self) -> int:
        return self.tokens - self.merges - self.other


def clusters_note(asked: int | None, kinds: Kinds) -> str | None:
    """The note (and warning) for a model cut to --vocab-size whose ids are
    mostly grapheme clusters: training numbers the clusters of a chunk
    before the merges it learns from it, so a size near the number of
    distinct clusters leaves few merges or none."""
    if asked is None or kinds.tokens < asked:
        return None
    if kinds.merges and kinds.clusters * 2 <= kinds.tokens:
        return None
    counts = (
        f"{kinds.clusters:,} of its {kinds.tokens:,} ids are grapheme clusters, "
        f'{kinds.merges:,} are merges and {kinds.other:,} are "oov", special and byte tokens'
    )
    what = (
        "holds no merges, so texts encode to one id per cluster"
        if not kinds.merges
        else "is mostly single clusters"
    )
    return (
        f"the model {what}: {counts} (training numbers each chunk's clusters before the "
        "merges it learns from it); a larger --vocab-size leaves room for merges"
    )


def sample_note(sample_bytes: int | None, written: Written) -> str | None:
    """The note for a sample far from --sample-bytes."""
    if sample_bytes is None or written.sample is None:
        return None
    sample = written.sample
    if written.whole_sample:
        if sample >= sample_bytes:
            return None
        return (
            f"the inputs hold {sample:,} bytes of text, fewer than --sample-bytes "
            f"{sample_bytes:,}: training took all of them"
        )
    if sample_bytes / SAMPLE_SPREAD <= sample <= sample_bytes * SAMPLE_SPREAD:
        return None
    return (
        f"the sample holds {sample:,} bytes, far from the --sample-bytes {sample_bytes:,} "
        "asked: documents are drawn whole, each with the chance that makes that many bytes "
        "on average, so a few large documents make the sample's size vary; another --seed "
        "draws another sample, and a larger --sample-bytes varies less"
    )


def notes(
    asked: int | None,
    kinds: Kinds,
    written: Written,
    done: int,
    sample_bytes: int | None,
) -> list[str]:
    """What the summary says beyond the counts: the chat markers kept as
    edges, a sample far from its size, training gone on past the sample, a
    --vocab-size not reached and why, and a model of few merges."""
    said = []
    tokens = kinds.tokens
    if written.markers_cut:
        said.append(
            f"{written.markers_cut:,} chat markers, special tokens of the start model, were "
            'document edges in the training text (not "^")'
        )
    if note := sample_note(sample_bytes, written):
        said.append(note)
    if asked is not None and written.sample is not None and done > written.sample:
        said.append(
            f"the sample ({written.sample:,} bytes) held fewer than {asked:,} ids: training "
            f"went on with {done - written.sample:,} bytes drawn beyond it (its reserve "
            f"holds up to {RESERVE} times the sample)"
        )
    if asked is not None and tokens < asked:
        said.append(f"--vocab-size {asked:,} was not reached: {_short(asked, tokens, written)}")
    if note := clusters_note(asked, kinds):
        said.append(note)
    return said


def _short(asked: int, tokens: int, written: Written) -> str:
    """Why the model has fewer ids than asked."""
    has = f"the model has {tokens:,} ids"
    if asked > ID_SPACE and tokens >= ID_SPACE:
        return f"{has}, as there are only {ID_SPACE:,} token ids"
    if written.whole:
        ran_out = f"training on the whole corpus ({written.size:,} bytes of text) made no more"
    else:
        ran_out = (
            f"training on the sample and its reserve ({written.size:,} bytes of text in "
            "all) made no more: a larger --sample-bytes draws more of the corpus, or "
            "leave it out to take all of it"
        )
    if asked > ID_SPACE:
        return f"{has}: the token ids cap --vocab-size at {ID_SPACE:,}, and {ran_out}"
    return f"{has}, as {ran_out}"
