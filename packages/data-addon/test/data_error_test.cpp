/*
 * Pins the exact JSON text and codes of data errors, so a change in member order, wording or the
 * handling of absent fields shows up as a failed comparison. Many checks build an error through
 * one constructor, turn it into JSON text with dump() and compare the whole string; others look at
 * a single field or compare two errors. The later cases cover errors wrapped in other errors,
 * texts taken from the system, the JSON reader and SQLite, and the early return through TRY.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/data_error.h"
#include "json/reader.h"
#include "base/shared_names.h"

namespace data {
namespace {

// Comparing serialized text checks member order as well as values: errorCode, then message, then
// details.
std::string dump(const DataError& e) { return e.to_value().dump(); }

TEST(DataErrorJson, AbsentFieldsAreLeftOut) {
  EXPECT_EQ(dump(DataError::make("invalid_input")), R"({"errorCode":"invalid_input"})");
  EXPECT_EQ(dump(DataError::with_message("c", "m")), R"({"errorCode":"c","message":"m"})");
  // An empty message still counts as a message. Only an absent one is left out, so this prints
  // "message":"" where make() prints no such member.
  EXPECT_EQ(dump(DataError::with_owned_message("c", "")), R"({"errorCode":"c","message":""})");
  DataError with = DataError::make("c").with_details(json::Value(json::Object{}));
  EXPECT_EQ(dump(with), R"({"errorCode":"c","details":{}})");
  DataError all("c", std::string("m"), json::Value(5));
  EXPECT_EQ(std::move(all).into_value().dump(), R"({"errorCode":"c","message":"m","details":5})");
  // Replacing details drops the old ones.
  DataError d = DataError("c", std::nullopt, json::Value(1));
  EXPECT_EQ(dump(d.with_details(json::Value(2))), R"({"errorCode":"c","details":2})");
}

TEST(DataErrorJson, SoftFailureResultPutsOkFirst) {
  EXPECT_EQ(json::Value(error_result_json("busy")).dump(), R"({"ok":false,"errorCode":"busy"})");
  EXPECT_EQ(error_result_json_value("busy").dump(), R"({"ok":false,"errorCode":"busy"})");
}

TEST(DataErrorConstructors, Rewrap) {
  DataError inner("local_data_io_failed", std::string("disk full"), json::Value(1));
  // The inner code and message are joined into one string, and the inner details (1) do not
  // survive the wrapping.
  EXPECT_EQ(dump(DataError::rewrap_ref("reference_read_failed", inner)),
            R"({"errorCode":"reference_read_failed","message":"local_data_io_failed:disk full"})");
  // An empty inner message keeps the colon, giving "inner:", while an absent one gives the bare
  // code "inner".
  EXPECT_EQ(DataError::rewrap("x", DataError::with_message("inner", "")).message, "inner:");
  EXPECT_EQ(DataError::rewrap("x", DataError::make("inner")).message, "inner");
}

TEST(DataErrorConstructors, ForeignErrorTexts) {
  EXPECT_EQ(DataError::from_io_error("local_data_io_failed", ENOENT).message,
            "No such file or directory (os error 2)");
  // An error_code gives the same "(os error N)" form as a plain errno number; permission_denied is
  // EACCES, 13 on Linux.
  EXPECT_EQ(DataError::from_io_error("local_data_io_failed", std::make_error_code(std::errc::permission_denied)).message,
            "Permission denied (os error 13)");
  // In {"a":} the closing brace is the sixth character and stands where a value should start,
  // hence column 6, counted from 1.
  auto bad = json::parse("{\"a\":}");
  ASSERT_FALSE(bad);
  DataError e = DataError::from_json_error("local_data_invalid_json", bad.error());
  EXPECT_EQ(dump(e), R"({"errorCode":"local_data_invalid_json","message":"expected value at line 1 column 6"})");
  // An error built from text alone passes through with no line or column added.
  EXPECT_EQ(DataError::from_json_error("c", json::Error{"no position"}).message, "no position");
  EXPECT_EQ(dump(DataError::from_locale_error("bad tag")),
            R"({"errorCode":"local_data_locale_invalid","message":"bad tag"})");
}

TEST(DataErrorConstructors, SqliteCarriesTheExtendedCode) {
  // SQLITE_CONSTRAINT_UNIQUE = 2067 (primary 19 in the low 8 bits).
  EXPECT_EQ(dump(DataError::from_sqlite_error(2067, "UNIQUE constraint failed: t.a")),
            R"({"errorCode":"local_data_sqlite_failed","message":"UNIQUE constraint failed: t.a","details":{"sqliteCode":2067}})");
  // With no numeric code to report, details is left out rather than filled with a zero.
  EXPECT_EQ(dump(DataError::from_sqlite_access_error("Query returned no rows")),
            R"({"errorCode":"local_data_sqlite_failed","message":"Query returned no rows"})");
}

TEST(DataErrorConstructors, FixedCodes) {
  EXPECT_EQ(dump(invalid_request_data_error()), R"({"errorCode":"local_data_invalid_request"})");
  EXPECT_EQ(project_scope_required_error().error_code, "local_data_project_scope_required");
  EXPECT_EQ(vector_result_invalid_error().error_code, "local_data_vector_result_invalid");
  EXPECT_EQ(invalid_input_error().error_code, "invalid_input");
  EXPECT_EQ(invalid_project_relative_path_error(), invalid_project_relative_path_error_b());
  EXPECT_EQ(document_not_found_error().error_code, "fablewick_agent.document_not_found");
  EXPECT_EQ(dump(project_file_damaged_plain()), R"({"errorCode":"project_file_damaged"})");
}

TEST(DataErrorConstructors, ProjectFileDamaged) {
  // The cause has a code but no message, so the message is the bare code, which appears again as
  // causeErrorCode after the path.
  EXPECT_EQ(dump(project_file_damaged_with_cause("plotlines/.plotline.json", DataError::make("local_data_io_failed"))),
            R"({"errorCode":"project_file_damaged","message":"local_data_io_failed","details":{"path":"plotlines/.plotline.json","causeErrorCode":"local_data_io_failed"}})");
  EXPECT_EQ(dump(document_source_missing_damage_error("a.md")),
            R"({"errorCode":"project_file_damaged","message":"document_source_missing","details":{"path":"a.md","causeErrorCode":"document_source_missing"}})");
  // Here the cause is folded into the message as x:y. Its details (1) give way to the path, and no
  // causeErrorCode is added.
  EXPECT_EQ(dump(project_file_damaged_from_error("a.md", DataError("x", std::string("y"), json::Value(1)))),
            R"({"errorCode":"project_file_damaged","message":"x:y","details":{"path":"a.md"}})");
  EXPECT_EQ(dump(project_file_damaged_from_display("a.md", "invalid utf-8 sequence of 1 bytes from index 3")),
            R"({"errorCode":"project_file_damaged","message":"invalid utf-8 sequence of 1 bytes from index 3","details":{"path":"a.md"}})");
  EXPECT_EQ(dump(project_file_damaged_with_message("a.md", "m")),
            R"({"errorCode":"project_file_damaged","message":"m","details":{"path":"a.md"}})");
}

TEST(DataErrorResult, TryPropagates) {
  auto inner = [](bool ok) -> Result<int> {
    if (!ok) return fail("nope", "why");
    return 3;
  };
  auto outer = [&](bool ok) -> Result<int> {
    // On success TRY yields 3, so outer returns 4. On failure it returns from outer with the inner
    // error unchanged, and v + 1 is not reached.
    int v = TRY(inner(ok));
    return v + 1;
  };
  EXPECT_EQ(outer(true).value(), 4);
  EXPECT_EQ(outer(false).error(), DataError("nope", "why"));
}

}  // namespace
}  // namespace data
