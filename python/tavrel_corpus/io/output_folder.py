"""What an output folder of `tavrel-corpus encode` may hold, and what a run
may do to it: only the files its manifest says the run wrote.

A shard is written under temporary names, flushed, listed in the manifest
with the size and the fingerprint of each of its files (the fingerprint of
inputs.py), and only then renamed into place. So every shard file under its
own name was listed first, with a fingerprint that tells it from any other
file of the name; the temporary files a run may leave are those of the shard
after the last listed one (and of a listed one not yet renamed, whose
fingerprints say whether to rename it), and the manifest's own. Anything
else named like a shard was not written by this run: it is refused, never
removed. Manifests of earlier releases record no fingerprints: their shards
are known by their names and the ids file's size.

An object store has no rename, and needs none: an object is there whole
or not at all. There a shard's objects are uploaded under their own names,
and the manifest, one PUT, is what says a shard is complete. So that a
resume can tell the objects of a run stopped before its manifest listed
them from a user's of the same names, the run first writes the manifest
again, as it stood, naming those objects as `started` (manifest.py): an
unlisted object that the manifest records as started is removed, with a
warning that names it, and any other named like a shard is refused, the
prefix left as it was; so is a temporary object, which this run never
writes there. Earlier releases recorded none: of their
manifests, the objects named as the shard after the last listed one are
removed as before, with the warning. They also uploaded under the
temporary names and copied on the server once listed; their states are
met as above, and one more: a listed shard under both names (killed
between the copy and the removal), whose temporary object, once its
fingerprints match, is removed.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field

from ..errors import CorpusError
from .inputs import examine
from .manifest import MANIFEST, Manifest
from .shards import shard_files
from .storage import TEMPORARY, Folder


def fingerprints(paths: Sequence[str]) -> list[str]:
    """The fingerprints of the files at `paths`, recorded for a shard."""
    out = []
    for path in paths:
        fingerprint = examine(path).fingerprint
        assert fingerprint is not None
        out.append(fingerprint)
    return out


@dataclass
class Plan:
    """What a run does to its folder before it writes: the files to remove
    and the temporary files of listed shards to rename into place."""

    whole: bool = True  # every listed shard is there, or renamed into place
    remove: list[str] = field(default_factory=list)
    publish: list[str] = field(default_factory=list)  # temporary names
    # Of `remove`, the objects under a shard's own names that no manifest
    # lists: what a stopped run leaves on an object store, but named as a
    # user's file could be, so the run says it removes them.
    unlisted: list[str] = field(default_factory=list)

    def carry_out(self, folder: Folder) -> None:
        for name in self.publish:
            folder.rename(name, name.removesuffix(TEMPORARY))
        for name in self.remove:
            folder.remove(name)


def _matches(folder: Folder, name: str, size: int | None, fingerprint: str | None) -> bool:
    try:
        if size is not None and folder.size(name) != size:
            return False
        return fingerprint is None or fingerprints([folder.location(name)]) == [fingerprint]
    except OSError:
        return False


def plan(
    folder: Folder,
    names: Sequence[str],
    old: Manifest | None,
    layout: str,
    opening: Sequence[str] = (),
) -> Plan:
    """Checks the files of `folder` (named `names`, all named like ours)
    against the manifest `old` (None: the folder has none); refuses what
    this run did not write. `opening` names the files of the shards after
    the listed ones where they are not those of `shard_files` (a run of
    reorder.py). Writes nothing."""
    shards = old.shards if old else []
    result = Plan()
    listed: set[str] = {MANIFEST}
    copied: list[str] = []  # temporary files of listed shards already copied
    for shard in shards:
        files = shard.files
        recorded: list[str | None] = (
            [*shard.fingerprints] if shard.fingerprints else [None] * len(files)
        )
        sizes = [shard.size] + [None] * (len(files) - 1)
        for name, size, fingerprint in zip(files, sizes, recorded):
            listed |= {name, name + TEMPORARY}
            path = folder.location(name)
            if name in names:
                if not _matches(folder, name, size, fingerprint):
                    raise CorpusError(
                        f"{path} is not the file this run wrote (its size or content differs "
                        f"from what {MANIFEST} records): move it away, or choose another folder"
                    )
                if name + TEMPORARY in names:
                    # On an object store, a run killed between the copy and
                    # the removal of the temporary object leaves both.
                    if not fingerprint or not _matches(folder, name + TEMPORARY, size, fingerprint):
                        raise CorpusError(
                            f"{path}{TEMPORARY} is not the file this run wrote (its content "
                            f"differs from what {MANIFEST} records): move it away, or choose "
                            "another folder"
                        )
                    copied.append(name + TEMPORARY)
            elif fingerprint and name + TEMPORARY in names:
                if not _matches(folder, name + TEMPORARY, size, fingerprint):
                    raise CorpusError(
                        f"{path}{TEMPORARY} is not the file this run wrote (its content differs "
                        f"from what {MANIFEST} records): move it away, or choose another folder"
                    )
                result.publish.append(name + TEMPORARY)
            else:
                result.whole = False
    following = opening or shard_files(layout, len(shards))
    # Temporary files of the next shard and of the manifest: a run's own,
    # but on an object store only an earlier release's (one whose manifest
    # records no `started`) writes any; this one uploads under the names.
    of_earlier_release = old is not None and old.started is None
    pending = (
        set()
        if folder.remote and not of_earlier_release
        else {n + TEMPORARY for n in following} | {MANIFEST + TEMPORARY}
    )
    # On an object store, uploaded under their names before they were
    # listed: those the manifest records as started, or, where it records
    # none (an earlier release's), any named as the next shard.
    started = None if old is None else old.started
    own = set(following) if started is None else set(started) - listed
    if folder.remote and old is not None:
        pending |= own
    strays = [n for n in names if n not in listed and n not in pending]
    unstarted = [n for n in strays if folder.remote and n in following]
    if unstarted:
        told = f"its {MANIFEST} does not record" if old else f"it holds no {MANIFEST} recording"
        raise CorpusError(
            f"{folder.location(unstarted[0])} is named as the next shard, but {told} that "
            "this run started it, so it is not this run's to remove: move or delete it, "
            "then resume"
        )
    if strays:
        lists = f"its {MANIFEST} does not list it" if old else f"it holds no {MANIFEST}"
        earlier = (
            " (an earlier release of tavrel-corpus, killed, could leave its last shard unlisted:"
            " if so, remove it and resume)"
            if old and shards and not shards[-1].fingerprints
            else ""
        )
        raise CorpusError(
            f"{folder} holds {strays[0]}, which no run wrote there: {lists}{earlier}; "
            "move it away, or choose another folder"
        )
    if result.whole:
        result.remove = [n for n in names if n in pending] + copied
        result.unlisted = [n for n in result.remove if n in own] if folder.remote else []
    else:  # a shard is lost: the run starts again, from files all checked above
        result.remove, result.publish = [n for n in names if n != MANIFEST], []
    return result
