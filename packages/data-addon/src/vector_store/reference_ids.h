// The chunk-table ids of reference chapters and windows, derived from stable texts so that
// the same window of the same chapter always lands on the same row: a prefix, then the
// unpadded base64url of SHA-256(A, one zero byte, B). Nothing else may form these ids.
#pragma once

#include <string>
#include <string_view>

namespace data::vector {

// "reference-chapter:" + 43 characters; A the work id, B the chapter's file name.
std::string reference_chapter_vector_id(std::string_view source_work_id, std::string_view file_name);
// "reference-window:" + 43 characters; A the work id, B the window id.
std::string reference_window_vector_id(std::string_view source_work_id, std::string_view window_id);

}  // namespace data::vector
