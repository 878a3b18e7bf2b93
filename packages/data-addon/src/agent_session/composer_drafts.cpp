// Composer drafts: the save (draft row upserted, images rewritten only when they changed),
// the reply object with images as data URLs, the guards the session read captures, the
// release of a stale queue link, and composerDelete. An image is checked (one of three media
// types, strict Base64) before anything of it is stored.
#include "agent_session/composer_drafts.h"

#include <algorithm>
#include <array>

#include "agent_session/session_delete.h"
#include "base/base64.h"
#include "agent_session/session_log.h"
#include "agent_session/session_queries.h"

namespace data::agent_session {
namespace {

// The column order must match the indexes read in read_stored_images. The sort by position matters
// too: save_draft compares the result with the request's images element by element, so another
// order would look like a change.
constexpr std::string_view kImageQuery =
    "SELECT image_id,position,mime_type,byte_length,image_bytes FROM novel_agent_composer_draft_images WHERE "
    "session_id=? ORDER BY position ASC";
constexpr std::array<std::string_view, 3> kMediaTypes = {"image/png", "image/jpeg", "image/webp"};
// Pairs of request key and table column. save_draft fills its values in this order and binds them
// by index to the switch columns of its INSERT, so reordering the pairs without the SQL would
// store switches in the wrong columns.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSwitches = {{
    {"discoverSkills", "discover_skills"},
    {"timelineRecord", "timeline_record"},
    {"syncUpdate", "sync_update"},
    {"contentReview", "content_review"},
    {"naturalWriting", "natural_writing"},
}};

// One image row, used both for what is stored and for what a request asks for. The defaulted
// equality covers every field, bytes included, and decides whether save_draft rewrites the images.
struct StoredImage {
  std::string image_id;
  int64_t position = 0;
  std::string mime_type;
  int64_t byte_length = 0;
  std::string bytes;
  bool operator==(const StoredImage&) const = default;
};

// An image whose data is not strict Base64 is an invalid draft image, with the decoder's text.
Result<std::string> decode_base64_strict(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return fail(DataError::from_base64_error(codes::kDraftImageInvalid, bytes.error()));
  return std::move(*bytes);
}

// Returns the session's images in position order, or an empty list if there are none. A single
// malformed row fails the whole read instead of being skipped.
Result<std::vector<StoredImage>> read_stored_images(sqlite::Connection& connection, std::string_view session_id) {
  auto statement = connection.prepare(kImageQuery);
  if (!statement) return fail(sqlite::to_data_error(statement.error()));
  if (auto bound = sqlite::bind_values(*statement, {std::string(session_id)}); !bound) {
    return fail(sqlite::to_data_error(bound.error()));
  }
  std::vector<StoredImage> images;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(sqlite::to_data_error(row.error()));
    if (!*row) return images;
    SqlValue id = statement->column_value(0);
    SqlValue position = statement->column_value(1);
    SqlValue mime = statement->column_value(2);
    SqlValue length = statement->column_value(3);
    SqlValue bytes = statement->column_value(4);
    auto* id_text = std::get_if<std::string>(&id);
    auto* position_int = std::get_if<int64_t>(&position);
    auto* mime_text = std::get_if<std::string>(&mime);
    auto* length_int = std::get_if<int64_t>(&length);
    auto* blob = std::get_if<SqlBlob>(&bytes);
    // An empty BLOB reads back as NULL from SQLite's column accessors.
    const bool empty_blob = std::holds_alternative<SqlNull>(bytes) && length_int && *length_int == 0;
    // A NULL blob passes only when byte_length is 0; NULL with a byte_length of 12 is rejected
    // here as a wrong column type.
    if (!id_text || !position_int || !mime_text || !length_int || (!blob && !empty_blob)) {
      return fail(DataError::from_sqlite_access_error("invalid column type in draft image row"));
    }
    std::string data = blob ? std::string(blob->begin(), blob->end()) : std::string();
    // The negative test comes before the cast because -1 would turn into a huge unsigned number.
    // After this check byte_length equals the data size, so a row claiming 5 bytes but holding 4
    // is an error.
    if (*length_int < 0 || static_cast<uint64_t>(*length_int) != data.size()) {
      return fail(DataError::from_sqlite_access_error("draft image byte_length does not match its bytes"));
    }
    images.push_back(StoredImage{std::move(*id_text), *position_int, std::move(*mime_text), *length_int, std::move(data)});
  }
}

