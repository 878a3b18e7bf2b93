// The command line of common/runtime_options.h: flags and values checked against fixed
// lists, and the key file read once and checked before the credential is kept.
#include "common/runtime_options.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <set>
#include <unistd.h>

#include "base/utf8.h"

namespace fw::model_server {
namespace {

constexpr std::array<std::string_view, 7> kSwitches{
    "--offline", "--no-webui", "--no-slots", "--embedding", "--decision", "--image", "--vision"};
constexpr std::array<std::string_view, 13> kValueFlags{
    "--model",   "--host",  "--port",  "--ctx-size", "--parallel",         "--api-key-file",
    "--max-batch-items", "--temp", "--top-p", "--top-k", "--min-p", "--presence-penalty",
    "--repeat-penalty"};
constexpr std::array<std::string_view, 6> kSamplingFlags{
    "--temp", "--top-p", "--top-k", "--min-p", "--presence-penalty", "--repeat-penalty"};

constexpr size_t kMinimumKeyBytes = 32;
constexpr size_t kMaximumKeyBytes = 256;
constexpr int64_t kImageContextTokens = 512;

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto item : list)
    if (item == s) return true;
  return false;
}

Failure invalid() { return Failure::of(FailureKind::invalidInput); }

// Reads the whole key file. Its bytes are never placed in a failure text.
Result<std::string> read_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Failure::runtime_error("key_file_unreadable", std::strerror(errno)));
  std::string bytes;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Failure::runtime_error("key_file_unreadable", std::strerror(err)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaximumKeyBytes) break;  // too long either way
  }
  ::close(fd);
  return bytes;
}

bool acceptable_key(std::string_view bytes) {
  if (bytes.size() < kMinimumKeyBytes || bytes.size() > kMaximumKeyBytes) return false;
  if (!utf8::is_valid(bytes)) return false;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return false;
    if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return false;
  }
  return true;
}

}  // namespace

bool Credential::matches(std::string_view candidate) const noexcept {
  // Touch every byte of the credential whatever the candidate holds; fold the length
  // difference into the same accumulator.
  unsigned diff = bytes_.size() == candidate.size() ? 0u : 1u;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(bytes_[i]);
    const unsigned char b = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
    asm volatile("" : "+r"(diff));  // keep the compiler from ending the loop early
  }
  return diff == 0 && !bytes_.empty();
}

std::optional<int64_t> parse_decimal_i64(std::string_view text) noexcept {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN fits.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> parse_finite_double(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(text.front());
  if (std::isspace(first)) return std::nullopt;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);  // strtod needs a terminated string
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  if (errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

Result<RuntimeOptions> RuntimeOptions::parse(std::span<const std::string> arguments) {
  std::set<std::string_view> switches;
  std::map<std::string_view, std::string_view> values;
  for (size_t i = 0; i < arguments.size();) {
    const std::string_view arg = arguments[i];
    if (switches.contains(arg) || values.contains(arg)) return fail(invalid());
    if (one_of(kSwitches, arg)) {
      switches.insert(arg);
      i += 1;
    } else if (one_of(kValueFlags, arg)) {
      if (i + 1 >= arguments.size()) return fail(invalid());
      values.emplace(arg, arguments[i + 1]);
      i += 2;
    } else {
      return fail(invalid());
    }
  }
  auto value = [&](std::string_view flag) -> std::optional<std::string_view> {
    auto it = values.find(flag);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };

  if (value("--host") != std::optional<std::string_view>("127.0.0.1")) return fail(invalid());
  if (value("--parallel") != std::optional<std::string_view>("1")) return fail(invalid());
  for (auto required : {"--offline", "--no-webui", "--no-slots"})
    if (!switches.contains(required)) return fail(invalid());

  const auto port_text = value("--port");
  const auto port = port_text ? parse_decimal_i64(*port_text) : std::nullopt;
  if (!port || *port < 1 || *port > 65535) return fail(invalid());
  const auto ctx_text = value("--ctx-size");
  const auto ctx = ctx_text ? parse_decimal_i64(*ctx_text) : std::nullopt;
  if (!ctx || *ctx < 1) return fail(invalid());

  const auto model = value("--model");
  const auto key_file = value("--api-key-file");
  if (!model || !model->starts_with('/')) return fail(invalid());
  if (!key_file || !key_file->starts_with('/')) return fail(invalid());

  const bool image = switches.contains("--image");
  const bool embedding = switches.contains("--embedding");
  const bool decision = switches.contains("--decision");
  if (int(image) + int(embedding) + int(decision) > 1) return fail(invalid());
  if (!image) {
    const auto slash = model->rfind('/');
    if (model->substr(slash + 1) != "config.json") return fail(invalid());
  }

  // A read failure is the file system's own, not a refusal of the command line.
  std::string key = TRY(read_key_file(std::string(*key_file)));
  if (!acceptable_key(key)) return fail(invalid());

  RuntimeOptions options;
  options.model = std::string(*model);
  options.port = *port;
  options.credential = Credential(std::move(key));
  options.context_tokens = *ctx;
  options.kind = image ? Kind::image : decision ? Kind::decision : embedding ? Kind::embedding : Kind::chat;

  const auto batch_text = value("--max-batch-items");
  if (options.kind == Kind::chat || options.kind == Kind::image) {
    if (batch_text) return fail(invalid());
  } else {
    const auto batch = batch_text ? parse_decimal_i64(*batch_text) : std::nullopt;
    if (!batch || *batch < 1 || *batch > options.context_tokens) return fail(invalid());
    options.maximum_batch_items = *batch;
  }

  options.vision = switches.contains("--vision");
  if (options.vision && (options.kind == Kind::embedding || options.kind == Kind::image))
    return fail(invalid());

  for (auto flag : kSamplingFlags) {
    if (const auto text = value(flag)) {
      const auto number = parse_finite_double(*text);
      if (!number) return fail(invalid());
      options.sampling.emplace(std::string(flag), *number);
    }
  }
  if (options.kind != Kind::chat && !options.sampling.empty()) return fail(invalid());
  if (options.kind == Kind::image && options.context_tokens != kImageContextTokens) return fail(invalid());
  return options;
}

}  // namespace fw::model_server
