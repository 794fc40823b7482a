"""The core's rule for text as training reads it: ill-formed UTF-8 becomes
U+FFFD and each chat marker "^" (its ids where a model has special tokens
for the markers)."""

from __future__ import annotations

from .. import _codec

# The chat markers that training turns into "^", from the core.
MARKERS: tuple[str, str] = _codec.chat_markers


def normalise(data: bytes) -> str:
    """The text training makes of these bytes: ill-formed UTF-8 becomes
    U+FFFD (one per maximal ill-formed subpart), then each chat marker
    becomes "^". The core's own rule, as training applies it."""
    return _codec.normalise(bytes(data))