// Splits a data URL into media type and payload. For "data:image/png;base64,AAAA" the scheme is
// cut off, the separator is found at index 9, the media type is "image/png" and the payload
// decodes to 3 bytes. A missing dataUrl or id gives the general session error, while a malformed
// URL gives the draft image error.
Result<StoredImage> image_from_request(const json::Value& element, int64_t position) {
  const std::string* url = string_member(element, "dataUrl");
  if (url == nullptr) return fail(session_invalid_error());
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kSeparator = ";base64,";
  std::string_view rest(*url);
  if (!rest.starts_with(kScheme)) return fail(composer_draft_image_invalid_error());
  rest.remove_prefix(kScheme.size());
  const size_t separator = rest.find(kSeparator);
  if (separator == std::string_view::npos) return fail(composer_draft_image_invalid_error());
  const std::string_view media = rest.substr(0, separator);
  // The match is exact and covers everything before the separator, so an extra parameter such as
  // "image/png;name=a" or a different letter case is refused.
  if (std::find(kMediaTypes.begin(), kMediaTypes.end(), media) == kMediaTypes.end()) {
    return fail(composer_draft_image_invalid_error());
  }
  std::string bytes = TRY(decode_base64_strict(rest.substr(separator + kSeparator.size())));
  const std::string* id = string_member(element, "id");
  if (id == nullptr) return fail(session_invalid_error());
  // The length is taken from the decoded bytes, not from the request, and before they are moved
  // into the result. This is what keeps the size check in read_stored_images true for rows saved
  // here.
  const auto length = static_cast<int64_t>(bytes.size());
  return StoredImage{*id, position, std::string(media), length, std::move(bytes)};
}

SqlValue text_or_null(const json::Value& draft, std::string_view key) {
  const std::string* text = string_member(draft, key);
  return text ? SqlValue(*text) : SqlValue(SqlNull{});
}

// Returns a reference to a static null when the member is absent, so callers can bind the result
// by reference without a dangling temporary. A member that is found lives only as long as the row.
const json::Value& member_or_null(const json::Value& row, std::string_view name) {
  static const json::Value kNull;
  const json::Value* v = row.get(name);
  return v ? *v : kNull;
}

}  // namespace

// Gives a null value, not an error, when the session has no draft; callers test is_null() for
// that. The object is read by column name elsewhere, so renaming a column here also means changing
// draft_reply and the queue link functions.
Result<json::Value> read_draft_row(sqlite::Connection& connection, std::string_view session_id) {
  auto row = TRY(query_row_object(
      connection,
      "SELECT prompt,execution_mode,discover_skills,timeline_record,sync_update,content_review,natural_writing,"
      "queued_after_request_id,selected_skill_json,reference_selection_json,selected_project_documents_json,updated_at "
      "FROM novel_agent_composer_drafts WHERE session_id=?",
      {std::string(session_id)}));
  return row ? std::move(*row) : json::Value();
}

