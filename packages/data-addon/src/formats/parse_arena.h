// Memory for the third-party parsers (gumbo for HTML, cmark-gfm for Markdown) under a
// budget. Every block carries a header that links it into its arena and names the arena,
// so a parse that outgrows its budget, runs out of memory or is cancelled is abandoned
// with a long jump out of the allocator, and everything it allocated is freed by one
// sweep of the list. Neither library keeps state outside the memory it allocated through
// us, and no C++ object with a destructor may live between the setjmp and the library call.
#pragma once

#include <csetjmp>
#include <cstddef>

namespace data::parse_arena {

// The memory a parse may hold: ordinary pages and documents stay within a few times their
// size, while input that multiplies itself in the parser's tree (formatting elements
// re-opened over and over, a node for every quote) is stopped early.
inline size_t budget_for(size_t input_size) { return (size_t{64} << 20) + 32 * input_size; }

enum class Abort { None, OverBudget, OutOfMemory, Canceled };

class Arena {
 public:
  // `poll_cancel`: every 4096 allocations ask the thread's cancellation.
  Arena(size_t budget, bool poll_cancel);
  ~Arena();  // frees every block still in the arena
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // While `escape` is set, a failure long-jumps there with abort_reason() set; without
  // it (after the parse) there is no budget, and running out of memory ends the process,
  // as the libraries' own allocators do.
  void set_escape(std::jmp_buf* escape) { escape_ = escape; }
  Abort abort_reason() const { return abort_; }

  void* allocate(size_t size);
  // A block of this arena, grown or shrunk where it stands when it can be.
  void* reallocate(void* p, size_t size);
  // A block of this arena.
  void deallocate(void* p);
  // The arena a block came from, or none for a block of allocate_unowned.
  static Arena* owner(void* p);

 private:
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
    size_t size;
    Arena* owner;
  };
  friend void* allocate_unowned(size_t size);
  friend void* resize(void* p, size_t size);
  friend void release(void* p);
  [[noreturn]] void fail(Abort why);

  Header head_{&head_, &head_, 0, nullptr};
  size_t live_ = 0;
  size_t budget_;
  bool poll_cancel_;
  unsigned polls_ = 0;
  Abort abort_ = Abort::None;
  std::jmp_buf* escape_ = nullptr;
};

// A block outside any arena, with the same header (for memory a library allocates after
// its parse, with no arena at hand); ends the process when memory runs out.
void* allocate_unowned(size_t size);
// Resizes a block of either kind, keeping it where it belongs.
void* resize(void* p, size_t size);
// Frees a block of either kind.
void release(void* p);

}  // namespace data::parse_arena
