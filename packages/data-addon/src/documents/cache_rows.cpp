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

json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

std::optional<std::string> text_of(const std::optional<json::Value>& value) {
  if (value && value->as_string()) return *value->as_string();
  return std::nullopt;
}

// The scanner's row (its section's extra columns as JSON values) in the documents' terms.
CacheRow from_scanner(scanner::CacheRow&& r) {
  CacheRow row{std::move(r.id),       std::move(r.filename), std::move(r.title), r.word_count, r.sort_order,
               std::move(r.volume_name), r.file_mtime,       std::move(r.content_hash), r.created_at, r.updated_at,
               text_of(r.body_excerpt), text_of(r.anchor_beat_id), text_of(r.avatar), text_of(r.color),
               text_of(r.relationships), text_of(r.parent_location), std::nullopt};
  if (r.size) row.size = r.size->as_i64();
  return row;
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
    if (auto row = TRY(scanner::cache_row_by_id(connection, section, id))) out = from_scanner(std::move(*row));
    return {};
  }));
  return out;
}

Result<std::vector<CacheRow>> load_section_cache(sqlite::Connection& connection, std::string_view section) {
  TRY(cache_table_for_section(section));
  std::vector<CacheRow> out;
  TRY(in_read_transaction(connection, [&]() -> Result<void> {
    for (scanner::CacheRow& row : TRY(scanner::load_section_cache(connection, section)))
      out.push_back(from_scanner(std::move(row)));
    return {};
  }));
  return out;
}

json::Value cache_row_to_value(const CacheRow& row) {
  json::Object out;
  out.insert("id", json::Value(row.id));
  out.insert("filename", json::Value(row.filename));
  out.insert("title", json::Value(row.title));
  out.insert("word_count", json::Value(static_cast<long long>(row.word_count)));
  out.insert("sort_order", json::Value(row.sort_order));
  out.insert("volume_name", optional_value(row.volume_name));
  out.insert("file_mtime", json::Value(row.file_mtime));
  out.insert("content_hash", json::Value(row.content_hash));
  out.insert("created_at", json::Value(static_cast<long long>(row.created_at)));
  out.insert("updated_at", json::Value(static_cast<long long>(row.updated_at)));
  out.insert("body_excerpt", optional_value(row.body_excerpt));
  out.insert("anchor_beat_id", optional_value(row.anchor_beat_id));
  out.insert("avatar", optional_value(row.avatar));
  out.insert("color", optional_value(row.color));
  out.insert("relationships", optional_value(row.relationships));
  out.insert("parent_location", optional_value(row.parent_location));
  out.insert("size", row.size ? json::Value(static_cast<long long>(*row.size)) : json::Value());
  return json::Value(std::move(out));
}

namespace {
// The columns in their written order, decoded into a CacheRow.
struct RowRecord {
  static constexpr auto json_record() {
    using R = RowRecord;
    return decode::record<R>(
        "CacheRow", decode::field("id", &R::id), decode::field("filename", &R::filename),
        decode::field("title", &R::title), decode::field("word_count", &R::word_count),
        decode::field("sort_order", &R::sort_order), decode::field("volume_name", &R::volume_name),
        decode::field("file_mtime", &R::file_mtime), decode::field("content_hash", &R::content_hash),
        decode::field("created_at", &R::created_at), decode::field("updated_at", &R::updated_at),
        decode::field("body_excerpt", &R::body_excerpt), decode::field("anchor_beat_id", &R::anchor_beat_id),
        decode::field("avatar", &R::avatar), decode::field("color", &R::color),
        decode::field("relationships", &R::relationships), decode::field("parent_location", &R::parent_location),
        decode::field("size", &R::size));
  }
  std::string id, filename, title;
  int64_t word_count = 0;
  double sort_order = 0;
  std::optional<std::string> volume_name;
  double file_mtime = 0;
  std::string content_hash;
  int64_t created_at = 0, updated_at = 0;
  std::optional<std::string> body_excerpt, anchor_beat_id, avatar, color, relationships, parent_location;
  std::optional<int64_t> size;
};
}  // namespace

decode::Status decode_cache_row(const json::Value& value, CacheRow& out) {
  auto r = decode::from_value<RowRecord>(value);
  if (!r) return std::unexpected(std::move(r).error());
  out = CacheRow{r->id, r->filename, r->title, r->word_count, r->sort_order, r->volume_name, r->file_mtime,
                 r->content_hash, r->created_at, r->updated_at, r->body_excerpt, r->anchor_beat_id, r->avatar,
                 r->color, r->relationships, r->parent_location, r->size};
  return {};
}

}  // namespace data::documents
