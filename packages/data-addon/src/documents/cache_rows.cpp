#include "documents/cache_rows.h"

#include "scanner/store.h"

namespace data::documents {

namespace {

template <class Fn>
Result<void> in_read_transaction(sqlite::Connection& connection, Fn&& fn) {
  // Inside the caller's transaction the read sees what that transaction sees.
  if (connection.in_transaction()) return fn();
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred));
  TRY(fn());
  TRY(transaction.commit());
  return {};
}

}  // namespace

Result<std::string_view> cache_table_for_section(std::string_view section) {
  return scanner::cache_table_for_section(section);
}

Result<std::optional<CacheRow>> cache_row_for_id(sqlite::Connection& connection, std::string_view section,
                                                 std::string_view id) {
  TRY(cache_table_for_section(section));
  std::optional<CacheRow> out;
  TRY(in_read_transaction(connection, [&]() -> Result<void> {
    if (auto row = TRY(scanner::cache_row_by_id(connection, section, id))) out = std::move(*row);
    return {};
  }));
  return out;
}

Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& connection, std::string_view section) {
  TRY(cache_table_for_section(section));
  std::vector<CacheRow> out;
  TRY(in_read_transaction(connection, [&]() -> Result<void> {
    for (scanner::CacheRow& row : TRY(scanner::load_section_cache(connection, section)))
      out.push_back(std::move(row));
    return {};
  }));
  return out;
}

Result<std::vector<OutlineRow>> load_section_outline(sqlite::Connection& connection, std::string_view section) {
  TRY(cache_table_for_section(section));
  std::vector<OutlineRow> out;
  TRY(in_read_transaction(connection, [&]() -> Result<void> {
    out = TRY(scanner::load_section_outline(connection, section));
    return {};
  }));
  return out;
}

json::Value cache_row_to_value(const CacheRow& row) { return scanner::cache_row_to_value(row); }

decode::Status decode_cache_row(const json::Value& value, CacheRow& out) { return scanner::cache_row_decode(value, out); }

}  // namespace data::documents