// Builds the reply from a row already read with read_draft_row, and loads the images itself. A
// null row gives a null reply and no guards. With with_guards set, each image also yields a guard
// in the same order; otherwise the guard list stays empty and no hashing is done.
Result<std::pair<json::Value, std::vector<json::Value>>> draft_reply(sqlite::Connection& connection,
                                                                     std::string_view session_id,
                                                                     const json::Value& draft_row, bool with_guards) {
  std::vector<json::Value> guards;
  if (draft_row.is_null()) return std::pair{json::Value(), std::move(guards)};
  std::vector<StoredImage> stored = TRY(read_stored_images(connection, session_id));
  json::Array images;
  for (const StoredImage& image : stored) {
    if (with_guards) {
      json::Object guard;
      guard.insert("image_id", json::Value(image.image_id));
      guard.insert("position", json::Value(static_cast<long long>(image.position)));
      guard.insert("mime_type", json::Value(image.mime_type));
      guard.insert("byte_length", json::Value(static_cast<long long>(image.byte_length)));
      // The guard carries a SHA-256 of the bytes in place of the bytes, so a change of content
      // shows even when id, position, type and length stay the same.
      guard.insert("content_hash", json::Value(sha256_hex(image.bytes)));
      guards.emplace_back(std::move(guard));
    }
    json::Object reply_image;
    reply_image.insert("id", json::Value(image.image_id));
    reply_image.insert("dataUrl", json::Value("data:" + image.mime_type + ";base64," + encode_base64(image.bytes)));
    images.emplace_back(std::move(reply_image));
  }
  json::Object reply;
  reply.insert("prompt", member_or_null(draft_row, "prompt"));
  reply.insert("images", json::Value(std::move(images)));
  reply.insert("referenceSelection", TRY(json_column(draft_row, "reference_selection_json")));
  reply.insert("selectedProjectDocuments", TRY(json_column(draft_row, "selected_project_documents_json")));
  reply.insert("selectedSkill", TRY(json_column(draft_row, "selected_skill_json")));
  reply.insert("updatedAtMs", member_or_null(draft_row, "updated_at"));
  // Execution mode and queue link are left out of the reply when NULL, whereas prompt and
  // updatedAtMs are always present, if need be as null.
  if (const json::Value& mode = member_or_null(draft_row, "execution_mode"); !mode.is_null()) {
    reply.insert("executionMode", mode);
  }
  if (const json::Value& queued = member_or_null(draft_row, "queued_after_request_id"); !queued.is_null()) {
    reply.insert("queuedAfterRequestId", queued);
  }
  // A switch has three states. NULL means it was never set and the key is omitted; 1 becomes true;
  // 0, or any other value, becomes false. This mirrors save_draft, where an absent key is stored
  // as NULL.
  for (const auto& [key, column] : kSwitches) {
    const json::Value& value = member_or_null(draft_row, column);
    if (value.is_null()) continue;
    reply.insert(std::string(key), json::Value(value.is_integer() && value.as_i64() == 1));
  }
  return std::pair{json::Value(std::move(reply)), std::move(guards)};
}

Result<json::Value> read_draft(sqlite::Connection& connection, std::string_view session_id) {
  json::Value row = TRY(read_draft_row(connection, session_id));
  if (row.is_null()) return json::Value();
  return TRY(draft_reply(connection, session_id, row, false)).first;
}

// Looks up the status of the turn the draft waits for. The result is null when the draft has no
// link, when no such turn exists in this session, or when the status is not text. A link that is
// not a UUID is an error. The draft here is the table row, not the reply object, hence the
// column-style key.
Result<json::Value> queued_after_status(sqlite::Connection& connection, std::string_view session_id,
                                        const json::Value& draft) {
  const std::string* request = string_member(draft, "queued_after_request_id");
  if (request == nullptr) return json::Value();
  if (!is_uuid_text(*request)) return fail(session_invalid_error());
  auto status = TRY(query_value(connection,
                                "SELECT status FROM novel_agent_session_turns WHERE session_id=? AND request_id=?",
                                {std::string(session_id), *request}));
  if (status && std::holds_alternative<std::string>(*status)) return json::Value(std::get<std::string>(*status));
  return json::Value();
}

// A link is stale when its request is not in the live set and its turn is not "paused". A null
// status, as for a turn that no longer exists, therefore counts as stale, while a draft without a
// link never does.
bool is_queue_link_stale(const json::Value& draft, const json::Value& status, const std::set<std::string>& live) {
  const std::string* request = string_member(draft, "queued_after_request_id");
  if (request == nullptr || live.contains(*request)) return false;
  return !(status.as_string() && *status.as_string() == "paused");
}

// Reads the row and status afresh, then clears only the link column; the prompt, images and
// updated_at of the draft stay as they are. Without a draft it does nothing and succeeds.
Result<void> release_stale_queue_link(sqlite::Connection& connection, std::string_view session_id,
                                      const std::set<std::string>& live) {
  json::Value draft = TRY(read_draft_row(connection, session_id));
  if (draft.is_null()) return {};
  json::Value status = TRY(queued_after_status(connection, session_id, draft));
  if (is_queue_link_stale(draft, status, live)) {
    TRY(execute(connection, "UPDATE novel_agent_composer_drafts SET queued_after_request_id=NULL WHERE session_id=?",
                {std::string(session_id)}));
  }
  return {};
}

