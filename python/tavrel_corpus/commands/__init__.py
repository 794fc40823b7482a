"""The verbs of `tavrel-corpus`: a module each (train.py, encode.py,
decode.py, tokens.py) that adds its arguments and runs it through the
other subpackages; cli.py dispatches."""
