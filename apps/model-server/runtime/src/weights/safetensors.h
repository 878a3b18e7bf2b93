// Reads safetensors files by mapping them: tensors are views into the mapping, never
// copies. A sharded folder's index names its shard files, which must be plain file names
// inside the same folder. Offsets and sizes are checked against the file before any view
// is handed out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model_runtime/result.h"

namespace fw::runtime {

enum class DType { F32, F16, BF16, U32, I32, U8, I64 };
size_t dtype_size(DType t);
const char* dtype_name(DType t);

struct TensorView {
  DType dtype = DType::F32;
  std::vector<int64_t> shape;
  const void* data = nullptr;
  size_t nbytes = 0;
  int64_t numel() const {
    int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
  }
};

class MappedFile;

// What one shard file holds besides its tensors: the header's "__metadata__" strings and
// every tensor name in header order (including tensors of element types the runtime does
// not read, which are left out of the store).
struct ShardInfo {
  std::map<std::string, std::string> metadata;
  std::vector<std::string> keys;
};
// Hooks of a checked multi-file open: `before` runs before file i is read, `after` once it
// is read and before its tensors join the store; either may refuse.
struct ShardCheck {
  std::function<Result<void>(size_t index)> before;
  std::function<Result<void>(size_t index, const ShardInfo& info)> after;
};

// All tensors of one model folder.
class WeightStore {
 public:
  static Result<std::unique_ptr<WeightStore>> open(const std::filesystem::path& dir);
  // The given files in order, each checked by the hooks.
  static Result<std::unique_ptr<WeightStore>> open_files(const std::vector<std::filesystem::path>& files,
                                                         const ShardCheck& check);
  const TensorView* find(const std::string& name) const;
  const std::map<std::string, TensorView>& tensors() const { return tensors_; }
  size_t total_bytes() const;
  ~WeightStore();

 private:
  std::vector<std::shared_ptr<MappedFile>> files_;
  std::map<std::string, TensorView> tensors_;
};

// Writes one safetensors file (used by the test-model generator).
struct TensorToWrite {
  std::string name;
  DType dtype;
  std::vector<int64_t> shape;
  std::vector<uint8_t> bytes;
};
// `metadata` becomes the header's "__metadata__" object of strings when not empty.
Result<void> write_safetensors(const std::filesystem::path& file, const std::vector<TensorToWrite>& tensors,
                               const std::map<std::string, std::string>& metadata = {});

}  // namespace fw::runtime
