// Hostile model folders against the real program: each one ends start-up by itself with a
// non-zero status, the load's failed diagnostics line and a message naming the cause;
// nothing waits on a FIFO and nothing grows without bound (the child runs under an
// address-space limit, so a read that never ends fails here instead of taking the
// machine). A folder whose files are links into a blob store, as hubs lay them out, loads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "child_process.h"
#include "fakes.h"
#include "json/reader.h"
#include "model_runtime/runtime.h"
#include "runtime_backend.h"

namespace fw::model_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;

const char* program() {
  const char* p = std::getenv("FABLEWICK_MODEL_SERVER");
  return p && *p ? p : nullptr;
}

std::string slurp(const fs::path& p) { return testing::read_file(p.string()); }
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

void replace_with_folder(const fs::path& p) {
  fs::remove(p);
  fs::create_directory(p);
}
void replace_with_fifo(const fs::path& p) {
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
}

// The safetensors header of `file` rewritten by `edit` (the header's JSON text in, the new
// text out); the data after it stays as it was.
void edit_safetensors_header(const fs::path& file, const std::function<std::string(const std::string&)>& edit) {
  const std::string bytes = slurp(file);
  uint64_t len = 0;
  std::memcpy(&len, bytes.data(), 8);
  const std::string header = edit(bytes.substr(8, len));
  const uint64_t new_len = header.size();
  std::string out(reinterpret_cast<const char*>(&new_len), 8);
  out += header;
  out += bytes.substr(8 + len);
  put(file, out);
}

class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::temp_dir();
    good_ = dir_ + "/good";
    fw::runtime::TestModelOptions o;
    o.kind = fw::runtime::TestModelKind::Chat;
    o.tokenizer_dir = fw::runtime::default_tokenizer_dir();
    auto made = fw::runtime::write_test_model(good_, o);
    ASSERT_TRUE(made) << made.error().message;
    key_file_ = dir_ + "/key";
    put(key_file_, std::string(48, 'z'));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A copy of the good folder under `name`.
  fs::path copy(const std::string& name) {
    const fs::path to = fs::path(dir_) / name;
    fs::copy(good_, to, fs::copy_options::recursive);
    return to;
  }
  std::vector<std::string> line(const fs::path& folder) {
    return {program(), "--offline", "--no-webui", "--no-slots", "--model", (folder / "config.json").string(),
            "--host", "127.0.0.1", "--port", "9", "--ctx-size", "2048", "--parallel", "1",
            "--api-key-file", key_file_};
  }
  std::string dir_, good_, key_file_;
};

