"""From documents to written ids (`tavrel-corpus encode`), as steps that
encode.py drives:

    options.py   the options that decide the bytes, checked first
    resume.py    the output folder checked; what --resume keeps
    plan.py      the inputs' documents grouped into pieces
    feed.py      the pieces as tasks, a window of them in flight (schedule.py)
    workers.py   processes or a Dask cluster run piece_codec.py on each piece
    writer.py    the ids written in input order into shards (io/shards.py),
                 or reorder.py: shuffled and split (order_options.py)
    report.py    the warnings and the summary line
"""
