// The volume and chapter labels: the project language read from "settings/.novel.json"
// (English when unreadable), the label table, and the chapter heading and file name made
// from a chapter's "number" label and title.
#include "file_mutation/chapter_labels.h"

#include <array>

#include "file_mutation/document_read.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/reader.h"

namespace data::file_mutation {
namespace {

constexpr std::string_view kNovelSettings = "settings/.novel.json";

struct LabelRow {
  std::string_view code;
  Numbering numbering;
};

// numbering_for_language uses kRows[1] as its fallback, so the English row must stay second. zh-CN
// must likewise stay ahead of zh-TW, because the primary-subtag search returns the first hit for a
// code such as "zh".
constexpr std::array<LabelRow, 12> kRows{{
    {"de", {"Band {}", "Kapitel {}", ": "}},
    {"en", {"Volume {}", "Chapter {}", ": "}},
    {"es", {"Volumen {}", "Cap\xC3\xADtulo {}", ": "}},
    {"fr", {"Tome {}", "Chapitre {}", "\xC2\xA0: "}},
    {"it", {"Volume {}", "Capitolo {}", ": "}},
    {"ja", {"\xE7\xAC\xAC{}\xE5\xB7\xBB", "\xE7\xAC\xAC{}\xE7\xAB\xA0", "\xE3\x80\x80"}},
    {"ko", {"\xEC\xA0\x9C{}\xEA\xB6\x8C", "\xEC\xA0\x9C{}\xEC\x9E\xA5", " "}},
    {"nl", {"Deel {}", "Hoofdstuk {}", ": "}},
    {"pt", {"Volume {}", "Cap\xC3\xADtulo {}", ": "}},
    {"ru", {"\xD0\xA2\xD0\xBE\xD0\xBC {}", "\xD0\x93\xD0\xBB\xD0\xB0\xD0\xB2\xD0\xB0 {}", ". "}},
    {"zh-CN", {"\xE7\xAC\xAC{}\xE5\x8D\xB7", "\xE7\xAC\xAC{}\xE7\xAB\xA0", " "}},
    {"zh-TW", {"\xE7\xAC\xAC{}\xE5\x8D\xB7", "\xE7\xAC\xAC{}\xE7\xAB\xA0", " "}},
}};

// Changes A to Z only; the bytes of multi-byte UTF-8 characters pass through untouched, whatever
// the process locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string primary_subtag(std::string_view s) { return ascii_lower(s.substr(0, s.find('-'))); }

// Folds a front matter that is no object, a missing key, a non-string value and an empty string
// into one null, so callers need a single test. The pointer refers into front_matter.
const std::string* number_of(const json::Value& front_matter) {
  const json::Value* number = front_matter.is_object() ? front_matter.get("number") : nullptr;
  const std::string* text = number ? number->as_string() : nullptr;
  return text && !text->empty() ? text : nullptr;
}

}  // namespace

Result<std::optional<std::string>> read_project_language(std::string_view root) {
  std::string path = TRY(resolve_project_relative_path(root, kNovelSettings, false));
  // Shared by the read and the parse failure, so both carry the same code and path and differ only
  // in their message.
  auto damaged = [](std::string message) {
    json::Object details;
    details.insert("path", std::string(kNovelSettings));
    return DataError(std::string(error_codes::kProjectFileDamaged), std::move(message), json::Value(std::move(details)));
  };
  auto file = read_document_file(path);
  if (!file) return fail(damaged(file.error().message.value_or(file.error().error_code)));
  if (!*file) return std::optional<std::string>();
  auto value = json::parse((*file)->text);
  if (!value) return fail(damaged(value.error().to_string()));
  // Valid JSON that is not an object, such as an array, counts as having no language and not as
  // damage.
  const json::Value* language = value->is_object() ? value->get("language") : nullptr;
  if (language == nullptr || !language->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(*language->as_string());
}

Numbering numbering_for_language(std::string_view language) {
  std::string lower = ascii_lower(language);
  // The exact pass has to come first: "ZH-tw" finds the zh-TW row here, while the subtag search
  // below would stop at zh-CN.
  if (language.size() == 2 || language.size() == 5) {
    for (const LabelRow& row : kRows)
      if (row.code.size() == language.size() && ascii_lower(row.code) == lower) return row.numbering;
  }
  std::string primary = primary_subtag(language);
  for (const LabelRow& row : kRows)
    if (primary_subtag(row.code) == primary) return row.numbering;
  return kRows[1].numbering;
}

Numbering localized_volume_chapter_labels(std::string_view root) {
  auto read = read_project_language(root);
  // A failed read and a missing language both become the empty string, which matches no row and
  // ends at the English one.
  return numbering_for_language(read && *read ? **read : std::string());
}

std::string format_number_label(std::string_view label, uint64_t n) {
  std::string out;
  std::string digits = std::to_string(n);
  for (size_t i = 0; i < label.size();) {
    // At the last byte substr yields a single byte, so a lone "{" at the end fails the comparison
    // and is copied as it stands.
    if (label.substr(i, 2) == "{}") {
      out += digits;
      i += 2;
    } else {
      out += label[i++];
    }
  }
  return out;
}

std::string chapter_heading(std::string_view root, const json::Value& front_matter, std::string_view title) {
  // Tested before the labels are fetched, so a chapter without a number causes no read of the
  // settings file.
  if (number_of(front_matter) == nullptr) return std::string(title);
  return chapter_heading(localized_volume_chapter_labels(root), front_matter, title);
}

// Tests the number itself, since callers may come here directly and not through the overload
// above.
std::string chapter_heading(const Numbering& labels, const json::Value& front_matter, std::string_view title) {
  const std::string* number = number_of(front_matter);
  if (number == nullptr) return std::string(title);
  return *number + std::string(labels.separator) + std::string(title);
}

std::string chapter_file_name(const json::Value& front_matter, std::string_view title) {
  const std::string* number = number_of(front_matter);
  // Number "12" and title "Dawn" give the stem "12 Dawn". The extension is added after sanitizing
  // and does not count towards the 80 units.
  std::string stem = number ? *number + " " + std::string(title) : std::string(title);
  return text::sanitize_file_name(stem, 80, "_") + ".md";
}

}  // namespace data::file_mutation
