// Filters are SQL conditions with bound values only: a metadata key reaches the SQL text only
// for the two keys the schema indexes, written as fixed text; every other key is bound as a
// JSON path. Column names come from the fixed lists below.
#include "project/graph.h"

#include <unordered_set>

#include "base/failpoint.h"
#include "base/shared_names.h"
#include "formats/text.h"

namespace data::project::graph {
namespace {

constexpr std::string_view kNodeColumns = "id, kind, label, summary, source_ref, source_range, content_hash, metadata, updated_at";
constexpr std::string_view kEdgeColumns =
    "id, type, from_node_id, to_node_id, label, source_ref, source_range, content_hash, metadata, updated_at";
constexpr uint64_t kMaxUpdatedAt = 9007199254740991;  // 2^53 - 1

DataError invalid_input() { return DataError(std::string(kInvalidInput)); }

// Unicode scalar values of a UTF-8 text.
size_t characters(std::string_view text) { return utf8::scalar_count(text); }

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

Result<void> check_list(const std::optional<std::vector<std::string>>& list, size_t max) {
  if (!list) return {};
  if (list->empty() || list->size() > max) return fail(invalid_input());
  for (const std::string& entry : *list)
    if (blank(entry)) return fail(invalid_input());
  return {};
}

// id, kind or type, label, updatedAt and source range, in that order.
Result<void> validate_record(std::string_view id, std::string_view kind, const std::optional<std::string>& label,
                             uint64_t updated_at, const std::optional<SourceRange>& range) {
  if (blank(id) || characters(id) > 256) return fail(invalid_input());
  if (kind.empty() || characters(kind) > 160) return fail(invalid_input());
  if (label && (label->empty() || characters(*label) > 500)) return fail(invalid_input());
  if (updated_at > kMaxUpdatedAt) return fail(invalid_input());
  if (range && range->start_offset >= range->end_offset) return fail(invalid_input());
  return {};
}

struct Filter {
  std::vector<std::string> conditions;
  std::vector<SqlValue> values;
};

void push_in_clause(Filter& filter, std::string_view column, const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return;
  std::string condition = std::string(column) + " IN (";
  for (size_t i = 0; i < list->size(); ++i) condition += i ? ", ?" : "?";
  condition += ")";
  filter.conditions.push_back(std::move(condition));
  for (const std::string& entry : *list) filter.values.emplace_back(entry);
}

void push_source_ref_clause(Filter& filter, const std::optional<SourceRef>& ref) {
  if (!ref) return;
  filter.conditions.emplace_back("source_ref_kind = ? AND source_ref_id = ?");
  filter.values.emplace_back(ref->kind);
  filter.values.emplace_back(ref->id);
}

SqlValue scalar_value(const MetadataScalar& scalar) {
  return std::visit(
      [](const auto& v) -> SqlValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return SqlValue(int64_t{v ? 1 : 0});
        else return SqlValue(v);
      },
      scalar.value);
}

// One condition per key, keys in byte order. The two indexed keys use the schema's own
// expression (fixed text); every other key is bound as the path $."key".
void push_metadata_clauses(Filter& filter, const std::optional<std::map<std::string, MetadataScalar>>& metadata) {
  if (!metadata) return;
  for (const auto& [key, scalar] : *metadata) {
    if (key == "chunkId") {
      filter.conditions.emplace_back("json_extract(metadata, '$.\"chunkId\"') = ?");
    } else if (key == "sourceWorkId") {
      filter.conditions.emplace_back("json_extract(metadata, '$.\"sourceWorkId\"') = ?");
    } else {
      filter.conditions.emplace_back("json_extract(metadata, ?) = ?");
      filter.values.emplace_back("$." + json::Value(key).dump());
    }
    filter.values.push_back(scalar_value(scalar));
  }
}

std::string where_clause(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return {};
  std::string out = "WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i) out += " AND ";
    out += conditions[i];
  }
  return out;
}

Filter node_filter(const GraphQuery& query) {
  Filter filter;
  push_in_clause(filter, "id", query.node_ids);
  push_in_clause(filter, "kind", query.node_kinds);
  push_source_ref_clause(filter, query.source_ref);
  push_metadata_clauses(filter, query.metadata);
  return filter;
}

