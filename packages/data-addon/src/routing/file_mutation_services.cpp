// The scanner services the document writes call, handed to the file mutations (which sit
// beside the scanner and cannot include it).
#include "routing/file_mutation_services.h"

#include "file_mutation/services.h"
#include "file_mutation/times_operations.h"
#include "project/document_facts.h"
#include "scanner/purge.h"
#include "scanner/scanner.h"
#include "scanner/sync.h"

namespace data::source {

void install_file_mutation_services() {
  auto& services = file_mutation::write_services();
  services.sync_section = [](sqlite::Connection& db, const std::string& root, const std::string& section,
                             const std::string& locale, const std::string& begin) -> Result<json::Value> {
    scanner::SyncInlineAction action;
    action.section = section;
    action.throw_on_write_failed = true;
    return scanner::execute_scanner_action(db, root, scanner::Action(std::move(action)), locale, begin);
  };
  services.ensure_section_fresh = [](sqlite::Connection& db, const std::string& root, const std::string& section,
                                     const std::string& locale, publication::Publication& pub) {
    return scanner::ensure_section_fresh(db, root, section, std::string_view(locale), pub);
  };
  services.mark_chapter_derivatives_stale = [](sqlite::Connection& db, const std::string& id,
                                               uint64_t now) -> Result<void> {
    return scanner::mark_chapter_derivatives_stale(db, id, false, static_cast<int64_t>(now));
  };
  services.mark_document_facts_stale = [](sqlite::Connection& db, const std::string& section, const std::string& id,
                                          uint64_t now) {
    return facts::mark_document_facts_stale(db, section, id, static_cast<int64_t>(now));
  };
  services.purge_document_facts = [](sqlite::Connection& db, const std::string& section, const std::string& id) {
    return scanner::purge_document_facts(db, section, id);
  };
  file_mutation::set_document_sync([](sqlite::Connection& db, const std::string& root, const std::string& section,
                                      const std::string& relative_path, const std::string& locale,
                                      publication::Publication& pub) {
    return scanner::sync_document_after_write(db, root, section, relative_path, std::string_view(locale), pub);
  });
}

}  // namespace data::source
