// The library transaction: staging, the journal of hashes before and after, the move aside,
// the publishing rename, and the recovery that settles an interrupted change at each call.
#include "transaction/transaction.h"

#include "failpoints/failpoint.h"
#include "json/reader.h"
#include "tool_record/tool_record.h"

namespace library {

using fw::json::Value;

namespace {

constexpr std::string_view kTransaction = ".transaction";
constexpr std::string_view kBindings = ".bindings.json";
constexpr std::string_view kJournal = "journal.json";
constexpr std::string_view kJournalTemp = "journal.json.tmp";

std::unexpected<ErrorCode> drop_transaction(std::string_view tx, ErrorCode code) {
  if (!remove_path_tree(tx)) return fail(ErrorCode::tool_library_failed);
  return fail(code);
}

// Removes a change that never got past staging: the live package and the bindings were not
// touched, so nothing but the staged files (the unpublished new package) goes.
Status drop_staging(std::string_view root, std::string_view tx) {
  if (!remove_path_tree(tx)) return fail(ErrorCode::tool_library_failed);
  sync_path(root);
  return {};
}

Value hash_of(const Value* record) {
  if (!record) return Value(nullptr);
  const Value* h = record->get("contentHash");
  return h ? *h : Value(nullptr);
}

Value member_or_null(const Value& obj, std::string_view key) {
  const Value* v = obj.get(key);
  return v ? *v : Value(nullptr);
}

}  // namespace

Result<uint64_t> library_transaction(std::string_view root, std::string_view slug, const Value* previous,
                                     const Files* files, const Value* bindings) {
  TRY(check_slug(slug));
  const std::string live = join_path(root, slug);
  const std::string tx = join_path(root, kTransaction);
  TRY(ensure_library_dir(tx));

  uint64_t updated = 0;
  std::optional<Value> next;
  if (files) {
    const std::string staged = join_path(tx, "next");
    TRY(write_package_files(staged, *files));
    updated = TRY(latest_modification_ms(staged, *files));
    next = TRY(build_tool_record(*files, current_time_ms()));
  } else {
    updated = current_time_ms();
  }
  LIBRARY_FAILPOINT("transaction.staged");

  fw::json::Object journal;
  journal.insert("delete", files == nullptr);
  journal.insert("nextHash", hash_of(next ? &*next : nullptr));
  journal.insert("previousHash", hash_of(previous));
  if (bindings) {
    journal.insert("previousSettings", TRY(read_bindings(root)));
    journal.insert("settings", *bindings);
  }
  journal.insert("slug", std::string(slug));
  // Written whole under a temporary name and then renamed, so that no reader ever meets a
  // journal half written: until the rename the change is still in staging.
  const std::string journal_temp = join_path(tx, kJournalTemp);
  TRY(write_new_file(journal_temp, compact_sorted(Value(std::move(journal)))));
  LIBRARY_FAILPOINT("transaction.journal_temp_written");
  TRY(rename_path(journal_temp, join_path(tx, kJournal)));
  sync_path(tx);
  LIBRARY_FAILPOINT("transaction.journaled");

  if (previous) {
    // Nothing has moved yet: an unreadable package ends the change here instead of leaving a
    // journal that every later call would fail to recover.
    auto current = read_tool_record(live);
    if (!current) return drop_transaction(tx, current.error());
    if (!same_json(hash_of(&*current), hash_of(previous))) return drop_transaction(tx, ErrorCode::tool_conflict);
    const std::string aside = join_path(tx, "previous");
    TRY(ensure_library_dir(aside));
    TRY(rename_path(live, join_path(aside, slug)));
    sync_path(aside);
    LIBRARY_FAILPOINT("transaction.moved_aside");
  } else if (TRY(exists_following(live))) {
    return drop_transaction(tx, ErrorCode::tool_conflict);
  }

  if (files) {
    TRY(rename_path(join_path(tx, "next"), live));
    LIBRARY_FAILPOINT("transaction.published");
  }
  sync_path(root);
  TRY(recover_library(root));
  return updated;
}

Status recover_library(std::string_view root) {
  const std::string tx = join_path(root, kTransaction);
  auto present = exists_following(tx);
  if (!present || !*present) return {};
  TRY(ensure_safe_root_path(tx));
  const std::string journal_path = join_path(tx, kJournal);
  auto journal_present = exists_following(journal_path);
  if (!journal_present || !*journal_present) return drop_staging(root, tx);
  const std::string bytes = TRY(read_library_file(journal_path, kJournalLimit));
  auto journal = fw::json::parse(bytes);
  if (!journal) {
    // The journal is complete before anything is moved aside, so a torn one (empty or cut
    // short, as an older writer could leave it when killed mid-write) beside no "previous"
    // folder means the live package was never touched: the change is still in staging.
    // With something moved aside the old package may be in there: that is left to a person.
    if (!TRY(exists_following(join_path(tx, "previous")))) return drop_staging(root, tx);
    return fail(ErrorCode::tool_library_damaged);
  }
  const Value* slug_value = journal->get("slug");
  if (!slug_value || !slug_value->is_string()) return fail(ErrorCode::tool_package_invalid);
  const std::string slug = *slug_value->as_string();
  TRY(check_slug(slug));

  const std::string live = join_path(root, slug);
  const std::string prev = join_path(join_path(tx, "previous"), slug);
  const std::string next = join_path(tx, "next");
  const Value* delete_value = journal->get("delete");
  const bool is_delete = delete_value && delete_value->as_bool() == std::optional<bool>(true);
  const Value next_hash = member_or_null(*journal, "nextHash");
  const Value previous_hash = member_or_null(*journal, "previousHash");

  const bool live_exists = TRY(exists_following(live));
  const bool prev_exists = TRY(exists_following(prev));
  bool took_effect = false;
  if (is_delete) {
    if (live_exists && prev_exists) return fail(ErrorCode::tool_library_recovery_failed);
    took_effect = !live_exists;
  } else if (!live_exists && prev_exists) {
    const Value old = TRY(read_tool_record(prev));
    if (!same_json(hash_of(&old), previous_hash)) return fail(ErrorCode::tool_library_recovery_failed);
    TRY(rename_path(prev, live));
    sync_path(root);
    LIBRARY_FAILPOINT("recovery.restored");
  } else if (!live_exists) {
    if (!TRY(exists_following(next))) return fail(ErrorCode::tool_library_recovery_failed);
  } else {
    const Value current = TRY(read_tool_record(live));
    const Value hash = hash_of(&current);
    if (same_json(hash, next_hash)) {
      took_effect = true;
    } else if (!same_json(hash, previous_hash)) {
      return fail(ErrorCode::tool_library_recovery_failed);
    }
  }

  if (const Value* settings = journal->get("settings"); settings && took_effect) {
    const Value current = TRY(read_bindings(root));
    if (same_json(current, member_or_null(*journal, "previousSettings")) || same_json(current, *settings)) {
      TRY(write_bindings(root, *settings));
      LIBRARY_FAILPOINT("recovery.bindings_written");
    } else {
      return fail(ErrorCode::tool_library_recovery_failed);
    }
  }

  if (!remove_path_tree(tx)) return fail(ErrorCode::tool_library_failed);
  sync_path(root);
  return {};
}

Result<Value> read_bindings(std::string_view root) {
  const std::string path = join_path(root, kBindings);
  if (!TRY(exists_following(path))) return Value::object();
  const std::string bytes = TRY(read_library_file(path, kJournalLimit));
  auto parsed = fw::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return fail(ErrorCode::tool_library_damaged);
  for (const auto& m : *parsed->as_object()) {
    if (!m.value.is_string()) return fail(ErrorCode::tool_library_damaged);
  }
  return std::move(*parsed);
}

Status write_bindings(std::string_view root, const Value& value) {
  const std::string path = join_path(root, kBindings);
  TRY(ensure_safe_root_path(path));
  const std::string temp = ".bindings-" + TRY(new_uuid()) + ".tmp";
  auto dir = fw::fs::open_dir(root, host_walk(), false);
  if (!dir) return fail(ErrorCode::tool_library_failed);
  if (!fw::fs::replace_at(dir->get(), std::string(kBindings), temp, compact_sorted(value))) {
    return fail(ErrorCode::tool_library_failed);
  }
  return {};
}

}  // namespace library