Result<json::Value> parse_column(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(DataError::from_json_error(error_codes::kInvalidJson, parsed.error()));
  return std::move(*parsed);
}

Result<void> optional_text_member(json::Object& out, std::string_view key, const sqlite::Statement& row, int column) {
  if (auto text = TRY(row.column_optional_text(column))) out.insert(std::string(key), json::Value(std::move(*text)));
  return {};
}

Result<void> json_member(json::Object& out, std::string_view key, const sqlite::Statement& row, int column) {
  if (auto text = TRY(row.column_optional_text(column))) out.insert(std::string(key), TRY(parse_column(*text)));
  return {};
}

// sourceRef, sourceRange, contentHash and metadata from four consecutive columns.
Result<void> common_members(json::Object& out, const sqlite::Statement& row, int first) {
  TRY(json_member(out, "sourceRef", row, first));
  TRY(json_member(out, "sourceRange", row, first + 1));
  TRY(optional_text_member(out, "contentHash", row, first + 2));
  TRY(json_member(out, "metadata", row, first + 3));
  return {};
}

Result<json::Value> node_object(const sqlite::Statement& row) {
  json::Object out;
  out.insert("id", json::Value(TRY(row.column_text(0))));
  out.insert("kind", json::Value(TRY(row.column_text(1))));
  out.insert("label", json::Value(TRY(row.column_text(2))));
  TRY(optional_text_member(out, "summary", row, 3));
  TRY(common_members(out, row, 4));
  out.insert("updatedAt", json::Value(TRY(row.column_int64(8))));
  return json::Value(std::move(out));
}

Result<json::Value> edge_object(const sqlite::Statement& row) {
  json::Object out;
  out.insert("id", json::Value(TRY(row.column_text(0))));
  out.insert("type", json::Value(TRY(row.column_text(1))));
  out.insert("fromNodeId", json::Value(TRY(row.column_text(2))));
  out.insert("toNodeId", json::Value(TRY(row.column_text(3))));
  TRY(optional_text_member(out, "label", row, 4));
  TRY(common_members(out, row, 5));
  out.insert("updatedAt", json::Value(TRY(row.column_int64(9))));
  return json::Value(std::move(out));
}

Result<json::Array> select_objects(sqlite::Connection& connection, const std::string& sql, std::vector<SqlValue> values,
                                   Result<json::Value> (*map_row)(const sqlite::Statement&)) {
  auto statement = TRY(connection.prepare(sql));
  TRY(sqlite::bind_values(statement, std::move(values)));
  json::Array out;
  while (TRY(statement.step())) out.push_back(TRY(map_row(statement)));
  return out;
}

Result<int64_t> count_nodes(sqlite::Statement& statement, const std::string& first, const std::string& second) {
  statement.reset();
  TRY(sqlite::bind_values(statement, {SqlValue(first), SqlValue(second)}));
  if (!TRY(statement.step())) return fail(DataError::from_sqlite_error(SQLITE_ERROR, "no count row"));
  return TRY(statement.column_int64(0));
}

SqlValue optional_value(const std::optional<std::string>& text) {
  return text ? SqlValue(*text) : SqlValue(SqlNull{});
}

Result<std::optional<std::string>> metadata_text(const std::optional<json::Value>& metadata) {
  if (!metadata) return std::optional<std::string>();
  return std::optional<std::string>(metadata->dump());
}

Result<void> run(sqlite::Statement& statement, std::vector<SqlValue> values) {
  statement.reset();
  TRY(sqlite::bind_values(statement, std::move(values)));
  TRY(statement.step());
  statement.reset();
  return {};
}

}  // namespace

Result<std::optional<std::string>> source_ref_to_text(const std::optional<SourceRef>& ref) {
  if (!ref) return std::optional<std::string>();
  json::Object out;
  out.insert("kind", json::Value(ref->kind));
  out.insert("id", json::Value(ref->id));
  if (ref->version_id) out.insert("versionId", json::Value(*ref->version_id));
  if (ref->uri) out.insert("uri", json::Value(*ref->uri));
  if (ref->content_hash) out.insert("contentHash", json::Value(*ref->content_hash));
  return std::optional<std::string>(json::Value(std::move(out)).dump());
}

