// The budgeted parser arena: a doubly linked list of headed blocks, swept flat when the
// arena ends, so a parse abandoned half-way leaks nothing.
#include "formats/parse_arena.h"

#include <cstdint>
#include <cstdlib>

#include "base/cancel.h"

namespace data::parse_arena {

// Hands out malloc blocks that each sit behind a Header, so a caller's pointer minus one Header
// leads back to the size, the neighbours and the owner. An Arena threads its blocks on a circular
// list through head_, so linking and unlinking need no case for an empty list. Failures inside an
// Arena go through fail, which jumps to escape_ when it is set and aborts otherwise. The free
// functions resize and release read the owner first, because an unowned block has null links that
// must not be followed.
Arena::Arena(size_t budget, bool poll_cancel) : budget_(budget), poll_cancel_(poll_cancel) {}

Arena::~Arena() {
  Header* h = head_.next;
  while (h != &head_) {
    Header* next = h->next;
    std::free(h);
    h = next;
  }
}

void Arena::fail(Abort why) {
  abort_ = why;
  if (escape_ == nullptr) std::abort();
  std::longjmp(*escape_, 1);
}

void* Arena::allocate(size_t size) {
  if (escape_ != nullptr) {
    if (poll_cancel_ && (++polls_ & 0xFFF) == 0 && !cancel::check_canceled()) fail(Abort::Canceled);
    // Ruling out size > budget_ first keeps budget_ - size from wrapping below zero. Header bytes
    // are not counted in live_.
    if (size > budget_ || live_ > budget_ - size) fail(Abort::OverBudget);
  }
  if (size > SIZE_MAX - sizeof(Header)) fail(Abort::OutOfMemory);
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) fail(Abort::OutOfMemory);
  h->size = size;
  h->owner = this;
  h->prev = &head_;
  h->next = head_.next;
  head_.next->prev = h;
  head_.next = h;
  live_ += size;
  return h + 1;
}

void* Arena::reallocate(void* p, size_t size) {
  Header* h = static_cast<Header*>(p) - 1;
  if (escape_ != nullptr && size > h->size) {
    size_t more = size - h->size;
    if (more > budget_ || live_ > budget_ - more) fail(Abort::OverBudget);
  }
  if (size > SIZE_MAX - sizeof(Header)) fail(Abort::OutOfMemory);
  auto* n = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
  if (n == nullptr) fail(Abort::OutOfMemory);  // the old block is still listed
  // realloc may have moved the block, so both neighbours, either of which can be head_, are
  // pointed at its new address.
  n->prev->next = n;
  n->next->prev = n;
  // n->size still holds the old size here, so this line must come before the one that overwrites
  // it.
  live_ = live_ - n->size + size;
  n->size = size;
  return n + 1;
}

void Arena::deallocate(void* p) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  h->prev->next = h->next;
  h->next->prev = h->prev;
  live_ -= h->size;
  std::free(h);
}

Arena* Arena::owner(void* p) { return (static_cast<Header*>(p) - 1)->owner; }

void* allocate_unowned(size_t size) {
  if (size > SIZE_MAX - sizeof(Arena::Header)) std::abort();
  auto* h = static_cast<Arena::Header*>(std::malloc(sizeof(Arena::Header) + size));
  if (h == nullptr) std::abort();
  *h = Arena::Header{nullptr, nullptr, size, nullptr};
  return h + 1;
}

void* resize(void* p, size_t size) {
  if (Arena* a = Arena::owner(p)) return a->reallocate(p, size);
  if (size > SIZE_MAX - sizeof(Arena::Header)) std::abort();
  auto* n = static_cast<Arena::Header*>(std::realloc(static_cast<Arena::Header*>(p) - 1, sizeof(Arena::Header) + size));
  if (n == nullptr) std::abort();
  n->size = size;
  return n + 1;
}

void release(void* p) {
  if (p == nullptr) return;
  if (Arena* a = Arena::owner(p)) {
    a->deallocate(p);
    return;
  }
  std::free(static_cast<Arena::Header*>(p) - 1);
}

}  // namespace data::parse_arena
