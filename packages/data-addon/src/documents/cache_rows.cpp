// The documents' reads of the scanner's section caches, in a deferred transaction of their
// own unless the caller has one; a section's rows are kept under the change counters they
// were read with.
#include "documents/cache_rows.h"

#include <map>

#include "scanner/store.h"

namespace data::documents {

namespace {

// Runs fn under a read transaction and passes on its failure. When this function began the
// transaction and fn fails, TRY returns before the commit, so the local transaction goes out of
// scope uncommitted.
template <class Fn>
Result<void> in_read_transaction(sqlite::Connection& connection, Fn&& fn) {
  // Inside the caller's transaction the read sees what that transaction sees.
  if (connection.in_transaction()) return fn();
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred));
  TRY(fn());
  TRY(transaction.commit());
  return {};
}

// The rows last read of each section under the change counters they were read with.
template <class Row>
struct KeptRows {
  // The two belong together: rows may be answered again only while count equals the connection's
  // present counters.
  struct Entry {
    sqlite::ChangeCount count;
    std::shared_ptr<const std::vector<Row>> rows;
  };
  // std::less<> allows a lookup by string_view without building a std::string first.
  std::map<std::string, Entry, std::less<>> by_section;
};

// Answers from the connection's slot for this reader when the section's stored counters match, and
// otherwise loads, stores and returns a new list. The list is shared and const, so a caller that
// still holds the old one keeps it intact when the entry is replaced.
template <class Row, class Load>
Result<std::shared_ptr<const std::vector<Row>>> kept_rows(sqlite::Connection& connection, std::string_view section,
                                                          const void* reader, Load&& load) {
  // Checked first, so an unknown section is refused before a transaction begins or an entry is
  // made.
  TRY(cache_table_for_section(section));
  if (connection.in_transaction()) return std::make_shared<const std::vector<Row>>(TRY(load()));
  std::shared_ptr<const std::vector<Row>> out;
  auto transaction = TRY(sqlite::Transaction::begin(connection, sqlite::Transaction::Mode::Deferred));
  // Read before the rows. If a change came between the two reads, the newer rows would be filed
  // under the older count and merely be loaded again next time.
  const sqlite::ChangeCount count = TRY(connection.change_count());
  // The slot is a reference into the connection and carries no type. The cast below is right only
  // as long as one reader address goes with one Row type.
  std::shared_ptr<void>& slot = connection.kept_for(reader);
  if (!slot) slot = std::make_shared<KeptRows<Row>>();
  auto& kept = static_cast<KeptRows<Row>*>(slot.get())->by_section;
  auto found = kept.find(section);
  if (found != kept.end() && found->second.count == count) {
    out = found->second.rows;
  } else {
    // A failed load returns here, before the map is touched, so the section's earlier entry stays
    // under its older counters.
    out = std::make_shared<const std::vector<Row>>(TRY(load()));
    kept.insert_or_assign(std::string(section), typename KeptRows<Row>::Entry{count, out});
  }
  TRY(transaction.commit());
  return out;
}

// The slots' names: two objects of this file's own.
char cache_reader;
// Only the addresses are used. They must differ, or the full rows and the outline rows would meet
// in one slot under the wrong type.
char outline_reader;

}  // namespace

Result<std::shared_ptr<const std::vector<CacheRow>>> kept_section_cache(sqlite::Connection& connection,
                                                                         std::string_view section) {
  return kept_rows<CacheRow>(connection, section, &cache_reader,
                             [&] { return scanner::load_section_cache(connection, section); });
}

Result<std::shared_ptr<const std::vector<OutlineRow>>> kept_section_outline(sqlite::Connection& connection,
                                                                            std::string_view section) {
  return kept_rows<OutlineRow>(connection, section, &outline_reader,
                               [&] { return scanner::load_section_outline(connection, section); });
}

Result<std::string_view> cache_table_for_section(std::string_view section) {
  return scanner::cache_table_for_section(section);
}

// An id the section does not hold gives an empty optional, not a failure.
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
  // The rows are gathered outside the lambda but returned only after the transaction has ended
  // well; a failed commit drops them.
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