Result<std::optional<std::string>> source_range_to_text(const std::optional<SourceRange>& range) {
  if (!range) return std::optional<std::string>();
  json::Object out;
  out.insert("startOffset", json::Value(range->start_offset));
  out.insert("endOffset", json::Value(range->end_offset));
  out.insert("unit", json::Value(kOffsetUnits[static_cast<size_t>(range->unit)]));
  return std::optional<std::string>(json::Value(std::move(out)).dump());
}

Result<void> check_query(const GraphQuery& query) {
  if (query.limit < 1 || query.limit > kMaxLimit) return fail(invalid_input());
  TRY(check_list(query.node_ids, kMaxNodeIds));
  TRY(check_list(query.node_kinds, kMaxKindsOrTypes));
  TRY(check_list(query.edge_types, kMaxKindsOrTypes));
  return {};
}

Result<void> check_upsert(const Upsert& upsert) {
  if (upsert.nodes.size() > kMaxUpsertNodes || upsert.edges.size() > kMaxUpsertEdges) return fail(invalid_input());
  for (const Node& node : upsert.nodes)
    TRY(validate_record(node.id, node.kind, node.label, node.updated_at, node.source_range));
  for (const Edge& edge : upsert.edges) {
    TRY(validate_record(edge.id, edge.type, edge.label, edge.updated_at, edge.source_range));
    if (blank(edge.from_node_id) || blank(edge.to_node_id)) return fail(invalid_input());
  }
  return {};
}

Result<json::Value> query(sqlite::Connection& connection, const GraphQuery& query) {
  const int64_t limit = static_cast<int64_t>(query.limit);
  const Filter nodes_by = node_filter(query);
  const std::string node_where = where_clause(nodes_by.conditions);

  std::vector<SqlValue> values = nodes_by.values;
  values.emplace_back(limit);
  json::Array nodes = TRY(select_objects(
      connection,
      "SELECT " + std::string(kNodeColumns) + " FROM local_graph_nodes " + node_where +
          " ORDER BY updated_at ASC, id ASC LIMIT ?",
      std::move(values), &node_object));

  json::Object reply;
  if (nodes.empty() && (query.node_ids || query.node_kinds)) {
    reply.insert("nodes", json::Value::array());
    reply.insert("edges", json::Value::array());
    return json::Value(std::move(reply));
  }

  Filter edges_by;
  push_in_clause(edges_by, "type", query.edge_types);
  push_source_ref_clause(edges_by, query.source_ref);
  push_metadata_clauses(edges_by, query.metadata);
  if (!nodes.empty()) {
    const std::string subquery = "SELECT id FROM local_graph_nodes " + node_where;
    edges_by.conditions.push_back("(from_node_id IN (" + subquery + ") OR to_node_id IN (" + subquery + "))");
    for (int copy = 0; copy < 2; ++copy)
      edges_by.values.insert(edges_by.values.end(), nodes_by.values.begin(), nodes_by.values.end());
  }
  edges_by.values.emplace_back(limit);
  json::Array edges = TRY(select_objects(
      connection,
      "SELECT " + std::string(kEdgeColumns) + " FROM local_graph_edges " + where_clause(edges_by.conditions) +
          " ORDER BY updated_at ASC, id ASC LIMIT ?",
      std::move(edges_by.values), &edge_object));

  // The endpoints the found nodes do not hold, each once, in order of first appearance.
  std::unordered_set<std::string> known;
  for (const json::Value& node : nodes)
    if (const json::Value* id = node.get("id"); id && id->as_string()) known.insert(*id->as_string());
  std::vector<std::string> missing;
  for (const json::Value& edge : edges) {
    for (std::string_view key : {"fromNodeId", "toNodeId"}) {
      const json::Value* id = edge.get(key);
      if (!id || !id->as_string()) return fail("local_graph.invalid_record");
      if (known.insert(*id->as_string()).second) missing.push_back(*id->as_string());
    }
  }
  if (!missing.empty()) {
    Filter endpoints;
    push_in_clause(endpoints, "id", missing);
    json::Array found = TRY(select_objects(connection,
                                           "SELECT " + std::string(kNodeColumns) + " FROM local_graph_nodes " +
                                               where_clause(endpoints.conditions) + " ORDER BY updated_at ASC, id ASC",
                                           std::move(endpoints.values), &node_object));
    for (json::Value& node : found) nodes.push_back(std::move(node));
  }
  if (nodes.size() > query.limit) nodes.resize(query.limit);
  reply.insert("nodes", json::Value(std::move(nodes)));
  reply.insert("edges", json::Value(std::move(edges)));
  return json::Value(std::move(reply));
}

