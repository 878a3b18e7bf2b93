// Long texts given back once their holder is done with them, kept for the next long text to
// be written into. A reply of megabytes written into a fresh text has every page of it faulted
// in as it is written, and freeing it hands those pages back to the system, so that each read
// of a long script paid for its reply's memory twice over; a kept text's pages stay in place.
// Only a few texts are kept, within a bound on their room together; a text past it is freed.
#pragma once

#include <cstddef>
#include <string>

namespace data::spare_text {

// The most room kept texts may hold together.
inline constexpr size_t kKeptRoom = size_t{64} << 20;

// An empty text with room for `room` bytes: a kept one when one holds that much (the one of
// least room that does), else a new one.
std::string take(size_t room);

// Keeps `text` (emptied) for take, when it fits within the bound; frees it otherwise.
void give(std::string&& text) noexcept;

// Frees every kept text.
void release() noexcept;

// The room the kept texts hold together.
size_t kept_room() noexcept;

}  // namespace data::spare_text
