// The schema scripts of the SQLite stores. Every statement is idempotent (IF NOT EXISTS),
// so a script that stopped half-way is completed by running it again, and the schema
// correction reruns it to recreate whatever it moved aside. Comments and layout here never
// matter: stored schemas are compared after normalization.
#include "store/schema_sql.h"

namespace data::schema {

// The ten agent-session tables. Every reference cascades on delete, so deleting a session
// removes all of its rows.
const char* const kAgentSessionScript = R"sql(
-- One agent conversation, belonging to an editor tab. context_document_json holds the tab
-- and document context envelope; log_bytes counts the committed bytes of the transcript log.
CREATE TABLE IF NOT EXISTS novel_agent_sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  reference_mode TEXT NOT NULL CHECK (reference_mode IN ('automatic', 'selected')),
  reference_work_ids_json TEXT NOT NULL,
  context_document_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  log_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_novel_agent_sessions_updated
  ON novel_agent_sessions (updated_at DESC);

-- The unsent content of a session's input box; its images live in a child table so that
-- autosaving the text never rewrites image bytes.
CREATE TABLE IF NOT EXISTS novel_agent_composer_drafts (
  session_id TEXT PRIMARY KEY REFERENCES novel_agent_sessions (id) ON DELETE CASCADE,
  prompt TEXT NOT NULL,
  execution_mode TEXT CHECK (execution_mode IS NULL OR execution_mode IN ('read_only', 'read_write')),
  discover_skills INTEGER CHECK (discover_skills IS NULL OR discover_skills IN (0, 1)),
  timeline_record INTEGER CHECK (timeline_record IS NULL OR timeline_record IN (0, 1)),
  sync_update INTEGER CHECK (sync_update IS NULL OR sync_update IN (0, 1)),
  content_review INTEGER CHECK (content_review IS NULL OR content_review IN (0, 1)),
  natural_writing INTEGER CHECK (natural_writing IS NULL OR natural_writing IN (0, 1)),
  queued_after_request_id TEXT,
  selected_skill_json TEXT,
  reference_selection_json TEXT NOT NULL,
  selected_project_documents_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS novel_agent_composer_draft_images (
  session_id TEXT NOT NULL REFERENCES novel_agent_composer_drafts (session_id) ON DELETE CASCADE,
  image_id TEXT NOT NULL,
  position INTEGER NOT NULL CHECK (position >= 0),
  mime_type TEXT NOT NULL CHECK (mime_type IN ('image/jpeg', 'image/png', 'image/webp')),
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  image_bytes BLOB NOT NULL,
  PRIMARY KEY (session_id, image_id),
  UNIQUE (session_id, position)
);

-- One turn of a session: scheduling and billing only; its content is in the transcript log.
CREATE TABLE IF NOT EXISTS novel_agent_session_turns (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES novel_agent_sessions (id) ON DELETE CASCADE,
  request_id TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL CHECK (status IN ('running', 'paused', 'completed', 'failed', 'canceled', 'interrupted')),
  error_code TEXT,
  pause_reason TEXT CHECK (pause_reason IS NULL OR pause_reason IN ('needs_input', 'external_wait', 'interrupted')),
  pause_message TEXT,
  budget_reason TEXT CHECK (budget_reason IS NULL OR budget_reason IN ('model_calls', 'tool_calls', 'elapsed_time')),
  billing_json TEXT,
  model_calls INTEGER NOT NULL DEFAULT 0,
  tool_calls INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_novel_agent_session_turns_session
  ON novel_agent_session_turns (session_id, started_at, id);

-- Index of the transcript log records: position -1 is the turn's body, 0 and up its entries.
CREATE TABLE IF NOT EXISTS novel_agent_session_log_records (
  turn_id TEXT NOT NULL REFERENCES novel_agent_session_turns (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= -1),
  byte_offset INTEGER NOT NULL CHECK (byte_offset >= 0),
  byte_length INTEGER NOT NULL CHECK (byte_length > 0),
  content_hash TEXT NOT NULL,
  PRIMARY KEY (turn_id, position)
);

-- Saved state of a paused run, deleted when the run completes.
CREATE TABLE IF NOT EXISTS novel_agent_run_checkpoints (
  request_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES novel_agent_sessions (id) ON DELETE CASCADE,
  start_input_json TEXT NOT NULL,
  sdk_state_json TEXT NOT NULL,
  runtime_state_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_novel_agent_run_checkpoints_session
  ON novel_agent_run_checkpoints (session_id);

-- The canonical conversation items the model needs to continue, in order.
CREATE TABLE IF NOT EXISTS novel_agent_session_items (
  session_id TEXT NOT NULL REFERENCES novel_agent_sessions (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  item_json TEXT NOT NULL,
  PRIMARY KEY (session_id, position)
);

CREATE TABLE IF NOT EXISTS novel_agent_session_history_operations (
  session_id TEXT NOT NULL REFERENCES novel_agent_sessions (id) ON DELETE CASCADE,
  operation_id TEXT NOT NULL,
  request_id TEXT,
  transaction_json TEXT NOT NULL,
  PRIMARY KEY (session_id, operation_id)
);

CREATE TABLE IF NOT EXISTS novel_agent_session_pending_runs (
  session_id TEXT NOT NULL REFERENCES novel_agent_sessions (id) ON DELETE CASCADE,
  request_id TEXT NOT NULL,
  start_position INTEGER NOT NULL,
  rewrite_snapshot_json TEXT,
  started_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, request_id)
);

-- One Markdown memory per session.
CREATE TABLE IF NOT EXISTS novel_agent_session_memories (
  session_id TEXT PRIMARY KEY REFERENCES novel_agent_sessions (id) ON DELETE CASCADE,
  memory_markdown TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// The project database. The marker line below is replaced by the agent-session script, so
// a project database holds the session tables too, in that place of the creation order.
const char* const kProjectScriptTemplate = R"sql(
-- Section caches: one row per document file of a section, rebuilt by the scanner.
-- filename is the project-relative path, volume folder included; sort_order and file_mtime
-- keep a fractional value as a real. body_excerpt is the card preview, so that list pages
-- need not read every body; anchor_beat_id is the plotline beat a chapter is anchored to.
CREATE TABLE IF NOT EXISTS chapter_cache (
  id TEXT PRIMARY KEY,
  filename TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  word_count INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL,
  volume_name TEXT,
  file_mtime INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  body_excerpt TEXT,
  anchor_beat_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_chapter_cache_sort ON chapter_cache (sort_order);

CREATE TABLE IF NOT EXISTS worldview_cache (
  id TEXT PRIMARY KEY,
  filename TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  word_count INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL,
  volume_name TEXT,
  file_mtime INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  color TEXT
);
CREATE INDEX IF NOT EXISTS idx_worldview_cache_sort ON worldview_cache (sort_order);

CREATE TABLE IF NOT EXISTS character_cache (
  id TEXT PRIMARY KEY,
  filename TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  word_count INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL,
  volume_name TEXT,
  file_mtime INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  avatar TEXT
);
CREATE INDEX IF NOT EXISTS idx_character_cache_sort ON character_cache (sort_order);

CREATE TABLE IF NOT EXISTS scene_cache (
  id TEXT PRIMARY KEY,
  filename TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  word_count INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL,
  volume_name TEXT,
  file_mtime INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  avatar TEXT,
  color TEXT,
  relationships TEXT,
  parent_location TEXT,
  size INTEGER
);
CREATE INDEX IF NOT EXISTS idx_scene_cache_sort ON scene_cache (sort_order);

-- @-mentions from any source document to any target document.
CREATE TABLE IF NOT EXISTS mentions (
  source_section TEXT NOT NULL,
  source_doc_id TEXT NOT NULL,
  target_section TEXT NOT NULL,
  target_doc_id TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (source_section, source_doc_id, target_section, target_doc_id)
);
CREATE INDEX IF NOT EXISTS idx_mentions_target ON mentions (target_section, target_doc_id);
CREATE INDEX IF NOT EXISTS idx_mentions_source ON mentions (source_section, source_doc_id);

-- Facts approved by the author (the story bible). Retiring is a status change; the
-- superseded_by chain is kept intact by ON DELETE RESTRICT. property_key is set only when
-- written explicitly, never guessed from the text.
CREATE TABLE IF NOT EXISTS story_facts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('character', 'world', 'timeline', 'foreshadowing', 'style')),
  text TEXT NOT NULL,
  property_key TEXT,
  status TEXT NOT NULL CHECK (status IN ('confirmed', 'deprecated', 'stale')),
  source_authority TEXT NOT NULL CHECK (source_authority IN ('author_explicit', 'ai_extracted_from_author_text', 'ai_generated', 'imported')),
  confidence REAL NOT NULL CHECK (confidence >= 0 AND confidence <= 1),
  certainty TEXT CHECK (certainty IN ('known', 'inferred', 'rumored', 'unknown')),
  applies_to_entity_ids_json TEXT,
  valid_from_chapter_id TEXT,
  valid_until_chapter_id TEXT,
  visibility TEXT CHECK (visibility IN ('public', 'secret', 'pov_limited')),
  pov_entity_ids_json TEXT,
  source_section TEXT NOT NULL CHECK (source_section IN ('chapters', 'characters', 'worldview', 'scene', 'plotline', 'reference')),
  source_doc_id TEXT NOT NULL,
  source_title TEXT NOT NULL,
  source_snippet TEXT,
  source_hash TEXT NOT NULL,
  source_start_offset INTEGER CHECK (source_start_offset IS NULL OR source_start_offset >= 0),
  source_end_offset INTEGER CHECK (source_end_offset IS NULL OR source_end_offset >= 0),
  source_quote_hash TEXT,
  timing_json TEXT CHECK (timing_json IS NULL OR (kind = 'timeline' AND property_key IS 'event' AND json_valid(timing_json))),
  knowledge_json TEXT CHECK (knowledge_json IS NULL OR (kind = 'timeline' AND property_key IS 'knowledge' AND json_valid(knowledge_json))),
  superseded_by TEXT REFERENCES story_facts (id) ON DELETE RESTRICT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_story_facts_status_kind ON story_facts (status, kind);
CREATE INDEX IF NOT EXISTS idx_story_facts_source ON story_facts (source_section, source_doc_id);
CREATE INDEX IF NOT EXISTS idx_story_facts_hash ON story_facts (source_hash);
CREATE INDEX IF NOT EXISTS idx_story_facts_property ON story_facts (status, kind, property_key);

-- AI digest of a chapter; "stale" once the chapter's content hash changed.
CREATE TABLE IF NOT EXISTS chapter_digests (
  chapter_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  character_state_changes_json TEXT NOT NULL DEFAULT '[]',
  timeline_events_json TEXT NOT NULL DEFAULT '[]',
  world_fact_changes_json TEXT NOT NULL DEFAULT '[]',
  foreshadowing_opened_json TEXT NOT NULL DEFAULT '[]',
  foreshadowing_advanced_json TEXT NOT NULL DEFAULT '[]',
  foreshadowing_resolved_json TEXT NOT NULL DEFAULT '[]',
  style_notes_json TEXT NOT NULL DEFAULT '[]',
  source_hash TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('fresh', 'stale')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chapter_digests_status ON chapter_digests (status, updated_at);
CREATE INDEX IF NOT EXISTS idx_chapter_digests_hash ON chapter_digests (source_hash);

-- Facts observed in chapter digests: evidence to judge, not confirmed facts.
CREATE TABLE IF NOT EXISTS observed_facts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('character', 'world', 'timeline', 'foreshadowing', 'style')),
  text TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('fresh', 'stale', 'deprecated', 'missing')),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('chapter_digest')),
  source_section TEXT NOT NULL CHECK (source_section IN ('chapters', 'characters', 'worldview', 'scene', 'plotline', 'reference')),
  source_doc_id TEXT NOT NULL,
  source_title TEXT NOT NULL,
  source_snippet TEXT,
  source_hash TEXT NOT NULL,
  source_start_offset INTEGER CHECK (source_start_offset IS NULL OR source_start_offset >= 0),
  source_end_offset INTEGER CHECK (source_end_offset IS NULL OR source_end_offset >= 0),
  source_quote_hash TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_observed_facts_status_kind ON observed_facts (status, kind);
CREATE INDEX IF NOT EXISTS idx_observed_facts_source ON observed_facts (source_kind, source_section, source_doc_id);
CREATE INDEX IF NOT EXISTS idx_observed_facts_hash ON observed_facts (source_hash);

-- Rebuildable full-text index; only title and body take part in MATCH.
CREATE VIRTUAL TABLE IF NOT EXISTS search_index_fts USING fts5(
  section UNINDEXED,
  doc_id UNINDEXED,
  relative_path UNINDEXED,
  source_hash UNINDEXED,
  title,
  body,
  metadata UNINDEXED,
  tokenize = 'unicode61'
);
-- FTS5 finds rows only by rowid or MATCH: these let writers locate rows by path (c2) or
-- by document (c0, c1) in the content table without a full scan.
CREATE INDEX IF NOT EXISTS idx_search_index_fts_path ON search_index_fts_content (c2);
CREATE INDEX IF NOT EXISTS idx_search_index_fts_document ON search_index_fts_content (c0, c1);

-- Lexical evidence retrieval index, one row per (section, document).
CREATE TABLE IF NOT EXISTS evidence_index (
  section TEXT NOT NULL CHECK (section IN ('chapters', 'characters', 'worldview', 'scene', 'plotline', 'outline', 'writing-guidelines', 'story-core')),
  doc_id TEXT NOT NULL,
  title TEXT NOT NULL,
  aliases_json TEXT NOT NULL DEFAULT '[]',
  keywords_json TEXT NOT NULL DEFAULT '[]',
  source_text TEXT,
  source_hash TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (section, doc_id)
);
CREATE INDEX IF NOT EXISTS idx_evidence_index_title ON evidence_index (title);
CREATE INDEX IF NOT EXISTS idx_evidence_index_hash ON evidence_index (source_hash);

-- Review workflows over chapters, their runs, issues, feedback and ignore rules.
CREATE TABLE IF NOT EXISTS review_run_groups (
  id TEXT PRIMARY KEY,
  review_mode TEXT NOT NULL CHECK (review_mode IN ('scene', 'chapter', 'arc', 'manuscript', 'beta_read')),
  review_focus TEXT NOT NULL DEFAULT 'general' CHECK (review_focus IN ('general', 'structure')),
  target_section TEXT NOT NULL CHECK (target_section IN ('chapters', 'characters', 'worldview', 'scene', 'plotline', 'reference')),
  target_doc_ids_json TEXT NOT NULL DEFAULT '[]',
  label TEXT,
  summary TEXT,
  instruction TEXT,
  execution_selection_json TEXT,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'completed', 'failed', 'canceled')),
  error_code TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_review_run_groups_status ON review_run_groups (status, updated_at);
CREATE INDEX IF NOT EXISTS idx_review_run_groups_target ON review_run_groups (target_section, created_at);

CREATE TABLE IF NOT EXISTS review_runs (
  id TEXT PRIMARY KEY,
  group_id TEXT REFERENCES review_run_groups (id) ON DELETE SET NULL,
  target_section TEXT NOT NULL CHECK (target_section IN ('chapters', 'characters', 'worldview', 'scene', 'plotline', 'reference')),
  target_doc_id TEXT NOT NULL,
  review_mode TEXT NOT NULL CHECK (review_mode IN ('scene', 'chapter', 'arc', 'manuscript', 'beta_read')),
  source_hash TEXT NOT NULL,
  context_hash TEXT NOT NULL,
  summary TEXT,
  beat_outline_json TEXT,
  outline_coverage_json TEXT,
  status TEXT NOT NULL CHECK (status IN ('open', 'superseded', 'archived', 'stale')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_review_runs_group ON review_runs (group_id, created_at);
CREATE INDEX IF NOT EXISTS idx_review_runs_target ON review_runs (target_section, target_doc_id, created_at);
CREATE INDEX IF NOT EXISTS idx_review_runs_status ON review_runs (status, updated_at);

-- rule_id '' marks a general issue raised by no rule.
CREATE TABLE IF NOT EXISTS review_issues (
  id TEXT PRIMARY KEY,
  review_run_id TEXT NOT NULL REFERENCES review_runs (id) ON DELETE CASCADE,
  severity TEXT NOT NULL CHECK (severity IN ('blocking', 'warning', 'suggestion')),
  category TEXT NOT NULL CHECK (category IN ('character', 'timeline', 'worldbuilding', 'foreshadowing', 'plot', 'structure', 'pacing', 'style', 'voice', 'dialogue', 'reader_experience', 'ai_shape')),
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  violated_fact_ids_json TEXT NOT NULL DEFAULT '[]',
  evidence_json TEXT NOT NULL DEFAULT '[]',
  anchors_json TEXT NOT NULL DEFAULT '[]',
  craft_technique TEXT,
  craft_principle TEXT,
  recommendation TEXT,
  fix_hint TEXT NOT NULL,
  can_auto_revise INTEGER NOT NULL CHECK (can_auto_revise IN (0, 1)),
  rule_id TEXT NOT NULL DEFAULT '',
  source_hash TEXT NOT NULL,
  issue_fingerprint TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'accepted', 'applied', 'needs_review', 'resolved', 'ignored', 'false_positive', 'stale')),
  decision_reason TEXT,
  decided_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_review_issues_run ON review_issues (review_run_id);
CREATE INDEX IF NOT EXISTS idx_review_issues_state ON review_issues (state, severity, updated_at);
CREATE INDEX IF NOT EXISTS idx_review_issues_hash ON review_issues (source_hash);
CREATE INDEX IF NOT EXISTS idx_review_issues_fingerprint ON review_issues (issue_fingerprint, state, updated_at);

CREATE TABLE IF NOT EXISTS review_issue_feedback (
  id TEXT PRIMARY KEY,
  issue_id TEXT NOT NULL REFERENCES review_issues (id) ON DELETE CASCADE,
  action TEXT NOT NULL CHECK (action IN ('accept', 'apply', 'resolve', 'ignore', 'mark_false_positive', 'reopen')),
  note TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_review_issue_feedback_issue ON review_issue_feedback (issue_id, created_at);
CREATE INDEX IF NOT EXISTS idx_review_issue_feedback_action ON review_issue_feedback (action, created_at);

-- A blocking issue can never be ruled ignorable; at most one active rule per key and severity.
CREATE TABLE IF NOT EXISTS review_issue_ignore_rules (
  id TEXT PRIMARY KEY,
  rule_key TEXT NOT NULL,
  severity TEXT NOT NULL CHECK (severity IN ('warning', 'suggestion')),
  category TEXT NOT NULL CHECK (category IN ('character', 'timeline', 'worldbuilding', 'foreshadowing', 'plot', 'structure', 'pacing', 'style', 'voice', 'dialogue', 'reader_experience', 'ai_shape')),
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_from_issue_id TEXT REFERENCES review_issues (id) ON DELETE SET NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_review_issue_ignore_rules_status ON review_issue_ignore_rules (status, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_review_issue_ignore_rules_active_key
  ON review_issue_ignore_rules (rule_key, severity) WHERE status = 'active';

-- Contradictions between confirmed facts; the id hashes the sorted fact ids, so finding the
-- same set again neither piles up rows nor overwrites the author's decision.
CREATE TABLE IF NOT EXISTS fact_conflicts (
  id TEXT PRIMARY KEY,
  fact_ids_json TEXT NOT NULL,
  severity TEXT NOT NULL CHECK (severity IN ('blocking', 'warning')),
  reason TEXT NOT NULL,
  suggested_resolution TEXT,
  state TEXT NOT NULL CHECK (state IN ('open', 'resolved', 'dismissed', 'stale')),
  resolved_fact_id TEXT REFERENCES story_facts (id) ON DELETE SET NULL,
  decision_reason TEXT,
  decided_at INTEGER,
  fact_set_hash TEXT NOT NULL,
  detected_by_task_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_fact_conflicts_state ON fact_conflicts (state, updated_at);
CREATE INDEX IF NOT EXISTS idx_fact_conflicts_hash ON fact_conflicts (fact_set_hash);

-- History of a retired conflict checker, kept so that existing rows survive.
CREATE TABLE IF NOT EXISTS fact_conflict_check_runs (
  id TEXT PRIMARY KEY,
  input_json TEXT NOT NULL,
  execution_selection_json TEXT,
  scope_json TEXT NOT NULL,
  targets_json TEXT NOT NULL,
  completed_target_keys_json TEXT NOT NULL DEFAULT '[]',
  target_results_json TEXT NOT NULL DEFAULT '[]',
  conflict_ids_json TEXT NOT NULL DEFAULT '[]',
  ai_trace_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'completed', 'failed', 'canceled')),
  error_code TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_fact_conflict_check_runs_status ON fact_conflict_check_runs (status, updated_at);

-- Rebuildable caches of reference-work analysis: coordinates only, never source text. A NULL
-- matched_count stands for the number of stored windows.
CREATE TABLE IF NOT EXISTS reference_candidate_chapter_spans (
  source_work_id TEXT NOT NULL,
  chapter_file_name TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  spans_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  vector_digest TEXT,
  PRIMARY KEY (source_work_id, chapter_file_name)
);

CREATE TABLE IF NOT EXISTS reference_candidate_selections (
  source_work_id TEXT PRIMARY KEY,
  source_hash TEXT NOT NULL,
  lexical_locale TEXT NOT NULL,
  selected_chapter_ids_json TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS reference_identity_source_windows (
  source_work_id TEXT NOT NULL,
  identity_id TEXT NOT NULL,
  chapter_file_name TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  windows_json TEXT NOT NULL,
  matched_count INTEGER,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (source_work_id, identity_id, chapter_file_name)
);
CREATE INDEX IF NOT EXISTS idx_reference_identity_source_windows_identity
  ON reference_identity_source_windows (source_work_id, identity_id);

-- Chunked chapter text for retrieval; the embeddings live in the vector store.
CREATE TABLE IF NOT EXISTS chapter_chunks (
  id INTEGER PRIMARY KEY,
  chapter_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  char_start INTEGER NOT NULL,
  char_end INTEGER NOT NULL,
  plain_text TEXT NOT NULL,
  token_count INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chapter_chunks_key ON chapter_chunks (chapter_id, chunk_index);
CREATE INDEX IF NOT EXISTS idx_chapter_chunks_chapter ON chapter_chunks (chapter_id);

-- The content hash of the chapter text that a chapter's chunks were cut from, one row for
-- all of them: a new number and heading leave the body and so the cut unchanged, and moving
-- the chunks to the new version then rewrites this small row rather than every chunk's page.
CREATE TABLE IF NOT EXISTS chapter_chunk_sources (
  chapter_id TEXT PRIMARY KEY,
  source_hash TEXT NOT NULL
);

-- @agent-session-schema

-- The one embedding model fixed for the project (at most one row).
CREATE TABLE IF NOT EXISTS project_embedding_model (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  model_id TEXT NOT NULL CHECK (length(model_id) BETWEEN 1 AND 160),
  updated_at INTEGER NOT NULL CHECK (updated_at >= 0)
);

-- The local knowledge graph; its writer refuses edges whose end nodes are missing. metadata
-- holds a JSON object.
CREATE TABLE IF NOT EXISTS local_graph_nodes (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  summary TEXT,
  source_ref TEXT,
  source_ref_kind TEXT,
  source_ref_id TEXT,
  source_range TEXT,
  content_hash TEXT,
  metadata TEXT,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_graph_nodes_kind ON local_graph_nodes (kind);
CREATE INDEX IF NOT EXISTS idx_local_graph_nodes_source ON local_graph_nodes (source_ref_kind, source_ref_id);
-- Queries filter with these exact expressions so that SQLite can use the indexes.
CREATE INDEX IF NOT EXISTS idx_local_graph_nodes_metadata_source_work
  ON local_graph_nodes (json_extract(metadata, '$."sourceWorkId"'));
CREATE INDEX IF NOT EXISTS idx_local_graph_nodes_metadata_chunk
  ON local_graph_nodes (json_extract(metadata, '$."chunkId"'));

CREATE TABLE IF NOT EXISTS local_graph_edges (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  from_node_id TEXT NOT NULL,
  to_node_id TEXT NOT NULL,
  label TEXT,
  source_ref TEXT,
  source_ref_kind TEXT,
  source_ref_id TEXT,
  source_range TEXT,
  content_hash TEXT,
  metadata TEXT,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_graph_edges_type ON local_graph_edges (type);
CREATE INDEX IF NOT EXISTS idx_local_graph_edges_from ON local_graph_edges (from_node_id);
CREATE INDEX IF NOT EXISTS idx_local_graph_edges_to ON local_graph_edges (to_node_id);
CREATE INDEX IF NOT EXISTS idx_local_graph_edges_source ON local_graph_edges (source_ref_kind, source_ref_id);
CREATE INDEX IF NOT EXISTS idx_local_graph_edges_metadata_source_work
  ON local_graph_edges (json_extract(metadata, '$."sourceWorkId"'));
CREATE INDEX IF NOT EXISTS idx_local_graph_edges_metadata_chunk
  ON local_graph_edges (json_extract(metadata, '$."chunkId"'));

-- Receipts of crash-safe file publications: a publication that changes the database inserts
-- its id in the same transaction, so recovery can tell whether that transaction committed.
CREATE TABLE IF NOT EXISTS file_publications (
  id TEXT PRIMARY KEY
);
)sql";

// The local model registry. active_manifest_digest is set only in state ready,
// staged_manifest_digest only in states downloading, failed and staged.
const char* const kModelsScript = R"sql(
CREATE TABLE IF NOT EXISTS local_model_installations (
  model_id TEXT PRIMARY KEY,
  asset_id TEXT,
  asset_version TEXT,
  variant_id TEXT,
  state TEXT NOT NULL CHECK (state IN ('missing', 'downloading', 'ready', 'failed', 'staged', 'deprecated')),
  active_manifest_digest TEXT,
  staged_manifest_digest TEXT,
  root TEXT NOT NULL,
  ready_bytes INTEGER NOT NULL DEFAULT 0 CHECK (ready_bytes >= 0),
  total_bytes INTEGER NOT NULL DEFAULT 0 CHECK (total_bytes >= 0),
  installed_at INTEGER CHECK (installed_at IS NULL OR installed_at >= 0),
  last_checked_at INTEGER NOT NULL CHECK (last_checked_at >= 0),
  last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_model_installations_state
  ON local_model_installations (state, last_checked_at);

CREATE TABLE IF NOT EXISTS local_model_preferences (
  scope TEXT PRIMARY KEY CHECK (scope IN ('chat', 'image', 'audio', 'sound', 'classify', 'embedding', 'ocr')),
  model_id TEXT NOT NULL CHECK (length(model_id) BETWEEN 1 AND 160),
  updated_at INTEGER NOT NULL DEFAULT 0 CHECK (updated_at >= 0)
);
CREATE INDEX IF NOT EXISTS idx_local_model_preferences_model
  ON local_model_preferences (model_id);
)sql";

// Per-day model run statistics; runs are folded into one row per day and model key.
// Durations count succeeded runs only. Only cloud runs have quality tiers, every other
// execution names its model, and load time and memory exist only for models on the device.
const char* const kDiagnosticsScript = R"sql(
CREATE TABLE IF NOT EXISTS model_daily_stats (
  day TEXT NOT NULL CHECK (day GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'),
  execution TEXT NOT NULL CHECK (execution IN ('fablewick_cloud', 'personal_chatgpt', 'personal_claude', 'local_device')),
  model_kind TEXT NOT NULL CHECK (model_kind IN ('reasoning', 'search', 'rerank', 'image', 'audio', 'ocr')),
  quality_tier TEXT NOT NULL CHECK (quality_tier IN ('', 'fast', 'standard', 'advanced')),
  model_id TEXT NOT NULL CHECK (length(model_id) <= 300),
  model_display_name TEXT CHECK (model_display_name IS NULL OR length(model_display_name) BETWEEN 1 AND 500),
  run_count INTEGER NOT NULL CHECK (run_count >= 0),
  succeeded_runs INTEGER NOT NULL CHECK (succeeded_runs >= 0),
  failed_runs INTEGER NOT NULL CHECK (failed_runs >= 0),
  duration_sum_ms INTEGER NOT NULL CHECK (duration_sum_ms >= 0),
  duration_bucket_00 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_00 >= 0),
  duration_bucket_01 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_01 >= 0),
  duration_bucket_02 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_02 >= 0),
  duration_bucket_03 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_03 >= 0),
  duration_bucket_04 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_04 >= 0),
  duration_bucket_05 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_05 >= 0),
  duration_bucket_06 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_06 >= 0),
  duration_bucket_07 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_07 >= 0),
  duration_bucket_08 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_08 >= 0),
  duration_bucket_09 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_09 >= 0),
  duration_bucket_10 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_10 >= 0),
  duration_bucket_11 INTEGER NOT NULL DEFAULT 0 CHECK (duration_bucket_11 >= 0),
  processed_tokens INTEGER CHECK (processed_tokens IS NULL OR processed_tokens >= 0),
  inference_duration_ms INTEGER CHECK (inference_duration_ms IS NULL OR inference_duration_ms >= 0),
  load_duration_sum_ms INTEGER CHECK (load_duration_sum_ms IS NULL OR load_duration_sum_ms >= 0),
  load_samples INTEGER CHECK (load_samples IS NULL OR load_samples > 0),
  peak_memory_bytes INTEGER CHECK (peak_memory_bytes IS NULL OR peak_memory_bytes >= 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= 0),
  PRIMARY KEY (day, execution, model_kind, quality_tier, model_id),
  CHECK (quality_tier = '' OR execution = 'fablewick_cloud'),
  CHECK (execution = 'fablewick_cloud' OR model_id <> ''),
  CHECK (quality_tier = '' OR model_id = ''),
  CHECK ((model_id = '') = (model_display_name IS NULL)),
  CHECK (execution = 'local_device' OR (load_duration_sum_ms IS NULL AND load_samples IS NULL AND peak_memory_bytes IS NULL))
);
CREATE INDEX IF NOT EXISTS idx_model_daily_stats_day ON model_daily_stats (day);
)sql";

}  // namespace data::schema
