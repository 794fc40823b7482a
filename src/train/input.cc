#include "train/input.h"

#include "model/cluster_ids.h"

namespace tavrel {

std::vector<TokenId> chunk_ids(std::string_view bytes, Record& record) {
  std::string text = chunk_text(bytes);
  std::vector<TokenId> ids;
  // Made per chunk: nothing but the new clusters of this loop changes the
  // record meanwhile.
  ClusterIds cluster_ids(record);
  cluster_ids.append(text, ids,
                     [&](std::string_view cluster) { return record.add_grapheme(cluster); });
  return ids;
}

}  // namespace tavrel
