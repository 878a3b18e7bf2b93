// Row selection of the chunk table: the seven filter lists a caller sends, the predicate tree
// they become, its predicate text (the display form callers compare) and its SQL, in which
// every value is a bound parameter. Both forms come from the one tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "sqlite/sqlite.h"

namespace data::vector_store {

struct Filter {
  std::optional<std::vector<std::string>> chunk_ids;
  std::optional<std::vector<std::string>> source_kinds;
  std::optional<std::vector<std::string>> source_ids;
  std::optional<std::vector<std::string>> embedding_models;
  std::optional<std::vector<std::string>> novel_ids;
  std::optional<std::vector<std::string>> sections;
  std::optional<std::vector<std::string>> source_work_ids;
};

// A test on the closed set of filterable columns, or an AND of tests.
struct Predicate {
  enum class Op { In, Eq, Ne, And };
  Op op = Op::And;
  int column = 0;                   // a Column of row_codec.h: id, source_kind, source_id,
                                    // embedding_model, novel_id, section or source_work_id
  std::vector<std::string> values;  // In: 1 or more; Eq, Ne: exactly 1
  std::vector<Predicate> children;  // And

  static Predicate in(int column, std::vector<std::string> values);
  static Predicate eq(int column, std::string value);
  static Predicate ne(int column, std::string value);
  static Predicate all_of(std::vector<Predicate> children);
};

// The IN test of a column after the list checks (1..=max short texts).
Result<Predicate> in_clause(int column, std::vector<std::string> values, size_t max);

// The filter's predicate: one IN test per present list, in the fixed list order, joined by
// AND; none when no list is present. "local_data_vector_input_invalid" on a bad list.
Result<std::optional<Predicate>> build_filter(const Filter& filter);

// The predicate text: col IN ('a', 'it''s'), col = 'a', col != 'a', joined by " AND ".
std::string predicate_text(const Predicate& predicate);

// The source index is ordered by a row's range of row numbers (65,536 to a range) before its
// source id: a batch's new rows take the newest numbers, so a batch adds to the newest range's
// part of the index only, where an index by source id alone took a page of every source it
// held rows of in every batch (a store of 300,000 rows from 300 chapters rewrote its whole
// source index, and the journal copied it, once per batch of 5,000 rows). A test of the source
// id comes with a test of every range up to the newest row's, so that it seeks each range's
// rows of the source instead of reading the whole index.
inline constexpr std::string_view kSourceIndexName = "chunks_range_source_id";
// The indexed expression: the range of a row's number.
std::string row_range_sql();

// The SQL condition with "?" markers and the values to bind, in order. Long IN lists become
// one JSON array parameter read by json_each. A test of the source id (IN or =) carries its
// test of the row ranges in the statement's text, with nothing more to bind; a table whose
// source index is still by source id alone answers it the same.
struct SqlCondition {
  std::string sql;
  std::vector<SqlValue> values;
};
SqlCondition predicate_sql(const Predicate& predicate);

}  // namespace data::vector_store
