/*
 * Recycles pixel vectors by capacity. take() searches the kept list for the tightest fit and
 * allocates only when there is none; give() makes room by dropping from the front, then appends.
 * kept_bytes_ must change with every change to kept_, since trimming relies on it.
 */
#include "dispmanx/block_pool.h"

#include <utility>

namespace vt::dispmanx {
namespace {

size_t bytes_of(const std::vector<uint32_t>& block) { return block.capacity() * sizeof(uint32_t); }

}  // namespace

BlockPool::BlockPool(size_t max_bytes, size_t max_blocks) : max_bytes_(max_bytes), max_blocks_(max_blocks) {
  kept_.reserve(max_blocks_);  // give() never allocates
}

std::vector<uint32_t> BlockPool::take(size_t words) {
  std::vector<uint32_t> block;
  if (words == 0) return block;
  {
    std::lock_guard lk(mu_);
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
      const size_t cap = kept_[i].capacity();
      // For 1000 words a capacity of 2001 still passes (2001 / 2 = 1000), 2002 does not.
      if (cap >= words && cap / 2 <= words && (best == kept_.size() || cap < kept_[best].capacity())) best = i;
    }
    if (best != kept_.size()) {
      block = std::move(kept_[best]);
      kept_.erase(kept_.begin() + long(best));
      // The move carried the capacity over, so this subtracts what give() added.
      kept_bytes_ -= bytes_of(block);
    }
  }
  // Within its capacity: no allocation (only words beyond its old size are cleared).
  block.resize(words);
  return block;
}

void BlockPool::give(std::vector<uint32_t> block) noexcept {
  const size_t bytes = bytes_of(block);
  if (bytes == 0 || max_blocks_ == 0) return;
  std::lock_guard lk(mu_);
  if (bytes > max_bytes_) return;  // freed as it goes
  // Room is made before the block is added; the check above keeps the subtraction from wrapping.
  trim_locked(max_bytes_ - bytes, max_blocks_ - 1);
  kept_bytes_ += bytes;
  kept_.push_back(std::move(block));
}

void BlockPool::fit(std::vector<uint32_t>* block, size_t words) {
  if (block->size() == words) return;
  // Given back first, so that take() can return this same block if it fits.
  give(std::move(*block));
  *block = take(words);
}

void BlockPool::set_max_bytes(size_t max_bytes) noexcept {
  std::lock_guard lk(mu_);
  max_bytes_ = max_bytes;
  trim_locked(max_bytes_, max_blocks_);
}

void BlockPool::clear() noexcept {
  std::lock_guard lk(mu_);
  kept_.clear();
  kept_bytes_ = 0;
}

size_t BlockPool::kept_bytes() const {
  std::lock_guard lk(mu_);
  return kept_bytes_;
}

size_t BlockPool::kept_blocks() const {
  std::lock_guard lk(mu_);
  return kept_.size();
}

void BlockPool::trim_locked(size_t bytes, size_t blocks) noexcept {
  size_t drop = 0;
  while (drop < kept_.size() && (kept_.size() - drop > blocks || kept_bytes_ > bytes)) {
    kept_bytes_ -= bytes_of(kept_[drop]);
    ++drop;
  }
  kept_.erase(kept_.begin(), kept_.begin() + long(drop));
}

}  // namespace vt::dispmanx
