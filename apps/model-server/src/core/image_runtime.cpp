// Image mode (core/image_runtime.h): the request fields checked one by one, the busy mark
// a generation and a tokenize call share, the pipeline's stages in the diagnostics, and the
// buffer cache given back under pressure once idle.
#include "core/image_runtime.h"

#include <chrono>

#include "common/character_limit.h"
#include "images/images.h"

namespace fw::model_server {
namespace {


// A base-10 integer with an optional leading sign, nothing else.
std::optional<int64_t> signed_integer(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    auto rest = signed_integer(t.substr(1));
    if (!rest || t.size() < 2 || t[1] == '+' || t[1] == '-') return std::nullopt;
    return t[0] == '-' ? -*rest : *rest;
  }
  if (t.empty()) return std::nullopt;
  // Leading zeros do not count towards the digits an int64 can hold (any larger number is
  // out of every size range anyway).
  const size_t first = std::min(t.find_first_not_of('0'), t.size() - 1);
  if (t.size() - first > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "WxH": split at every "x", exactly two non-empty integers.
std::optional<std::pair<int64_t, int64_t>> parse_size(std::string_view s) {
  const size_t x = s.find('x');
  if (x == std::string_view::npos || s.find('x', x + 1) != std::string_view::npos) return std::nullopt;
  auto w = signed_integer(s.substr(0, x)), h = signed_integer(s.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  for (auto e : list)
    if (v == e) return true;
  return false;
}

}  // namespace

Result<std::unique_ptr<ImageRuntime>> ImageRuntime::create(const RuntimeOptions& options, const ImagePipelineFactory& factory,
                                                           std::shared_ptr<MemoryControl> memory) {
  if (!factory) return fail(FailureKind::unsupportedOperation);
  auto pipeline = TRY(factory(options));
  if (memory) memory->set_cache_limit(kNormalCacheLimitBytes);
  return std::make_unique<ImageRuntime>(std::move(pipeline), std::move(memory));
}

ImageRuntime::ImageRuntime(std::shared_ptr<ImagePipeline> pipeline, std::shared_ptr<MemoryControl> memory)
    : pipeline_(std::move(pipeline)), memory_(std::move(memory)) {}

ImageRuntime::~ImageRuntime() {
  std::unique_lock l(mutex_);
  idle_.wait(l, [&] { return in_flight_ == 0; });
}

std::optional<DiagStage> ImageRuntime::stage_for(std::string_view name) {
  if (is_one_of(name, {"image_text_encoding", "image_reference_encoding", "image_denoising", "image_decoding", "image_ready"}))
    return stage_from_text(name);
  if (name.starts_with("image_denoising_")) return DiagStage::imageDenoising;
  return std::nullopt;
}

Result<void> ImageRuntime::acquire() {
  std::lock_guard l(mutex_);
  if (busy_) return fail(FailureKind::busy);
  busy_ = true;
  return {};
}

// The end of every request that passed the busy check: the mark goes, and a release that
// fell due meanwhile (or that the current pressure implies) empties the buffer cache.
void ImageRuntime::release() {
  std::lock_guard l(mutex_);
  busy_ = false;
  if (pressure_.settled() && memory_) memory_->clear_cache();
}

bool ImageRuntime::busy() const {
  std::lock_guard l(mutex_);
  return busy_;
}

MemoryPressureCache ImageRuntime::pressure_record() const {
  std::lock_guard l(mutex_);
  return pressure_;
}

void ImageRuntime::memory_pressure_changed(MlxMemoryPressure level) {
  std::lock_guard l(mutex_);
  pressure_.update(level);
  if (!busy_ && pressure_.pending) {
    pressure_.pending.reset();
    if (memory_) memory_->clear_cache();
  }
}

Result<json::Object> ImageRuntime::tokenize(const json::Object& input) {
  TRY(acquire());
  struct End {
    ImageRuntime* r;
    ~End() { r->release(); }
  } end{this};
  const auto* content = input.find("content");
  if (!content || !content->as_string()) return fail(Failure::invalid("content: required, a text"));
  const auto ids = TRY(pipeline_->tokens(*content->as_string()));
  json::Array tokens;
  tokens.reserve(ids.size());
  for (auto id : ids) tokens.emplace_back(static_cast<long long>(id));
  return json::Object{{"tokens", std::move(tokens)}};
}

std::unique_ptr<RuntimeGeneration> ImageRuntime::generation(json::Object input, bool editing) {
  auto diagnostics = runtime_diagnostics(DiagOperation::image, memory_);
  RuntimeDiagnostics* diag = diagnostics.get();
  {
    std::lock_guard l(mutex_);
    ++in_flight_;
  }
  auto token = std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard l(mutex_);
    if (--in_flight_ == 0) idle_.notify_all();
  });
  // The busy mark is taken here, on the request's own thread, so that a tokenize call sent
  // right after the generation finds it taken even before the generation's thread runs. It
  // goes when the work returns, before the reply is handed over; a generation cancelled
  // before it ran gives it back when the work is dropped.
  const bool held = acquire().has_value();
  std::shared_ptr<void> mark;
  if (held) mark = std::shared_ptr<void>(nullptr, [this](void*) { release(); });
  return RuntimeGeneration::start(std::move(diagnostics), [this, input = std::move(input), editing, diag, token, held,
                                                           mark](GenerationOutput& out) mutable -> Result<void> {
    if (!held) return fail(FailureKind::busy);
    auto result = generate(input, editing, out, *diag);
    mark.reset();
    return result;
  });
}

Result<void> ImageRuntime::generate(const json::Object& input, bool editing, GenerationOutput& out,
                                    RuntimeDiagnostics& diagnostics) {
  for (const auto& m : input)
    if (!is_one_of(m.key, {"prompt", "n", "size", "output_format", "image"}))
      return fail(Failure::invalid("the keys are \"prompt\", \"n\", \"size\", \"output_format\" and, for edits, \"image\" only"));
  const auto* n = input.find("n");
  if (!n || !n->is_integer() || n->as_i64() != std::optional<int64_t>(1))
    return fail(Failure::invalid("n: required, and only 1 image is served"));
  const auto* format = input.find("output_format");
  if (!format || !format->as_string() || *format->as_string() != "png")
    return fail(Failure::invalid("output_format: required, \"png\""));
  const auto* prompt = input.find("prompt");
  if (!prompt || !prompt->as_string() || !within_characters(*prompt->as_string(), kImagePromptCharacters))
    return fail(Failure::invalid("prompt: required, a text of at most 64,000 characters"));
  const auto* size_text = input.find("size");
  const auto size = size_text && size_text->as_string() ? parse_size(*size_text->as_string()) : std::nullopt;
  if (!size) return fail(Failure::invalid("size: required, \"WxH\" with each a multiple of 64 from 64 to 2048"));

  std::vector<uint8_t> reference;
  const auto* image = input.find("image");
  if (editing) {
    const auto* object = image ? image->as_object() : nullptr;
    const auto image_rule = [] {
      return Failure::invalid("image: required for edits, {\"b64_json\", \"mime_type\"} of a PNG, JPEG or WebP of at most 8 MiB");
    };
    if (!object || object->size() != 2) return fail(image_rule());
    const auto* mime = object->find("mime_type");
    const auto* b64 = object->find("b64_json");
    if (!mime || !b64 || !mime->as_string() || !b64->as_string() ||
        !is_one_of(*mime->as_string(), {"image/png", "image/jpeg", "image/webp"}))
      return fail(image_rule());
    // The text is bounded before anything is decoded.
    const std::string& text = *b64->as_string();
    if (text.size() > (kImageReferenceBytes + 2) / 3 * 4 || !decode_base64(text, reference) ||
        reference.size() > kImageReferenceBytes)
      return fail(image_rule());
  } else if (image) {
    return fail(Failure::invalid("image: only for edits (/v1/images/edits)"));
  }

  auto stage = [&](std::string_view name) {
    const auto mapped = stage_for(name);
    if (!mapped) return;
    diagnostics.progress([&](DiagnosticSnapshot& d) {
      d.stage = *mapped;
      d.prefill_processed_positions.reset();
      d.prefill_total_positions.reset();
    });
  };
  const auto png = TRY(pipeline_->generate(
      *prompt->as_string(), size->first, size->second,
      editing ? std::optional<std::span<const uint8_t>>(reference) : std::nullopt, stage, out.cancel_flag()));
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  out.yield(json::Object{{"created", static_cast<long long>(created)},
                         {"output_format", "png"},
                         {"data", json::Array{json::Value(json::Object{{"b64_json", encode_base64(png)}})}}});
  return {};
}

}  // namespace fw::model_server
