// The plain text of HTML without a document tree, for the HTML whose tree is plain to see;
// html_to_plain_text tries it first and parses the tree when it answers nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace data::html_markdown {

// The plain text html_to_plain_text gives, read in one pass; nothing when the input needs
// the parser's tree construction to be read alike (then the caller parses it).
std::optional<std::string> plain_text_in_one_pass(std::string_view html);

// The clean-up after the text walk: U+00A0 as a space, runs of three or more line feeds as
// two, spaces and tabs at line ends removed, the whole trimmed.
std::string finish_plain_text(const std::string& walked);

}  // namespace data::html_markdown
