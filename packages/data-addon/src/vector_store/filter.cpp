// The predicate tree's two renderings. Only column names from the closed list reach SQL;
// every value is a bound parameter, and lists longer than a few values travel as one JSON
// array read by json_each, so a statement's text never grows with its input.
#include "vector_store/filter.h"

#include "json/writer.h"
#include "vector_store/record.h"
#include "vector_store/row_codec.h"

namespace data::vector_store {

namespace {

constexpr size_t kInlineInValues = 32;
constexpr int kRowRangeBits = 16;

// Every range from the first to the newest row's (the first alone in an empty table), as the
// list the source index is sought with: evaluated once per statement, in its transaction.
const std::string& row_ranges_test() {
  static const std::string text =
      row_range_sql() + " IN (WITH RECURSIVE ranges(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM ranges WHERE n < " +
      "(SELECT max(row) FROM chunks) >> " + std::to_string(kRowRangeBits) + ") SELECT n FROM ranges) AND ";
  return text;
}

bool filterable(int column) {
  switch (column) {
    case kId: case kSourceKind: case kSourceId: case kEmbeddingModel: case kNovelId: case kSection:
    case kSourceWorkId:
      return true;
    default:
      return false;
  }
}

void text_of(const Predicate& p, std::string& out) {
  switch (p.op) {
    case Predicate::Op::And:
      for (size_t i = 0; i < p.children.size(); ++i) {
        if (i) out += " AND ";
        text_of(p.children[i], out);
      }
      return;
    case Predicate::Op::In:
      out += column_name(p.column);
      out += " IN (";
      for (size_t i = 0; i < p.values.size(); ++i) {
        if (i) out += ", ";
        out += contract::quote_literal(p.values[i]);
      }
      out += ")";
      return;
    case Predicate::Op::Eq:
    case Predicate::Op::Ne:
      out += column_name(p.column);
      out += p.op == Predicate::Op::Eq ? " = " : " != ";
      out += contract::quote_literal(p.values.front());
      return;
  }
}

// Columns whose values name one source or record, against those most rows share.
bool selective(int column) { return column == kId || column == kSourceId || column == kSourceWorkId; }

void sql_of(const Predicate& p, SqlCondition& out, bool beside_selective = false, bool beside_other = false) {
  if (p.op == Predicate::Op::And) {
    if (p.children.empty()) {
      out.sql += "1";
      return;
    }
    // Without statistics SQLite may pick the index of a column every row shares (the kind
    // or the model) over that of the source id, and read the whole table for one chapter;
    // next to a selective test the shared columns are therefore kept off their indexes.
    // A table holds one embedding space, so every row shares the model: next to any other
    // test the model is kept off its index too (a chapter listing then reads the chapter
    // rows only, not every row of the table).
    bool has_selective = false, has_other = false;
    for (const Predicate& child : p.children) {
      has_selective = has_selective || (child.op != Predicate::Op::And && selective(child.column));
      has_other = has_other || child.op == Predicate::Op::And || child.column != kEmbeddingModel;
    }
    for (size_t i = 0; i < p.children.size(); ++i) {
      if (i) out.sql += " AND ";
      out.sql += "(";
      sql_of(p.children[i], out, has_selective, has_other);
      out.sql += ")";
    }
    return;
  }
  // Column names come from the closed list, never from input.
  if (!filterable(p.column)) {
    out.sql += "0";
    return;
  }
  if (p.column == kSourceId && p.op != Predicate::Op::Ne) out.sql += row_ranges_test();
  if ((beside_selective && !selective(p.column)) || (beside_other && p.column == kEmbeddingModel)) out.sql += "+";
  out.sql += column_name(p.column);
  if (p.op == Predicate::Op::Eq || p.op == Predicate::Op::Ne) {
    out.sql += p.op == Predicate::Op::Eq ? " = ?" : " != ?";
    out.values.emplace_back(p.values.front());
    return;
  }
  if (p.values.size() <= kInlineInValues) {
    out.sql += " IN (";
    for (size_t i = 0; i < p.values.size(); ++i) {
      out.sql += i ? ",?" : "?";
      out.values.emplace_back(p.values[i]);
    }
    out.sql += ")";
    return;
  }
  std::string array = "[";
  for (size_t i = 0; i < p.values.size(); ++i) {
    if (i) array.push_back(',');
    json::write_string(p.values[i], array);
  }
  array.push_back(']');
  out.sql += " IN (SELECT value FROM json_each(?))";
  out.values.emplace_back(std::move(array));
}

}  // namespace

Predicate Predicate::in(int column, std::vector<std::string> values) {
  Predicate p;
  p.op = Op::In;
  p.column = column;
  p.values = std::move(values);
  return p;
}
Predicate Predicate::eq(int column, std::string value) {
  Predicate p;
  p.op = Op::Eq;
  p.column = column;
  p.values.push_back(std::move(value));
  return p;
}
Predicate Predicate::ne(int column, std::string value) {
  Predicate p = eq(column, std::move(value));
  p.op = Op::Ne;
  return p;
}
Predicate Predicate::all_of(std::vector<Predicate> children) {
  Predicate p;
  p.op = Op::And;
  p.children = std::move(children);
  return p;
}

Result<Predicate> in_clause(int column, std::vector<std::string> values, size_t max) {
  TRY(contract::check_in_list(values, max));
  return Predicate::in(column, std::move(values));
}

Result<std::optional<Predicate>> build_filter(const Filter& filter) {
  struct List {
    const std::optional<std::vector<std::string>>& values;
    int column;
    size_t max;
    bool kind;
    bool model;
  };
  const size_t unlimited = SIZE_MAX;
  const List lists[] = {
      {filter.chunk_ids, kId, unlimited, false, false},
      {filter.source_kinds, kSourceKind, 50, true, false},
      {filter.source_ids, kSourceId, unlimited, false, false},
      {filter.embedding_models, kEmbeddingModel, 50, false, true},
      {filter.novel_ids, kNovelId, 100, false, false},
      {filter.sections, kSection, 50, true, false},
      {filter.source_work_ids, kSourceWorkId, 100, false, false},
  };
  std::vector<Predicate> clauses;
  for (const auto& list : lists) {
    if (!list.values) continue;
    for (const auto& v : *list.values) {
      if (list.kind && !contract::is_kind_token(v)) return fail(input_invalid_error());
      if (list.model && !contract::utf16_len_within(v, 1, 200)) return fail(input_invalid_error());
    }
    clauses.push_back(TRY(in_clause(list.column, *list.values, list.max)));
  }
  if (clauses.empty()) return std::optional<Predicate>{};
  if (clauses.size() == 1) return std::optional<Predicate>(std::move(clauses.front()));
  return std::optional<Predicate>(Predicate::all_of(std::move(clauses)));
}

std::string row_range_sql() { return "(row >> " + std::to_string(kRowRangeBits) + ")"; }

std::string predicate_text(const Predicate& predicate) {
  std::string out;
  text_of(predicate, out);
  return out;
}

SqlCondition predicate_sql(const Predicate& predicate) {
  SqlCondition out;
  sql_of(predicate, out);
  return out;
}

}  // namespace data::vector_store
