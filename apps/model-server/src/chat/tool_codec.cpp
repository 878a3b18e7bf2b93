// The tool-call codec of chat/tool_codec.h: a reply read chunk by chunk, call tags matched
// as they arrive, finished calls checked against the request's tools, and the one rejection
// after which the rest is dropped.
#include "chat/tool_codec.h"

#include "base/utf8.h"
#include "json/reader.h"
#include "json/writer.h"

namespace fw::model_server {
namespace {

// Splits a streamed reply into prose and complete tool calls, in a fixed tag syntax. Each chunk is
// appended to a buffer, and drain moves a cursor through it, one stage at a time: prose, function,
// parameter, body, closing, then prose again. When the buffer ends inside a tag, drain returns
// with the cursor in place and the next chunk resumes there. A call goes out only once its closing
// tag is read and its arguments are checked. The first violation emits one rejection and puts the
// codec in a final failed stage; process_end must follow the last chunk to settle what is left.
constexpr std::string_view kToolCall = "<tool_call>";
constexpr std::string_view kFunction = "<function=";
constexpr std::string_view kFunctionEnd = "</function>";
constexpr std::string_view kParameter = "<parameter=";
constexpr std::string_view kParameterEnd = "\n</parameter>";
constexpr std::string_view kToolCallEnd = "</tool_call>";
constexpr size_t kFrameNameLimit = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

ToolCodecOutput text_output(std::string_view bytes) {
  ToolCodecOutput o;
  o.kind = ToolCodecOutput::Kind::text;
  utf8::append_lossy(o.text, bytes);
  return o;
}

// A JSON text (already parsed, so well formed) without the whitespace between its tokens;
// numbers and strings stay byte for byte.
void append_compact(std::string_view json, std::string& out) {
  // Spaces are dropped only outside strings, so { "a b" : 1 } becomes {"a b":1}. Tracking escapes
  // keeps an escaped quote from ending the string early.
  bool in_string = false, escaped = false;
  for (const char c : json) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (is_space(c)) {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    out += c;
  }
}

}  // namespace

Result<NativeToolCodec> NativeToolCodec::make(std::optional<ToolCallFormat> format, const json::Array& tools,
                                              size_t limit) {
  if (!format || (*format != ToolCallFormat::xmlFunction && *format != ToolCallFormat::qwen35))
    return fail(FailureKind::invalidInput);
  NativeToolCodec codec;
  codec.format_ = *format;
  codec.limit_ = limit;
  for (const auto& tool : tools) {
    auto def = TRY(NativeToolDefinition::decode(tool));
    // The name is copied out first because def is moved in the same call. Two tools with one name
    // are refused, as a call could not tell them apart.
    std::string name = def.name;
    if (!codec.definitions_.emplace(std::move(name), std::move(def)).second) return fail(FailureKind::grammarInvalid);
  }
  return codec;
}

// Compares as much of the tag as has arrived. With "<tool" left in the buffer, "<tool_call>" is
// undecided; with "<table" it is no. Callers must wait on undecided, or a tag split between chunks
// would be misread.
NativeToolCodec::Match NativeToolCodec::matches(std::string_view tag) const {
  const size_t have = buffer_.size() - cursor_;
  const size_t n = std::min(have, tag.size());
  if (std::string_view(buffer_).substr(cursor_, n) != tag.substr(0, n)) return Match::no;
  return have < tag.size() ? Match::undecided : Match::yes;
}

void NativeToolCodec::skip_whitespace() {
  while (cursor_ < buffer_.size() && is_space(buffer_[cursor_])) ++cursor_;
}

std::vector<ToolCodecOutput> NativeToolCodec::process_chunk(std::string_view chunk) {
  std::vector<ToolCodecOutput> out;
  if (stage_ == Stage::failed) return out;
  total_bytes_ += chunk.size();
  // The limit covers the whole reply, prose included, not one call. The chunk that crosses it is
  // dropped entirely, before any of it is parsed.
  if (total_bytes_ > limit_) {
    reject(ToolCallRejection::invalidArguments, out, /*limit=*/true);
    return out;
  }
  buffer_.append(chunk);
  drain(out);
  return out;
}

std::vector<ToolCodecOutput> NativeToolCodec::process_end() {
  std::vector<ToolCodecOutput> out;
  drain(out);
  if (stage_ == Stage::failed) return out;
  // Ending in any stage but prose means a call was opened and never closed.
  if (stage_ != Stage::prose) {
    reject(ToolCallRejection::incompleteOutput, out);
    return out;
  }
  // What remains is a possible tag start that never completed, such as a reply ending in
  // "<tool_ca", and it goes out as plain text.
  if (cursor_ < buffer_.size()) out.push_back(text_output(std::string_view(buffer_).substr(cursor_)));
  buffer_.clear();
  cursor_ = 0;
  return out;
}

void NativeToolCodec::drain(std::vector<ToolCodecOutput>& out) {
  // Each pass consumes bytes, changes stage or returns. Returning without moving past an
  // unfinished tag is what makes the next chunk retry it.
  while (stage_ != Stage::failed && cursor_ < buffer_.size()) {
    switch (stage_) {
      case Stage::prose: {
        if (buffer_[cursor_] == '<') {
          const Match call = matches(kToolCall), function = matches(kFunction);
          // The text is held back while it may still become either tag; a lone "<" fits both.
          if (call == Match::undecided || function == Match::undecided) return;
          // A function tag is valid only inside a tool call, so a bare one is a rejection rather
          // than prose.
          if (function == Match::yes) return reject(ToolCallRejection::malformedSyntax, out);
          if (call == Match::yes) {
            cursor_ += kToolCall.size();
            stage_ = Stage::function;
            stage_start_ = cursor_;
            continue;
          }
        }
        // The search starts one past the cursor, so a "<" that opens no tag goes out as text
        // instead of being found again. "<b> x" goes out whole.
        size_t end = buffer_.find('<', cursor_ + 1);
        if (end == std::string::npos) end = buffer_.size();
        out.push_back(text_output(std::string_view(buffer_).substr(cursor_, end - cursor_)));
        cursor_ = end;
        if (cursor_ == buffer_.size()) {
          buffer_.clear();
          cursor_ = 0;
        }
        continue;
      }
      case Stage::function: {
        skip_whitespace();
        if (cursor_ == buffer_.size()) return;
        const Match m = matches(kFunction);
        if (m == Match::undecided) return;
        if (m == Match::no) return reject(ToolCallRejection::malformedSyntax, out);
        const size_t name_at = cursor_ + kFunction.size();
        const size_t close = buffer_.find('>', name_at);
        // The name is used only once its ">" has arrived; until then the cursor stays at the tag.
        if (close == std::string::npos) return;
        const std::string name = buffer_.substr(name_at, close - name_at);
        if (name.empty()) return reject(ToolCallRejection::missingToolName, out);
        const auto it = definitions_.find(name);
        if (it == definitions_.end()) return reject(ToolCallRejection::undeclaredTool, out);
        // From here on a rejection or a frame can name the tool.
        tool_ = it->second;
        arguments_ = json::Object();
        // The argument text is built beside the parsed object, in the order the parameters arrive;
        // the closing brace is added when the call is emitted.
        arguments_text_ = "{";
        cursor_ = close + 1;
        stage_ = Stage::parameter;
        stage_start_ = cursor_;
        continue;
      }
      case Stage::parameter: {
        skip_whitespace();
        if (cursor_ == buffer_.size()) return;
        const Match end = matches(kFunctionEnd);
        if (end == Match::undecided) return;
        if (end == Match::yes) {
          // Required parameters can be checked only here, when no further one can follow.
          for (const auto& name : tool_->required)
            if (!arguments_.contains(name)) return reject(ToolCallRejection::invalidArguments, out);
          cursor_ += kFunctionEnd.size();
          stage_ = Stage::closing;
          stage_start_ = cursor_;
          continue;
        }
        const Match m = matches(kParameter);
        if (m == Match::undecided) return;
        if (m == Match::no) return reject(ToolCallRejection::malformedSyntax, out);
        const size_t name_at = cursor_ + kParameter.size();
        const size_t close = buffer_.find('>', name_at);
        // Also waits for the byte after ">", which has to be a newline and is read below.
        if (close == std::string::npos || close + 1 >= buffer_.size()) return;
        parameter_ = buffer_.substr(name_at, close - name_at);
        // Refuses both a parameter the tool does not declare and one given twice.
        if (!tool_->properties.contains(parameter_) || arguments_.contains(parameter_))
          return reject(ToolCallRejection::invalidArguments, out);
        if (buffer_[close + 1] != '\n') return reject(ToolCallRejection::malformedSyntax, out);
        // Skips ">" and the newline, so the body starts at the first byte of the value.
        cursor_ = close + 2;
        raw_ = tool_->is_raw_string(parameter_);
        in_string_ = escaped_ = false;
        stage_ = Stage::body;
        stage_start_ = cursor_;
        continue;
      }
      case Stage::body: {
        const char c = buffer_[cursor_];
        if (!in_string_ && c == '\n') {
          const Match m = matches(kParameterEnd);
          if (m == Match::undecided) return;
          if (m == Match::yes) {
            const std::string_view value = std::string_view(buffer_).substr(stage_start_, cursor_ - stage_start_);
            // The text starts as "{", so a length above 1 means a parameter was already written
            // and a comma is due.
            if (arguments_text_.size() > 1) arguments_text_ += ',';
            json::write_string(parameter_, arguments_text_);
            arguments_text_ += ':';
            // A raw string is taken as it stands and quoted here; other values must parse as JSON.
            // A raw value of 12 becomes "12", while a parsed one stays the number 12.
            if (raw_) {
              if (!utf8::is_valid(value)) return reject(ToolCallRejection::invalidArguments, out);
              arguments_.insert(parameter_, json::Value(std::string(value)));
              json::write_string(value, arguments_text_);
            } else {
              auto parsed = json::parse(value);
              if (!parsed) return reject(ToolCallRejection::invalidArguments, out);
              arguments_.insert(parameter_, std::move(*parsed));
              // Uses the source text rather than the parsed value, so a number such as 1.0 keeps
              // its spelling.
              append_compact(value, arguments_text_);
            }
            cursor_ += kParameterEnd.size();
            stage_ = Stage::parameter;
            stage_start_ = cursor_;
            continue;
          }
        }
        // Quotes and escapes matter only for JSON values. In a raw string a stray quote would
        // otherwise hide the end tag.
        if (!raw_) {
          if (escaped_)
            escaped_ = false;
          else if (in_string_ && c == '\\')
            escaped_ = true;
          else if (c == '"')
            in_string_ = !in_string_;
        }
        ++cursor_;
        continue;
      }
      case Stage::closing: {
        skip_whitespace();
        if (cursor_ == buffer_.size()) return;
        const Match m = matches(kToolCallEnd);
        if (m == Match::undecided) return;
        if (m == Match::no) return reject(ToolCallRejection::malformedSyntax, out);
        cursor_ += kToolCallEnd.size();
        ToolCodecOutput call;
        call.kind = ToolCodecOutput::Kind::call;
        call.name = tool_->name;
        call.arguments = std::move(arguments_);
        call.arguments_text = std::move(arguments_text_) + "}";
        out.push_back(std::move(call));
        // The buffer is cut only now. While a call is open, stage_start_ and cursor_ are offsets
        // into it, and erasing earlier would shift them.
        buffer_.erase(0, cursor_);
        cursor_ = 0;
        tool_.reset();
        arguments_ = json::Object();
        arguments_text_.clear();
        stage_ = Stage::prose;
        continue;
      }
      case Stage::failed:
        return;
    }
  }
}

void NativeToolCodec::reject(ToolCallRejection reason, std::vector<ToolCodecOutput>& out, bool limit) {
  // Taken first, because frame() reads the stage and the buffer that are reset below.
  rejected_frame_ = frame();
  ToolCodecOutput r;
  r.kind = ToolCodecOutput::Kind::rejected;
  r.reason = reason;
  r.format = format_;
  if (tool_) r.tool_name = tool_->name;
  r.output_limit = limit;
  stage_ = Stage::failed;
  buffer_.clear();
  buffer_.shrink_to_fit();
  cursor_ = 0;
  out.push_back(std::move(r));
}

std::optional<DiagnosticSnapshot::ToolFrame> NativeToolCodec::frame() const {
  // Indexed by the numeric value of Stage, so the order here must follow that enum.
  static constexpr std::string_view kNames[] = {"prose", "function", "parameter", "body", "closing", "failed"};
  if (stage_ == Stage::prose) return std::nullopt;
  // The live buffer is gone after a rejection, so the frame saved at that moment is returned. It
  // is empty when the rejection came in prose.
  if (stage_ == Stage::failed) return rejected_frame_;
  DiagnosticSnapshot::ToolFrame f;
  f.stage = std::string(kNames[static_cast<int>(stage_)]);
  if (tool_) f.tool_name = tool_->name;
  // A longer parameter name is left out rather than cut.
  if (stage_ == Stage::body && parameter_.size() <= kFrameNameLimit) f.schema_path = parameter_;
  f.stage_bytes = static_cast<int64_t>(buffer_.size() - stage_start_);
  // Counts whitespace back from the end of the buffer, but not past the start of the stage. A body
  // of "ab" and three spaces gives 5 stage bytes, 3 of them trailing.
  size_t i = buffer_.size();
  while (i > stage_start_ && is_space(buffer_[i - 1])) --i;
  f.trailing_whitespace_bytes = static_cast<int64_t>(buffer_.size() - i);
  return f;
}

std::optional<DiagnosticSnapshot::ToolFrame> NativeToolCodec::interrupted_frame() const { return frame(); }

}  // namespace fw::model_server