// Upserts the draft row, syncs the images, then touches the session, and returns the session id.
// It issues no BEGIN or COMMIT, and an image error can return after the row was upserted, so
// undoing that row depends on a transaction held by the caller.
Result<json::Value> save_draft(sqlite::Connection& connection, const ComposerSaveInput& input) {
  if (!TRY(query_value(connection, "SELECT 1 FROM novel_agent_sessions WHERE id=?", {input.session_id}))) {
    return fail(std::string(codes::kSessionNotFound));
  }
  const json::Value& draft = input.draft;
  if (!draft.is_object()) return fail(session_invalid_error());
  std::vector<SqlValue> switches;
  for (const auto& [key, column] : kSwitches) {
    const json::Value* value = draft.get(key);
    // An absent key is stored as NULL, but a key that is present must hold a bool; a number or a
    // string fails the save before anything is written.
    if (value == nullptr) {
      switches.emplace_back(SqlNull{});
    } else if (!value->is_bool()) {
      return fail(session_invalid_error());
    } else {
      switches.emplace_back(int64_t{*value->as_bool() ? 1 : 0});
    }
  }
  const std::string* prompt = string_member(draft, "prompt");
  if (prompt == nullptr) return fail(session_invalid_error());
  const json::Value* skill = draft.get("selectedSkill");
  // A missing skill and a JSON null both become SQL NULL. The two selections below differ: when
  // absent they are stored as the JSON text "null", so their columns receive text either way.
  SqlValue skill_text = skill && !skill->is_null() ? SqlValue(to_json_text(*skill)) : SqlValue(SqlNull{});
  auto json_or_null_text = [&draft](std::string_view key) {
    const json::Value* value = draft.get(key);
    return value ? to_json_text(*value) : std::string("null");
  };
  // The conflict branch overwrites every column, so a save replaces the draft rather than merging
  // into it: a field left out of the request loses its earlier value. The thirteen bound values
  // must follow the column list exactly.
  TRY(execute(
      connection,
      "INSERT INTO novel_agent_composer_drafts(session_id,prompt,execution_mode,discover_skills,timeline_record,"
      "sync_update,content_review,natural_writing,queued_after_request_id,selected_skill_json,reference_selection_json,"
      "selected_project_documents_json,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(session_id) DO UPDATE "
      "SET prompt=excluded.prompt,execution_mode=excluded.execution_mode,discover_skills=excluded.discover_skills,"
      "timeline_record=excluded.timeline_record,sync_update=excluded.sync_update,content_review=excluded.content_review,"
      "natural_writing=excluded.natural_writing,queued_after_request_id=excluded.queued_after_request_id,"
      "selected_skill_json=excluded.selected_skill_json,reference_selection_json=excluded.reference_selection_json,"
      "selected_project_documents_json=excluded.selected_project_documents_json,updated_at=excluded.updated_at",
      {input.session_id, *prompt, text_or_null(draft, "executionMode"), switches[0], switches[1], switches[2],
       switches[3], switches[4], text_or_null(draft, "queuedAfterRequestId"), std::move(skill_text),
       json_or_null_text("referenceSelection"), json_or_null_text("selectedProjectDocuments"), input.now}));

  const json::Value* images = draft.get("images");
  // The images array is required. An empty array is valid and removes the stored images, while a
  // missing one is an error and not a request to keep them.
  if (images == nullptr || !images->is_array()) return fail(composer_draft_image_invalid_error());
  std::vector<StoredImage> stored = TRY(read_stored_images(connection, input.session_id));
  std::vector<StoredImage> wanted;
  // Positions come from the array index, not from the request. All images are decoded before the
  // DELETE below, so a bad third image ends the save with the stored image rows untouched.
  for (size_t i = 0; i < images->as_array()->size(); ++i) {
    wanted.push_back(TRY(image_from_request((*images->as_array())[i], static_cast<int64_t>(i))));
  }
  // Compares count, order and content. Saving new prompt text with the same images writes no image
  // rows, but swapping two images changes what sits at positions 0 and 1, so the whole set is
  // replaced.
  if (wanted != stored) {
    // Old rows go first, so images dropped from the draft do not linger and a reused id or
    // position does not meet its former row.
    TRY(execute(connection, "DELETE FROM novel_agent_composer_draft_images WHERE session_id=?", {input.session_id}));
    for (StoredImage& image : wanted) {
      TRY(execute(connection,
                  "INSERT INTO novel_agent_composer_draft_images(session_id,image_id,position,mime_type,byte_length,"
                  "image_bytes) VALUES(?,?,?,?,?,?)",
                  {input.session_id, image.image_id, image.position, image.mime_type, image.byte_length,
                   SqlBlob(image.bytes.begin(), image.bytes.end())}));
    }
  }
  // MAX keeps the session time from moving backwards: with 200 stored and a now of 150 it stays
  // 200.
  TRY(execute(connection, "UPDATE novel_agent_sessions SET updated_at=MAX(updated_at,?) WHERE id=?",
              {input.now, input.session_id}));
  return json::Value(input.session_id);
}

