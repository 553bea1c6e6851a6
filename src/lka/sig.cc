#include "lka/sig.h"

namespace lka {

std::shared_ptr<NodeKeySignature> NodeKeySignature::Clone() const {
  // Copy the chain iteratively so that a long Nested chain cannot exhaust the stack.
  auto head = std::make_shared<NodeKeySignature>(*this);
  NodeKeySignature* dst = head.get();
  for (const NodeKeySignature* src = Nested.get(); src != nullptr; src = src->Nested.get()) {
    dst->Nested = std::make_shared<NodeKeySignature>(*src);
    dst = dst->Nested.get();
  }
  return head;
}

std::shared_ptr<NodeKeySignature> Clone(const NodeKeySignature* s) {
  return s ? s->Clone() : nullptr;
}

}  // namespace lka
