// The per-thread mark of a request that runs with read access shared with other requests.
// Writers check it and refuse with "local_data_shared_read_write_refused", which makes the
// request path run the request again with exclusive access. It lives at the bottom layer so
// that the file primitives can read it; the command runner sets it.
#pragma once

namespace data {

// True while the calling thread runs a request under shared read access.
bool shared_read_mode() noexcept;

// Sets the calling thread's mark for its lifetime and restores the previous value after.
class SharedReadModeScope {
 public:
  SharedReadModeScope() noexcept;
  ~SharedReadModeScope();
  SharedReadModeScope(const SharedReadModeScope&) = delete;
  SharedReadModeScope& operator=(const SharedReadModeScope&) = delete;

 private:
  bool previous_;
};

}  // namespace data
