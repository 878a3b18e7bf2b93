// The files of a model folder. The user names the folder, and hubs commonly fill it with
// links into their blob stores, so links are followed; but whatever is opened must be a
// regular file, opening never waits (a FIFO in a file's place does not hold start-up), and
// a JSON file is read only within its kind's size bound (an oversize file, or a link to
// /dev/zero, is refused before it is read). Every refusal is a value naming the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fs.h"
#include "model_runtime/result.h"

namespace fw::runtime {

// config.json, tokenizer_config.json, 1_Pooling/config.json and chat_template.jinja: a few
// kilobytes in practice.
inline constexpr size_t kMaxConfigFileBytes = size_t{16} << 20;
// tokenizer.json: about 11 MB for a 150k vocabulary, three times that for the largest.
inline constexpr size_t kMaxTokenizerFileBytes = size_t{128} << 20;
// model.safetensors.index.json: one line per tensor.
inline constexpr size_t kMaxWeightIndexBytes = size_t{64} << 20;

// Opens a model file for reading; `code` is the failure code for a file that is missing,
// not a regular file or unreadable.
Result<fw::fs::Fd> open_model_file(const std::filesystem::path& path, std::string_view code);

// Reads a model file whole within `limit` bytes.
Result<std::string> read_model_file(const std::filesystem::path& path, size_t limit, std::string_view code);

// As read_model_file, but a missing file is no failure: nullopt.
Result<std::optional<std::string>> read_optional_model_file(const std::filesystem::path& path, size_t limit,
                                                            std::string_view code);

}  // namespace fw::runtime
