"""Files in and out: input files and their kinds, the documents they hold,
local and object storage, shard layouts, the manifest and the output folder."""
