// The documents' volume and chapter labels: the project language from "settings/.novel.json",
// the label row of a language (exact code, then primary subtag, then English), the number put
// into a template, and the chapter heading and file name.
#include "documents/volume_chapter_labels.h"

#include "documents/document_reader.h"
#include "file_write/relative_path.h"
#include "formats/text.h"
#include "json/reader.h"

namespace data::labels {

namespace {

// One language code with its labels. The views point at string literals, so a Numbering copied out
// of the table stays valid for the whole run.
struct Row {
  std::string_view code;
  Numbering numbering;
};

// Order carries meaning: the primary-subtag search takes the first row that fits, so "zh" or
// "zh-HK" gets the zh-CN row because it stands before zh-TW.
constexpr Row kRows[] = {
    {"de", {"Band {}", "Kapitel {}", ": "}},
    {"en", {"Volume {}", "Chapter {}", ": "}},
    {"es", {"Volumen {}", "Capítulo {}", ": "}},
    {"fr", {"Tome {}", "Chapitre {}", "\xC2\xA0: "}},
    {"it", {"Volume {}", "Capitolo {}", ": "}},
    {"ja", {"第{}巻", "第{}章", "\xE3\x80\x80"}},
    {"ko", {"제{}권", "제{}장", " "}},
    {"nl", {"Deel {}", "Hoofdstuk {}", ": "}},
    {"pt", {"Volume {}", "Capítulo {}", ": "}},
    {"ru", {"Том {}", "Глава {}", ". "}},
    {"zh-CN", {"第{}卷", "第{}章", " "}},
    {"zh-TW", {"第{}卷", "第{}章", " "}},
};
// Index of the "en" row in kRows; a row put in before it would turn the fallback into another
// language unless this number moves too.
constexpr size_t kEnglish = 1;
constexpr std::string_view kSettingsPath = "settings/.novel.json";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// "pt-BR" gives "pt". Without a hyphen find returns npos and substr takes the whole text, so "FR"
// gives "fr".
std::string primary_subtag(std::string_view language) {
  std::string out(language.substr(0, language.find('-')));
  for (char& c : out) c = lower(c);
  return out;
}

DataError damaged(std::string message) {
  json::Object details;
  details.insert("path", json::Value(std::string(kSettingsPath)));
  return DataError("project_file_damaged", std::move(message), json::Value(std::move(details)));
}

// The result points into front_matter and must not outlive it. A number stored as a JSON number
// instead of text counts as no label.
const json::Value* number_text(const json::Value& front_matter) {
  const json::Value* number = front_matter.get("number");
  if (number == nullptr || !number->as_string() || number->as_string()->empty()) return nullptr;
  return number;
}

}  // namespace

Result<std::optional<std::string>> read_project_language(std::string_view project_root) {
  std::string path = TRY(resolve_project_relative_path(project_root, kSettingsPath, true));
  auto file = document::read_document_file(path);
  if (!file) {
    // The reader's error code, followed by ":" and its message if it has one, becomes the message
    // of the project_file_damaged error.
    DataError error = std::move(file).error();
    std::string text = error.error_code;
    if (error.message) text += ":" + *error.message;
    return fail(damaged(std::move(text)));
  }
  if (!*file) return std::optional<std::string>();
  auto parsed = json::parse((*file)->text);
  if (!parsed) return fail(damaged(parsed.error().to_string()));
  const json::Value* language = parsed->get("language");
  if (language == nullptr || !language->as_string()) return std::optional<std::string>();
  return std::optional<std::string>(*language->as_string());
}

Numbering numbering_for_language(std::string_view language) {
  // The codes in kRows are two or five bytes long, so other lengths skip the exact pass. "en-US"
  // has five bytes but no row of its own and falls through to the "en" row below.
  if (language.size() == 2 || language.size() == 5) {
    for (const Row& row : kRows)
      if (row.code.size() == language.size() && equals_ascii_case(row.code, language)) return row.numbering;
  }
  std::string primary = primary_subtag(language);
  for (const Row& row : kRows)
    if (primary_subtag(row.code) == primary) return row.numbering;
  return kRows[kEnglish].numbering;
}

Numbering localized_volume_chapter_labels(std::string_view project_root) {
  auto language = read_project_language(project_root);
  // An empty language matches no row in either search and so reaches the English fallback.
  if (!language || !*language) return numbering_for_language("");
  return numbering_for_language(**language);
}

std::string format_number_label(std::string_view template_text, uint64_t n) {
  std::string number = std::to_string(n);
  std::string out;
  size_t start = 0;
  // The search resumes behind the placeholder in the template, not in the output: "Kapitel {}"
  // with 12 copies "Kapitel ", adds "12" and goes on after the braces.
  for (size_t at = template_text.find("{}"); at != std::string_view::npos; at = template_text.find("{}", start)) {
    out.append(template_text.substr(start, at - start));
    out += number;
    start = at + 2;
  }
  out.append(template_text.substr(start));
  return out;
}

std::string chapter_heading(std::string_view project_root, const json::Value& front_matter, std::string_view title) {
  const json::Value* number = number_text(front_matter);
  if (number == nullptr) return std::string(title);
  return *number->as_string() + std::string(localized_volume_chapter_labels(project_root).separator) +
         std::string(title);
}

std::string chapter_file_name(const json::Value& front_matter, std::string_view title) {
  std::string stem;
  if (const json::Value* number = number_text(front_matter)) stem = *number->as_string() + " ";
  stem += title;
  // The limit of 80 covers the number, the space and the title; the extension is added after the
  // cut.
  return text::sanitize_file_name(stem, 80, "_") + ".md";
}

}  // namespace data::labels
