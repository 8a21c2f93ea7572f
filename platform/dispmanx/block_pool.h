// The compositor's one pool of picture blocks: the pixel words of resources, element contents,
// pre-composed runs and composed screens. A picture-sized block is mapped from the system and
// faulted in page by page on first write, which costs as much as writing it; a block given back
// is kept for the next take of about its size, already faulted in.
//
// Ownership: a block taken is the caller's alone (a plain vector: it may be freed instead of
// given back). A block is given back only once nothing reads it any more: a screen still shown
// or a content still borrowed from it keeps its owner from giving it (the scene's blocks go back
// when the last holder of them lets go, see Block in scene.h).
//
// Bound: the pool keeps at most `max_bytes` (by capacity) and `max_blocks` blocks; giving one more
// frees the oldest kept ones first, and a block bigger than the whole bound is freed at once, so
// a show that changes sizes cannot grow it.
//
// Threads: every call may be made from any thread (blocks come back on whichever thread lets go
// of the last screen showing one). mu_ guards the kept blocks and the bound; it is held for the
// list changes (and for freeing the blocks a give pushes out, which only a show changing sizes
// does), and no other lock is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vt::dispmanx {

class BlockPool {
 public:
  BlockPool(size_t max_bytes, size_t max_blocks);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of exactly `words` words, the caller's: the kept one whose capacity fits best (at
  // least `words`, at most twice that), its words as its last user left them; otherwise a new one,
  // zeroed. An empty block for `words` 0. Throws std::bad_alloc when out of memory, as a vector
  // does (the pool is then unchanged).
  std::vector<uint32_t> take(size_t words);

  // Keeps `block` for a later take (its words stay as they are), within the bound; a block with
  // no capacity is dropped. The caller gives up the block, and must not give one that anything
  // still reads.
  void give(std::vector<uint32_t> block) noexcept;

  // Makes `*block` exactly `words` words: left as it is when it already is, otherwise given back
  // and replaced by take(words) (with `words` 0: given back, left empty). Throws as take().
  void fit(std::vector<uint32_t>* block, size_t words);

  // A new bound in bytes; kept blocks over it are freed now, oldest first.
  void set_max_bytes(size_t max_bytes) noexcept;
  // Frees every kept block.
  void clear() noexcept;

  // What the pool keeps now: bytes (by capacity) and blocks.
  size_t kept_bytes() const;
  size_t kept_blocks() const;

 private:
  // Frees the oldest kept blocks until at most `bytes` and `blocks` are kept (mu_ held).
  void trim_locked(size_t bytes, size_t blocks) noexcept;

  mutable std::mutex mu_;
  std::vector<std::vector<uint32_t>> kept_;  // oldest first; capacity reserved for max_blocks_
  size_t kept_bytes_ = 0;
  size_t max_bytes_;
  const size_t max_blocks_;
};

}  // namespace vt::dispmanx