// Removes the draft, and with it the session if there is nothing else in it. A session that has a
// draft but no turns is deleted whole and reported as retained = false; a session with turns, or
// with no draft, is kept. An unknown session is not an error and also gives retained = false, with
// no warnings.
Result<json::Value> delete_draft(SessionStoreContext& store, const TimedSessionInput& input) {
  // COUNT(t.id) skips the NULLs of the left join, so a session without turns counts 0, where
  // COUNT(*) would give 1. GROUP BY makes an unknown session return no row; a bare aggregate would
  // return one anyway.
  auto summary = TRY(query_row_object(
      store.connection,
      "SELECT s.*,COUNT(t.id) AS turn_count,EXISTS(SELECT 1 FROM novel_agent_composer_drafts d WHERE "
      "d.session_id=s.id) AS has_draft FROM novel_agent_sessions s LEFT JOIN novel_agent_session_turns t ON "
      "t.session_id=s.id WHERE s.id=? GROUP BY s.id",
      {input.session_id}));
  auto reply = [](bool retained, json::Value warnings) {
    json::Object object;
    object.insert("retained", json::Value(retained));
    object.insert("warnings", std::move(warnings));
    return json::Value(std::move(object));
  };
  if (!summary) return reply(false, json::Value::array());
  if (integer_member(*summary, "has_draft") == 1 && integer_member(*summary, "turn_count") == 0) {
    // This path returns before the BEGIN below, so delete_sessions does not run inside a
    // transaction opened here. Its warnings are passed on in the reply.
    json::Value deleted = TRY(delete_sessions(store.connection, store.log_folder, store.lease_folder, {input.session_id}));
    const json::Value* warnings = deleted.get("warnings");
    return reply(false, warnings ? *warnings : json::Value::array());
  }
  // SQLite does not nest BEGIN, so this fails if the caller already has a transaction open on the
  // connection. Deferred means the write lock is taken at the first DELETE or UPDATE.
  if (auto begun = store.connection.exec("BEGIN DEFERRED"); !begun) return fail(sqlite::to_data_error(begun.error()));
  // The lambda gives TRY a scope of its own: an error returns from the lambda and reaches the
  // rollback below, instead of leaving delete_draft with the transaction still open. A failed
  // COMMIT takes the same route.
  auto changed = [&]() -> Result<void> {
    TRY(execute(store.connection, "DELETE FROM novel_agent_composer_drafts WHERE session_id=?", {input.session_id}));
    TRY(execute(store.connection, "UPDATE novel_agent_sessions SET updated_at=? WHERE id=?", {input.now, input.session_id}));
    if (auto committed = store.connection.exec("COMMIT"); !committed) return fail(sqlite::to_data_error(committed.error()));
    return {};
  }();
  if (!changed) {
    // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail, hence the
    // test. The rollback's result is dropped so that the caller gets the error that caused it.
    if (store.connection.in_transaction()) (void)store.connection.exec("ROLLBACK");
    return fail(std::move(changed).error());
  }
  return reply(true, json::Value::array());
}

}  // namespace data::agent_session
