"""Files in and out, in the order a document meets them:

inputs.py, kinds.py      the input files and their kinds (fingerprints.py,
                         saved_datasets.py, own_outputs.py)
streams.py, documents.py the documents of an input (json_text.py,
                         arrow_files.py), cut into segments (cuts.py)
shards.py                the layouts shards are written in (ds_files.py)
manifest.py              what an output folder holds, typed
output_folder.py         what a run may do to its folder (folder_lock.py)
ids.py                   the ids read back
storage.py               local files and URLs under all of them (uploads.py)
"""
