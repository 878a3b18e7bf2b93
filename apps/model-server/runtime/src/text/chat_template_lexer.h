// The chat template's lexer: the source cut into text and tags (whitespace control applied:
// "-" markers, trim_blocks and lstrip_blocks on, as chat templates are rendered), and the
// body of one tag cut into tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fw::runtime::chat_template {

enum class Tag { Text, Expr, Stmt };
struct Piece {
  Tag tag;
  std::string body;
};

std::vector<Piece> split_template(std::string_view src);

// Tokens inside a tag.
enum class T { Name, String, Int, Float, Op, End };
struct Tok {
  T t;
  std::string s;
};

std::vector<Tok> tokenize(const std::string& s);

}  // namespace fw::runtime::chat_template
