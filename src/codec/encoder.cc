#include "codec/encoder.h"

#include "base/failure.h"

namespace tavrel {

std::vector<TokenId> encode(const Record& record, std::string_view text, const Printer& out,
                            EngineKind engine) {
  fail("encode is not available yet");
}

}  // namespace tavrel