TEST_F(ModelFolder, EachHostileFolderEndsStartUpWithTheLoadFailure) {
  if (!program()) GTEST_SKIP() << "FABLEWICK_MODEL_SERVER is not set";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"config.json is a folder", [](const fs::path& d) { replace_with_folder(d / "config.json"); },
       "config.json: not a regular file"},
      {"tokenizer.json is a folder", [](const fs::path& d) { replace_with_folder(d / "tokenizer.json"); },
       "tokenizer.json: not a regular file"},
      {"tokenizer_config.json is a folder", [](const fs::path& d) { replace_with_folder(d / "tokenizer_config.json"); },
       "tokenizer_config.json: not a regular file"},
      {"the weight index is a folder",
       [](const fs::path& d) { fs::create_directory(d / "model.safetensors.index.json"); },
       "model.safetensors.index.json: not a regular file"},
      {"chat_template.jinja is a folder",
       [](const fs::path& d) {
         // The file is read only when the configuration carries no template.
         auto v = json::parse(slurp(d / "tokenizer_config.json"));
         v->as_object()->shift_remove("chat_template");
         put(d / "tokenizer_config.json", v->dump());
         fs::create_directory(d / "chat_template.jinja");
       },
       "chat_template.jinja: not a regular file"},
      {"tokenizer.json is a FIFO", [](const fs::path& d) { replace_with_fifo(d / "tokenizer.json"); },
       "tokenizer.json: not a regular file"},
      {"config.json is a FIFO", [](const fs::path& d) { replace_with_fifo(d / "config.json"); },
       "config.json: not a regular file"},
      {"the weights are a FIFO", [](const fs::path& d) { replace_with_fifo(d / "model.safetensors"); },
       "model.safetensors: not a regular file"},
      {"tokenizer.json links to /dev/zero",
       [](const fs::path& d) {
         fs::remove(d / "tokenizer.json");
         fs::create_symlink("/dev/zero", d / "tokenizer.json");
       },
       "tokenizer.json: not a regular file"},
      {"config.json is valid but oversize",
       [](const fs::path& d) { put(d / "config.json", slurp(d / "config.json") + std::string((16 << 20) + 1, ' ')); },
       "config.json: larger than 16777216 bytes"},
      {"a tensor name given twice",
       [](const fs::path& d) {
         edit_safetensors_header(d / "model.safetensors", [](const std::string& h) {
           auto v = json::parse(h);
           const auto& first = v->as_object()->begin();
           return "{\"" + first->key + "\":" + first->value.dump() + "," + h.substr(1);
         });
       },
       "duplicate field"},
      {"two tensors over the same bytes",
       [](const fs::path& d) {
         edit_safetensors_header(d / "model.safetensors", [](const std::string& h) {
           auto v = json::parse(h);
           // The second of two tensors of one size is moved onto the first one's bytes.
           std::map<uint64_t, const json::Value*> by_size;
           for (auto& m : *v->as_object()) {
             const auto* off = m.value.get("data_offsets");
             if (!off) continue;
             const auto& a = *off->as_array();
             const uint64_t size = *a[1].as_u64() - *a[0].as_u64();
             if (auto it = by_size.find(size); it != by_size.end()) {
               auto moved = *it->second;
               m.value.as_object()->insert("data_offsets", moved);
               break;
             }
             by_size[size] = off;
           }
           return v->dump();
         });
       },
       "overlap"},
      {"a group size past the integers",
       [](const fs::path& d) {
         auto v = json::parse(slurp(d / "config.json"));
         v->as_object()->find("quantization")->as_object()->insert("group_size", 4294967328ULL);
         put(d / "config.json", v->dump());
       },
       "group_size 4294967328"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = copy("case-" + std::to_string(i));
    c.spoil(folder);
    // Four gigabytes of address space hold a good load many times over; a read of
    // /dev/zero reaches it within seconds.
    Child child(line(folder), dir_, "load", {.address_space = rlim_t{4} << 30});
    const auto status = child.wait(120s);
    ASSERT_TRUE(status) << "start-up did not end";
    const std::string err = child.err();
    EXPECT_EQ(*status, 1) << err;
    EXPECT_NE(err.find(R"("event":"failed","failure":"load_failed")"), std::string::npos) << err;
    EXPECT_NE(err.find("model load failed"), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(child.out(), "");
  }
}

TEST_F(ModelFolder, AFolderOfLinksIntoABlobStoreLoads) {
  // The hub layout: the folder named on the command line is itself a link, and each of its
  // files a link into a folder of blobs.
  const fs::path blobs = fs::path(dir_) / "blobs";
  const fs::path snapshot = fs::path(dir_) / "snapshot";
  fs::create_directory(blobs);
  fs::create_directory(snapshot);
  for (const auto& e : fs::directory_iterator(good_)) {
    const fs::path blob = blobs / ("blob-" + e.path().filename().string());
    fs::rename(e.path(), blob);
    fs::create_symlink(blob, snapshot / e.path().filename());
  }
  fs::create_symlink(snapshot, fs::path(dir_) / "model");
  auto options = testing::options_for(RuntimeOptions::Kind::chat);
  options.model = dir_ + "/model/config.json";
  auto loaded = runtime_backend().loader(options, [](LoadStep) {});
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_TRUE(loaded->chat);
}

}  // namespace
}  // namespace fw::model_server
