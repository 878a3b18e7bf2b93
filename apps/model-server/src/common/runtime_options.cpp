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

// The rule the key breaks, none when it is acceptable. The rule never quotes the key.
std::optional<std::string_view> key_rule(std::string_view bytes) {
  if (bytes.size() < kMinimumKeyBytes || bytes.size() > kMaximumKeyBytes) return "the key must be 32 to 256 bytes";
  if (!utf8::is_valid(bytes)) return "the key is not printable ASCII";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x80) return "the key is not printable ASCII";
    if ((b >= 0x09 && b <= 0x0D) || b == 0x20)
      return i == bytes.size() - 1 ? "the key ends in white space (write it without a trailing newline)"
                                   : "the key holds white space";
  }
  return std::nullopt;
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

namespace {

std::unexpected<Failure> refused(std::string rule) { return fail(Failure::invalid(std::move(rule))); }

// An integer flag outside its range names the range; the number itself is the flag's own
// text, so echoing it tells nothing new (a text that is not a number is never echoed).
std::string outside(std::string_view flag, int64_t value, std::string_view range) {
  return std::string(flag) + ": " + std::to_string(value) + " is outside " + std::string(range);
}

}  // namespace

Result<RuntimeOptions> RuntimeOptions::parse(std::span<const std::string> arguments) {
  std::set<std::string_view> switches;
  std::map<std::string_view, std::string_view> values;
  for (size_t i = 0; i < arguments.size();) {
    const std::string_view arg = arguments[i];
    // Only the position of an unknown argument is named: it may be anything, a key included.
    if (switches.contains(arg) || values.contains(arg)) return refused(std::string(arg) + ": given twice");
    if (one_of(kSwitches, arg)) {
      switches.insert(arg);
      i += 1;
    } else if (one_of(kValueFlags, arg)) {
      if (i + 1 >= arguments.size()) return refused(std::string(arg) + ": needs a value");
      values.emplace(arg, arguments[i + 1]);
      i += 2;
    } else {
      return refused("argument " + std::to_string(i + 1) + ": not a flag of this program (see --help)");
    }
  }
  auto value = [&](std::string_view flag) -> std::optional<std::string_view> {
    auto it = values.find(flag);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };

  if (value("--host") != std::optional<std::string_view>("127.0.0.1")) return refused("--host: must be 127.0.0.1");
  if (value("--parallel") != std::optional<std::string_view>("1")) return refused("--parallel: must be 1");
  for (auto required : {"--offline", "--no-webui", "--no-slots"})
    if (!switches.contains(required)) return refused(std::string(required) + ": required");

  const auto port_text = value("--port");
  if (!port_text) return refused("--port: required");
  const auto port = parse_decimal_i64(*port_text);
  if (!port) return refused("--port: not a decimal integer");
  if (*port < 1 || *port > 65535) return refused(outside("--port", *port, "1..65535"));
  const auto ctx_text = value("--ctx-size");
  if (!ctx_text) return refused("--ctx-size: required");
  const auto ctx = parse_decimal_i64(*ctx_text);
  if (!ctx) return refused("--ctx-size: not a decimal integer");
  if (*ctx < 1) return refused("--ctx-size: must be at least 1");

  const auto model = value("--model");
  const auto key_file = value("--api-key-file");
  if (!model) return refused("--model: required");
  if (!model->starts_with('/')) return refused("--model: must be an absolute path");
  if (!key_file) return refused("--api-key-file: required");
  if (!key_file->starts_with('/')) return refused("--api-key-file: must be an absolute path");

  const bool image = switches.contains("--image");
  const bool embedding = switches.contains("--embedding");
  const bool decision = switches.contains("--decision");
  if (int(image) + int(embedding) + int(decision) > 1)
    return refused("--image, --embedding, --decision: at most one of them");
  if (!image) {
    const auto slash = model->rfind('/');
    if (model->substr(slash + 1) != "config.json") return refused("--model: must name the model's config.json");
  }

  // A read failure is the file system's own, not a refusal of the command line.
  std::string key = TRY(read_key_file(std::string(*key_file)));
  if (const auto rule = key_rule(key)) return refused("--api-key-file: " + std::string(*rule));

  RuntimeOptions options;
  options.model = std::string(*model);
  options.port = *port;
  options.credential = Credential(std::move(key));
  options.context_tokens = *ctx;
  options.kind = image ? Kind::image : decision ? Kind::decision : embedding ? Kind::embedding : Kind::chat;

  const auto batch_text = value("--max-batch-items");
  if (options.kind == Kind::chat || options.kind == Kind::image) {
    if (batch_text) return refused("--max-batch-items: only with --embedding or --decision");
  } else {
    if (!batch_text) return refused("--max-batch-items: required with --embedding and --decision");
    const auto batch = parse_decimal_i64(*batch_text);
    if (!batch) return refused("--max-batch-items: not a decimal integer");
    if (*batch < 1 || *batch > options.context_tokens)
      return refused(outside("--max-batch-items", *batch, "1..--ctx-size"));
    options.maximum_batch_items = *batch;
  }

  options.vision = switches.contains("--vision");
  if (options.vision && (options.kind == Kind::embedding || options.kind == Kind::image))
    return refused("--vision: only in chat and decision mode");

  for (auto flag : kSamplingFlags) {
    if (const auto text = value(flag)) {
      const auto number = parse_finite_double(*text);
      if (!number) return refused(std::string(flag) + ": not a finite number");
      options.sampling.emplace(std::string(flag), *number);
    }
  }
  if (options.kind != Kind::chat && !options.sampling.empty())
    return refused("--temp, --top-p, --top-k, --min-p, --presence-penalty, --repeat-penalty: chat mode only");
  if (options.kind == Kind::image && options.context_tokens != kImageContextTokens)
    return refused("--ctx-size: must be 512 with --image");
  return options;
}

bool asks_for_help(std::span<const std::string> arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return true;
    if (one_of(kValueFlags, arguments[i])) ++i;  // its value, whatever it looks like
  }
  return false;
}

}  // namespace fw::model_server