Result<json::Value> upsert(sqlite::Connection& connection, const Upsert& upsert) {
  auto node_statement = TRY(connection.prepare(
      "INSERT INTO local_graph_nodes(id,kind,label,summary,source_ref,source_ref_kind,source_ref_id,source_range,"
      "content_hash,metadata,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
      "kind=excluded.kind,label=excluded.label,summary=excluded.summary,source_ref=excluded.source_ref,"
      "source_ref_kind=excluded.source_ref_kind,source_ref_id=excluded.source_ref_id,"
      "source_range=excluded.source_range,content_hash=excluded.content_hash,metadata=excluded.metadata,"
      "updated_at=excluded.updated_at"));
  for (size_t i = 0; i < upsert.nodes.size(); ++i) {
    const Node& node = upsert.nodes[i];
    auto ref = TRY(source_ref_to_text(node.source_ref));
    auto range = TRY(source_range_to_text(node.source_range));
    auto metadata = TRY(metadata_text(node.metadata));
    TRY(run(node_statement,
            {SqlValue(node.id), SqlValue(node.kind), SqlValue(node.label), optional_value(node.summary),
             optional_value(ref), node.source_ref ? SqlValue(node.source_ref->kind) : SqlValue(SqlNull{}),
             node.source_ref ? SqlValue(node.source_ref->id) : SqlValue(SqlNull{}), optional_value(range),
             optional_value(node.content_hash), optional_value(metadata), SqlValue(static_cast<int64_t>(node.updated_at))}));
    // A few named steps inside a large write, so that a kill can land between its rows.
    if ((i + 1) % 250 == 0) FABLEWICK_FAILPOINT("project.graph.node_written");
  }
  FABLEWICK_FAILPOINT("project.graph.nodes_written");

  auto edge_statement = TRY(connection.prepare(
      "INSERT INTO local_graph_edges(id,type,from_node_id,to_node_id,label,source_ref,source_ref_kind,"
      "source_ref_id,source_range,content_hash,metadata,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET type=excluded.type,from_node_id=excluded.from_node_id,"
      "to_node_id=excluded.to_node_id,label=excluded.label,source_ref=excluded.source_ref,"
      "source_ref_kind=excluded.source_ref_kind,source_ref_id=excluded.source_ref_id,"
      "source_range=excluded.source_range,content_hash=excluded.content_hash,metadata=excluded.metadata,"
      "updated_at=excluded.updated_at"));
  auto count_statement = TRY(connection.prepare("SELECT COUNT(*) FROM local_graph_nodes WHERE id IN (?, ?)"));
  for (const Edge& edge : upsert.edges) {
    const int64_t expected = edge.from_node_id == edge.to_node_id ? 1 : 2;
    if (TRY(count_nodes(count_statement, edge.from_node_id, edge.to_node_id)) != expected)
      return fail(std::string(kEdgeMissingNode));
    auto ref = TRY(source_ref_to_text(edge.source_ref));
    auto range = TRY(source_range_to_text(edge.source_range));
    auto metadata = TRY(metadata_text(edge.metadata));
    TRY(run(edge_statement,
            {SqlValue(edge.id), SqlValue(edge.type), SqlValue(edge.from_node_id), SqlValue(edge.to_node_id),
             optional_value(edge.label), optional_value(ref),
             edge.source_ref ? SqlValue(edge.source_ref->kind) : SqlValue(SqlNull{}),
             edge.source_ref ? SqlValue(edge.source_ref->id) : SqlValue(SqlNull{}), optional_value(range),
             optional_value(edge.content_hash), optional_value(metadata), SqlValue(static_cast<int64_t>(edge.updated_at))}));
  }

  json::Object reply;
  reply.insert("upsertedNodes", json::Value(static_cast<uint64_t>(upsert.nodes.size())));
  reply.insert("upsertedEdges", json::Value(static_cast<uint64_t>(upsert.edges.size())));
  return json::Value(std::move(reply));
}

}  // namespace data::project::graph
