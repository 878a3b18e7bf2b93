// The search: the candidates a filter leaves (tested in the scan against the key numbers kept
// with the vectors, or selected through SQL), the plan of tasks over the matrix, the scan on the
// pool and the merge of its hits, and the rows read in the same read transaction. The scan's
// loops stay in this one unit so that they inline into it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <unordered_set>

#include "vector_store/kernels.h"
#include "vector_store/table_internal.h"
#include "vector_store/thread_pool.h"

namespace data::vector_store {

using namespace detail;

namespace detail {

// A predicate on key columns only, as tests of the numbers kept with the vectors.
struct KeyTest {
  Predicate::Op op;
  int slot;
  std::vector<uint32_t> ids;  // In: the known values; Ne: the value, when known
};

// The rows a search looks at: every live row whose key numbers pass `tests` (no tests: every
// live row), or, when the filter tests other columns, the rows SQL selected.
struct Candidates {
  std::vector<KeyTest> tests;
  bool none = false;                     // a key value never stored: nothing matches
  std::optional<std::vector<int64_t>> rows;  // from SQL, live, in row order
};

// A stretch of positions [begin, end) of one block, at most kTaskRows long: one task.
struct Span {
  uint32_t block;
  uint16_t begin;
  uint16_t end;
};

// The tasks of a scan of `matrix` over the candidates: with key tests, the stretches worth
// scanning (blocks that no candidate can lie in, by the value counts of the filter's columns,
// get none, nor do the parts of a block that a filter on the cluster column rules out), and at
// most how many candidates they hold. It depends on the matrix and the candidates only, so a
// table keeps the last one for the next search with the same filter on the same matrix.
struct TaskPlan {
  std::vector<Span> spans;
  bool by_list = false;
  size_t most = 0;
  size_t tasks = 0;
};

}  // namespace detail

namespace {

// Where fablewick_collect_rows puts the rows of the statement this thread is running.
std::vector<int64_t>*& collected_rows() {
  thread_local std::vector<int64_t>* rows = nullptr;
  return rows;
}

void collect_step(sqlite3_context*, int, sqlite3_value** args) {
  if (auto* rows = collected_rows()) rows->push_back(sqlite3_value_int64(args[0]));
}

void collect_final(sqlite3_context* context) { sqlite3_result_null(context); }

}  // namespace

namespace detail {

sqlite::SqlResult<void> register_functions(sqlite::Connection& db) {
  int rc = sqlite3_create_function_v2(db.get(), "fablewick_collect_rows", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                      nullptr, &collect_step, &collect_final, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite::error_from(db.get(), rc));
  return {};
}

}  // namespace detail

namespace {

// The version and dimension only (a search reads them each time; the schema text is long).
sqlite::SqlResult<std::pair<uint64_t, uint32_t>> read_version(sqlite::Connection& db) {
  auto q = db.prepare("SELECT version, dim FROM meta");
  if (!q) return std::unexpected(q.error());
  auto step = q->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::unexpected(sqlite::layer_error("the table has no meta row"));
  return std::pair{static_cast<uint64_t>(sqlite3_column_int64(q->get(), 0)),
                   static_cast<uint32_t>(sqlite3_column_int64(q->get(), 1))};
}

bool compile_keys(const Matrix& matrix, const Predicate& p, std::vector<KeyTest>& tests) {
  if (p.op == Predicate::Op::And) {
    for (const auto& child : p.children)
      if (!compile_keys(matrix, child, tests)) return false;
    return true;
  }
  auto slot = key_slot(p.column);
  if (!slot) return false;
  KeyTest test{p.op == Predicate::Op::Eq ? Predicate::Op::In : p.op, *slot, {}};
  for (const auto& value : p.values)
    if (auto id = matrix.dictionary->find(value)) test.ids.push_back(*id);
  tests.push_back(std::move(test));
  return true;
}

// The positions [begin, end) of `block` whose rows are live and whose key numbers pass every
// test, in order, written to `out`; returns how many. Each test is one pass over the range
// with no branch per row, and the list is compacted without one either. SQL's rule holds: a
// null never matches.
size_t select_slots(const MatrixBlock& block, const std::vector<KeyTest>& tests, int64_t begin, int64_t end,
                    uint16_t* out) {
  constexpr int64_t kSpan = 256;
  size_t n = 0;
  for (int64_t from = begin; from < end; from += kSpan) {
    const int64_t count = std::min(kSpan, end - from);
    uint8_t pass[kSpan];
    const uint8_t* live = block.live.data() + from;
    for (int64_t i = 0; i < count; ++i) pass[i] = live[i] != 0;
    for (const auto& test : tests) {
      const uint32_t* keys = block.keys[test.slot].data() + from;
      if (test.op == Predicate::Op::In) {
        uint8_t any[kSpan] = {};
        for (const uint32_t id : test.ids)
          for (int64_t i = 0; i < count; ++i) any[i] |= keys[i] == id;
        for (int64_t i = 0; i < count; ++i) pass[i] &= any[i];
      } else {
        // Ne: a value never stored is 0 here, which only the nulls carry.
        const uint32_t other = test.ids.empty() ? 0 : test.ids.front();
        for (int64_t i = 0; i < count; ++i) pass[i] &= (keys[i] != 0) & (keys[i] != other);
      }
    }
    for (int64_t i = 0; i < count; ++i) {
      out[n] = static_cast<uint16_t>(from + i);
      n += pass[i];
    }
  }
  return n;
}

// The live rows SQL selects for the filter, in row order (rows come in index order and are put
// in row order here; an aggregate gathers them inside one step instead of one step per row).
sqlite::SqlResult<std::vector<int64_t>> select_through_sql(sqlite::Connection& db, const Matrix& matrix,
                                                           const Predicate& where) {
  std::vector<int64_t> candidates;
  SqlCondition c = predicate_sql(where);
  auto q = db.prepare("SELECT fablewick_collect_rows(row) FROM chunks WHERE " + c.sql);
  if (!q) return std::unexpected(q.error());
  if (auto b = sqlite::bind_values(*q, std::move(c.values)); !b) return std::unexpected(b.error());
  collected_rows() = &candidates;
  auto step = q->step();
  collected_rows() = nullptr;
  if (!step) return std::unexpected(step.error());
  std::erase_if(candidates, [&](int64_t row) { return !matrix.is_live(row); });
  if (!std::is_sorted(candidates.begin(), candidates.end())) std::sort(candidates.begin(), candidates.end());
  return candidates;
}

// A filter on key columns only is tested against the numbers kept with the vectors, inside
// the scan itself, so that selecting the rows costs no pass of its own; any other filter
// selects through SQL first.
// The candidates of a filter on key columns only (or of none); nothing when the filter needs SQL.
std::optional<Candidates> key_candidates(const Matrix& matrix, const std::optional<Predicate>& where) {
  Candidates c;
  if (!where) return c;
  if (!compile_keys(matrix, *where, c.tests)) return std::nullopt;
  for (const auto& test : c.tests)
    if (test.op == Predicate::Op::In && test.ids.empty()) c.none = true;
  return c;
}

sqlite::SqlResult<Candidates> select_candidates(sqlite::Connection& db, const Matrix& matrix,
                                                const std::optional<Predicate>& where) {
  if (auto keys = key_candidates(matrix, where)) return std::move(*keys);
  Candidates c;
  auto rows = select_through_sql(db, matrix, *where);
  if (!rows) return std::unexpected(rows.error());
  c.rows = std::move(*rows);
  return c;
}

// The number of rows the candidates hold.
size_t candidate_count(const Matrix& matrix, const Candidates& c) {
  if (c.none) return 0;
  if (c.rows) return c.rows->size();
  if (c.tests.empty()) return matrix.live_rows;
  size_t n = 0;
  uint16_t slots[kBlockRows];
  for (const auto& block : matrix.blocks)
    if (block) n += select_slots(*block, c.tests, 0, block->rows, slots);
  return n;
}

bool same_predicate(const Predicate& a, const Predicate& b) {
  if (a.op != b.op || a.column != b.column || a.values != b.values || a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same_predicate(a.children[i], b.children[i])) return false;
  return true;
}

struct Hit {
  float distance;
  int64_t row;
};

// Nearer first; equal distances in row order.
bool nearer(const Hit& a, const Hit& b) { return a.distance != b.distance ? a.distance < b.distance : a.row < b.row; }

// One row to score: its number, its values and its norm.
struct RowRef {
  int64_t row;
  const float* values;
  double norm;
};

// The query as the kernels take it, and the distance of a row: 1 - cos clamped to [0, 2] and
// rounded to float. Four rows per pass over the query.
struct Scorer {
  std::vector<double> wide;
  double norm;
  uint32_t dim;
  std::optional<float> max_distance;
  kernels::WideDotFn one = kernels::wide_dot();
  kernels::WideDot4AheadFn four = kernels::wide_dot4_ahead();

  // Writes the row's hit at out[count] and counts it when it is within the maximum distance.
  void add(const RowRef& r, double dot_product, Hit* out, size_t& count) const {
    double d = 1.0 - dot_product / (norm * r.norm);
    const float distance = static_cast<float>(d < 0 ? 0 : (d > 2 ? 2 : d));
    out[count] = {distance, r.row};
    count += !max_distance || distance <= *max_distance;
  }

  // Scores rows at(0) .. at(n - 1) into out[0 ..], which has room for n; returns how many
  // are within the maximum distance.
  template <class At>
  size_t score(size_t n, At&& at, Hit* out) const {
    size_t count = 0;
    // The first rows are asked for all at once; from then on each group of four fetches the
    // next while it is summed.
    for (size_t k = 0; k < std::min<size_t>(n, 4); ++k) {
      const float* values = at(k).values;
      for (size_t j = 0; j < dim; j += 16) __builtin_prefetch(values + j);
    }
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const RowRef group[4] = {at(i), at(i + 1), at(i + 2), at(i + 3)};
      const float* rows[4] = {group[0].values, group[1].values, group[2].values, group[3].values};
      const float* next[4] = {rows[0], rows[1], rows[2], rows[3]};
      for (size_t k = 0; k < 4 && i + 4 + k < n; ++k) next[k] = at(i + 4 + k).values;
      double dots[4];
      four(wide.data(), rows, next, dim, dots);
      for (int r = 0; r < 4; ++r) add(group[r], dots[r], out, count);
    }
    for (; i < n; ++i) {
      const RowRef r = at(i);
      add(r, one(wide.data(), r.values, dim), out, count);
    }
    return count;
  }
};

// At most how many live rows of `block` pass every test: exact for one test, the least of the
// tests' counts for several.
size_t passing_bound(const MatrixBlock& block, const std::vector<KeyTest>& tests) {
  size_t bound = block.live_count;
  for (const auto& test : tests) {
    size_t passing = 0;
    if (test.op == Predicate::Op::In) {
      for (const uint32_t id : test.ids) passing += block.rows_holding(test.slot, id);
    } else {
      passing = block.live_count - block.rows_holding(test.slot, 0) -
                (test.ids.empty() ? 0 : block.rows_holding(test.slot, test.ids.front()));
    }
    bound = std::min(bound, passing);
  }
  return bound;
}

// Up to this many candidate rows are scored by the calling thread alone: waking the pool
// costs more than scoring them.
constexpr size_t kScoredAlone = 256;
constexpr size_t kTaskRows = 256;


// Appends the stretch [begin, end) of block `b` as tasks: the last task of the same block is
// extended while it stays within kTaskRows positions of its start (the positions between
// two stretches are tested, never scored), then new tasks of kTaskRows follow.
void add_spans(std::vector<Span>& spans, uint32_t b, int64_t begin, int64_t end) {
  for (int64_t from = begin; from < end;) {
    Span* last = spans.empty() || spans.back().block != b ? nullptr : &spans.back();
    int64_t to;
    if (last && from - last->begin < static_cast<int64_t>(kTaskRows)) {
      to = std::min<int64_t>(end, last->begin + static_cast<int64_t>(kTaskRows));
      last->end = static_cast<uint16_t>(to);
    } else {
      to = std::min<int64_t>(end, from + static_cast<int64_t>(kTaskRows));
      spans.push_back({b, static_cast<uint16_t>(from), static_cast<uint16_t>(to)});
    }
    from = to;
  }
}

// Cuts the last tasks of the list smaller: tasks are taken in list order, and a thread out
// of tasks waits for the others to finish theirs, half a task on average (a task of 64 rows
// of 1,024 floats took 50 µs with all threads reading). The list ends in `threads` tasks of
// 16 positions, before them `threads` of 32 and `threads` of 64, so the threads run out of
// work within a few µs of each other.
void split_tail(std::vector<Span>& spans, size_t threads) {
  const size_t sizes[] = {16, 32, 64};  // from the end
  std::vector<Span> tail;  // in reverse order
  for (const size_t size : sizes) {
    const size_t wanted = tail.size() + threads;
    while (tail.size() < wanted && !spans.empty()) {
      Span& last = spans.back();
      if (static_cast<size_t>(last.end - last.begin) <= size) {
        tail.push_back(last);
        spans.pop_back();
      } else {
        tail.push_back({last.block, static_cast<uint16_t>(last.end - size), last.end});
        last.end = static_cast<uint16_t>(last.end - size);
      }
    }
  }
  spans.insert(spans.end(), tail.rbegin(), tail.rend());
}


// The scan of one search, shared by the threads that run its tasks. Each task scores a
// quarter block of rows (or as many rows of the SQL list, or, with key tests, a stretch of up
// to as many positions that can hold passing rows) into a buffer on its own stack and leaves
// its nearest in its own stretch of one shared array: nothing is allocated per task, so a
// search of a few hundred tasks does not end with the calling thread freeing a few hundred
// buffers of other threads.
//
// A task can run twice (the calling thread runs again a task whose thread lost its core), so
// each copy has an array of its own and the copy that finishes first is the one read. Both
// copies score the same rows the same way, so the result never depends on which it was. A
// late copy may still run after the search returned: the scan owns all it reads and writes.
struct Scan {
  std::shared_ptr<const Matrix> matrix;
  std::shared_ptr<const Candidates> candidates;
  std::shared_ptr<const TaskPlan> plan;
  std::shared_ptr<const Scorer> scorer_ptr;
  const Scorer& scorer;
  const std::vector<Span>& spans;
  bool by_list = false;
  size_t tasks = 0;
  size_t keep = 0;
  std::unique_ptr<Hit[]> kept[2];
  std::unique_ptr<size_t[]> counts[2];
  std::unique_ptr<std::atomic<uint8_t>[]> winner;  // per task: 0 while running, else 1 + the copy read
  std::atomic<size_t> finished{0};
  std::atomic<bool> called_off{false};  // the result is not wanted: tasks left score nothing

  Scan(std::shared_ptr<const Matrix> m, std::shared_ptr<const Candidates> c, std::shared_ptr<const TaskPlan> p,
       std::shared_ptr<const Scorer> s, size_t wanted)
      : matrix(std::move(m)), candidates(std::move(c)), plan(std::move(p)), scorer_ptr(std::move(s)),
        scorer(*scorer_ptr), spans(plan->spans),
        by_list(plan->by_list), tasks(plan->tasks), keep(std::min(wanted, kTaskRows)),
        winner(new std::atomic<uint8_t>[tasks]) {
    for (int copy = 0; copy < 2; ++copy) {
      kept[copy].reset(new Hit[tasks * keep]);
      counts[copy].reset(new size_t[tasks]);
    }
    for (size_t t = 0; t < tasks; ++t) winner[t].store(0, std::memory_order_relaxed);
  }

  // The hits of a finished task.
  std::span<const Hit> hits_of(size_t t) const {
    const uint8_t w = winner[t].load(std::memory_order_acquire);
    if (w == 0) return {};
    return {kept[w - 1].get() + t * keep, counts[w - 1][t]};
  }
  bool is_finished(size_t t) const { return winner[t].load(std::memory_order_acquire) != 0; }

  // Runs copy `copy` of task t. The caller's second copy scores in short runs and gives up
  // as soon as the first copy has finished, so that running a task again costs little when
  // its thread was only slow.
  void run(size_t t, int copy) {
    constexpr size_t kTasksPerBlock = kBlockRows / kTaskRows;
    if (called_off.load(std::memory_order_relaxed)) return;
    constexpr size_t kSecondCopyRun = 32;
    const Candidates& c = *candidates;
    Hit scored[kTaskRows];
    // Scores rows at(0) .. at(total - 1) into `scored`; false when the copy gave up.
    size_t n = 0;
    auto score_rows = [&](size_t total, auto&& at) {
      if (copy == 0) {
        n = scorer.score(total, at, scored);
        return true;
      }
      for (size_t from = 0; from < total; from += kSecondCopyRun) {
        if (is_finished(t)) return false;
        n += scorer.score(std::min(kSecondCopyRun, total - from), [&](size_t i) { return at(from + i); }, scored + n);
      }
      return true;
    };
    bool scored_all = true;
    if (c.rows) {
      const std::vector<int64_t>& rows = *c.rows;
      const size_t begin = t * kTaskRows;
      scored_all = score_rows(std::min(rows.size(), begin + kTaskRows) - begin, [&](size_t i) {
        const int64_t row = rows[begin + i];
        return RowRef{row, matrix->values(row), matrix->norm(row)};
      });
    } else {
      const size_t b = by_list ? spans[t].block : t / kTasksPerBlock;
      const MatrixBlock* block = matrix->blocks[b].get();
      const int64_t begin = by_list ? spans[t].begin : static_cast<int64_t>((t % kTasksPerBlock) * kTaskRows);
      if (block && begin < block->rows) {
        const int64_t end =
            by_list ? spans[t].end : std::min<int64_t>(block->rows, begin + static_cast<int64_t>(kTaskRows));
        uint16_t slots[kTaskRows];
        const size_t selected = select_slots(*block, c.tests, begin, end, slots);
        const int64_t first = static_cast<int64_t>(b) * kBlockRows;
        const float* values = block->values.data();
        const size_t dim = matrix->dim;
        const uint16_t* slot_of = block->slot_of.data();
        scored_all = score_rows(selected, [&](size_t i) {
          const uint16_t p = slots[i];
          return RowRef{first + slot_of[p], values + p * dim, block->norms[p]};
        });
      }
    }
    if (!scored_all) return;
    if (n > keep) {
      std::nth_element(scored, scored + keep, scored + n, nearer);
      n = keep;
    }
    std::copy(scored, scored + n, kept[copy].get() + t * keep);
    counts[copy][t] = n;
    uint8_t none = 0;
    if (winner[t].compare_exchange_strong(none, static_cast<uint8_t>(copy + 1), std::memory_order_acq_rel))
      finished.fetch_add(1, std::memory_order_relaxed);
  }
};

std::shared_ptr<const TaskPlan> plan_tasks(const Matrix& matrix, const Candidates& c) {
  auto plan = std::make_shared<TaskPlan>();
  if (c.none) return plan;
  constexpr size_t kTasksPerBlock = kBlockRows / kTaskRows;
  // With key tests, the tasks worth running, and at most how many candidates they hold.
  const bool by_list = plan->by_list = !c.rows && !c.tests.empty();
  std::vector<Span>& spans = plan->spans;
  size_t& most = plan->most;
  most = c.rows ? c.rows->size() : matrix.live_rows;
  if (by_list) {
    most = 0;
    const auto clustered = std::find_if(c.tests.begin(), c.tests.end(), [](const KeyTest& t) {
      return t.op == Predicate::Op::In && t.slot == kClusterSlot;
    });
    if (clustered != c.tests.end()) {
      // A test of In on the cluster column: only the runs of its values are scanned, found
      // in the matrix's list of runs, block by block (a value named twice counts once).
      std::vector<uint32_t> ids = clustered->ids;
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      std::vector<ClusterRun> runs;
      for (const uint32_t id : ids) {
        const auto [first, last] = matrix.runs_of(id);
        runs.insert(runs.end(), first, last);
      }
      std::sort(runs.begin(), runs.end(), [](const ClusterRun& a, const ClusterRun& b) {
        return a.block != b.block ? a.block < b.block : a.first < b.first;
      });
      const bool alone = c.tests.size() == 1;
      size_t block_seen = SIZE_MAX;
      bool block_passes = false;
      for (const ClusterRun& run : runs) {
        if (run.block != block_seen) {
          block_seen = run.block;
          block_passes = true;
          if (!alone) {
            const size_t passing = passing_bound(*matrix.blocks[run.block], c.tests);
            block_passes = passing > 0;
            most += passing;
          }
        }
        if (!block_passes) continue;
        if (alone) most += run.live;
        add_spans(spans, run.block, run.first, run.last);
      }
    } else {
      for (size_t b = 0; b < matrix.blocks.size(); ++b) {
        const MatrixBlock* block = matrix.blocks[b].get();
        const size_t passing = block ? passing_bound(*block, c.tests) : 0;
        if (passing == 0) continue;
        most += passing;
        add_spans(spans, static_cast<uint32_t>(b), 0, block->rows);
      }
    }
  }
  if (by_list) split_tail(spans, pool::width());
  plan->tasks = c.rows ? (c.rows->size() + kTaskRows - 1) / kTaskRows
                       : (by_list ? spans.size() : matrix.blocks.size() * kTasksPerBlock);
  return plan;
}

// The `wanted` nearest candidates within the scorer's maximum distance, nearest first, from
// the few nearest each task of the scan keeps, merged. Tasks this small keep every thread busy
// to the end. The tasks are `plan`'s (made here when none is given); when they hold only a few
// candidates the calling thread scores them itself. Distances and rows are unique pairs, so
// which task kept a hit never changes the result.
//
// When the pool scores, the calling thread, its share taken, hands `early` the rows that
// lie at ranks [skip, wanted) among the hits of the tasks finished so far, nearest first,
// one call per row, while the last tasks run: the rows of the final hits are then mostly
// read already. Each row is handed over once.
//
// `queued`, when given, is called once, before the calling thread scores anything (for a scan on
// the pool: once the pool's threads may have started); when it returns false the scan is called
// off and nothing is handed to `early`.
std::vector<Hit> nearest(const std::shared_ptr<const Matrix>& matrix_ptr, const std::shared_ptr<const Candidates>& c_ptr,
                         std::shared_ptr<const TaskPlan> plan, std::shared_ptr<const Scorer> scorer, size_t wanted,
                         const std::function<void(int64_t)>& early = {}, size_t skip = 0,
                         const std::function<bool()>& queued = {}) {
  const Candidates& c = *c_ptr;
  if (!plan) plan = plan_tasks(*matrix_ptr, c);
  const size_t tasks = plan->tasks;
  if (c.none || wanted == 0 || tasks == 0) {
    if (queued) (void)queued();
    return {};
  }
  auto scan = std::make_shared<Scan>(matrix_ptr, c_ptr, plan, std::move(scorer), wanted);
  std::vector<uint8_t> gathered(tasks);  // the tasks whose hits so_far has taken in
  std::vector<Hit> so_far;               // the nearest `wanted` of the gathered tasks' hits
  if (plan->most <= kScoredAlone) {
    if (queued && !queued()) return {};
    for (size_t t = 0; t < tasks; ++t) scan->run(t, 0);
  } else {
    size_t rank = skip;  // the next rank of so_far to look at
    std::unordered_set<int64_t> handed;
    const std::function<bool()> meanwhile = [&] {
      if (!early || scan->called_off.load(std::memory_order_relaxed)) return false;
      bool grew = false;
      for (size_t t = 0; t < tasks; ++t) {
        if (gathered[t] || !scan->is_finished(t)) continue;
        gathered[t] = 1;
        const std::span<const Hit> hits = scan->hits_of(t);
        so_far.insert(so_far.end(), hits.begin(), hits.end());
        grew = true;
      }
      if (grew) {
        const size_t best = std::min(wanted, so_far.size());
        std::partial_sort(so_far.begin(), so_far.begin() + static_cast<ptrdiff_t>(best), so_far.end(), nearer);
        so_far.resize(best);
        rank = skip;
      }
      for (; rank < so_far.size(); ++rank) {
        if (!handed.insert(so_far[rank].row).second) continue;
        early(so_far[rank].row);
        return true;
      }
      return grew;
    };
    // Once a quarter of the tasks have finished, the calling thread also reads, between two
    // of its tasks, the rows handed over so far (up to 16, so that a search for many hits
    // still scans): the scan is bound by memory, which the other threads keep busy, while
    // reading the rows after it would be all the calling thread's own time. (Reading one row
    // between two tasks fell behind: about half of the final rows were still read after the
    // scan, 12 µs each. From half way on, the reads of a scan of a tenth of 100,000 rows
    // still ended 50-190 µs after its last task: the calling thread reads rows one after the
    // other, 10-25 µs each while the scan takes the memory's time, and its own task running at
    // the half-way mark made it start late. A few more rows are read for nothing, but while
    // the scan runs.) Only the calling thread, inside this call, uses `meanwhile`; a late copy
    // runs on a pool thread.
    const std::thread::id caller = std::this_thread::get_id();
    auto task = std::make_shared<const std::function<void(size_t, int)>>([scan, caller, &meanwhile](size_t t, int copy) {
      scan->run(t, copy);
      if (copy == 0 && std::this_thread::get_id() == caller &&
          scan->finished.load(std::memory_order_relaxed) * 4 >= scan->tasks)
        for (int turn = 0; turn < 16 && meanwhile(); ++turn) {
        }
    });
    std::function<void()> on_queued;
    if (queued) on_queued = [&] {
      if (!queued()) scan->called_off.store(true, std::memory_order_relaxed);
    };
    pool::parallel_for_twice(tasks, std::move(task), meanwhile, on_queued);
    if (scan->called_off.load(std::memory_order_relaxed)) return {};
  }
  // The nearest of the tasks gathered while the scan ran and the hits of the others, from the
  // copy that finished first (a late copy may still be writing its own array). A hit of a
  // gathered task left out of so_far has `wanted` nearer ones in it.
  std::vector<Hit> all = std::move(so_far);
  for (size_t t = 0; t < tasks; ++t) {
    if (gathered[t]) continue;
    const std::span<const Hit> hits = scan->hits_of(t);
    all.insert(all.end(), hits.begin(), hits.end());
  }
  const size_t best = std::min(wanted, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(best), all.end(), nearer);
  all.resize(best);
  return all;
}

}  // namespace

const Table::State::Planned* Table::State::planned_for(const std::shared_ptr<const Matrix>& m,
                                                       const std::optional<Predicate>& where) const {
  for (const Planned& p : planned) {
    if (p.made_for != m.get() || p.matrix.expired() || p.where.has_value() != where.has_value()) continue;
    if (!where || same_predicate(*p.where, *where)) return &p;
  }
  return nullptr;
}

void Table::State::keep_plan(const std::shared_ptr<const Matrix>& m, const std::optional<Predicate>& where,
                             std::shared_ptr<const Candidates> candidates, std::shared_ptr<const TaskPlan> plan) {
  // Those of other matrices are of no more use.
  std::erase_if(planned, [&](const Planned& p) { return p.made_for != m.get() || p.matrix.expired(); });
  if (planned.size() >= kPlansKept) planned.erase(planned.begin());
  planned.push_back(Planned{m, m.get(), where, std::move(candidates), std::move(plan)});
}

Result<std::vector<StoredRow>> Table::search(std::span<const float> query, size_t limit, size_t offset,
                                             std::optional<float> max_distance, const std::optional<Predicate>& where) {
  constexpr std::string_view op = "search_chunks";
  const uint32_t dim = s_->dim;
  if (query.size() != dim) return fail(input_invalid_error());
  const auto dot = kernels::dot();
  const double query_norm = std::sqrt(dot(query.data(), query.data(), dim));
  if (!(query_norm > 0) || !std::isfinite(query_norm)) return fail(input_invalid_error());
  sqlite::Connection& db = s_->db;
  // The matrix last seen, when the pool scores and the filter needs no SQL (or the last search
  // selected its rows on this matrix): the scan starts on it at once, and the read transaction
  // begins while the pool's threads take their first tasks; the scan counts only when that
  // transaction sees the matrix's version (almost always: the table rarely changes between two
  // searches).
  const std::shared_ptr<const Matrix> last = s_->matrix && s_->matrix->key == s_->key ? s_->matrix : nullptr;
  const bool on_last = limit > 0 && last && last->live_rows > kScoredAlone;
  std::shared_ptr<const Candidates> guessed;
  std::shared_ptr<const TaskPlan> guessed_plan;
  if (const State::Planned* planned = on_last ? s_->planned_for(last, where) : nullptr) {
    guessed = planned->candidates;
    guessed_plan = planned->plan;
  }
  // The pool's threads take far longer to get a core than the read transaction, the
  // candidates and the list of tasks take: when the table last seen is large enough for the
  // pool to score it (and the tasks kept from the last search hold enough rows), they are woken
  // now (threads still watching for a job are only told to keep watching). A filter that
  // leaves only a few rows wakes them for nothing; they go back to sleep soon.
  const bool woken = guessed_plan ? guessed_plan->most > kScoredAlone
                                  : limit > 0 && s_->matrix && s_->matrix->live_rows > kScoredAlone;
  if (woken) pool::wake_ahead();
  if (on_last && !guessed) {
    if (auto keys = key_candidates(*last, where)) {
      guessed = std::make_shared<const Candidates>(std::move(*keys));
      guessed_plan = plan_tasks(*last, *guessed);
      s_->keep_plan(last, where, guessed, guessed_plan);
    }
  }

  std::optional<sqlite::Transaction> tx;
  std::optional<DataError> failure;
  // Begins the read transaction and reads the table's version.
  auto begin_read = [&]() -> std::optional<uint64_t> {
    tx.reset();
    // Ends the last search's transaction if no pool thread has yet (in a search on the last
    // matrix: while the pool's threads take their first tasks).
    s_->settle();
    auto begun = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Deferred);
    if (!begun) {
      failure = storage(op, begun.error()).error();
      return std::nullopt;
    }
    tx.emplace(std::move(*begun));
    auto meta = read_version(db);
    if (!meta) {
      failure = storage(op, meta.error()).error();
      return std::nullopt;
    }
    if (meta->second != dim) {
      failure = storage(op, sqlite::layer_error("the table's dimension changed")).error();
      return std::nullopt;
    }
    return meta->first;
  };
  const auto scorer = std::make_shared<const Scorer>(
      Scorer{std::vector<double>(query.begin(), query.end()), query_norm, dim, max_distance});
  const size_t asked = offset + std::min(limit, SIZE_MAX - offset);
  std::optional<sqlite::Statement> fetch;
  auto prepare_fetch = [&] {
    auto prepared = db.prepare(record_select(false) + " WHERE c.row = ?");
    if (!prepared) {
      failure = storage(op, prepared.error()).error();
      return false;
    }
    fetch.emplace(std::move(*prepared));
    return true;
  };
  auto read_row = [&](int64_t number) -> sqlite::SqlResult<StoredRow> {
    fetch->reset();
    if (auto b = sqlite::bind_values(*fetch, {SqlValue(number)}); !b) return std::unexpected(b.error());
    auto step = fetch->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::unexpected(sqlite::layer_error("a row of the search vanished"));
    return read_record(*fetch, nullptr);
  };
  // Rows of likely hits read while the scan ends, in this same transaction (a failure here
  // is met again, and reported, when the row is read below).
  std::vector<std::pair<int64_t, StoredRow>> read_early;
  auto early = [&](int64_t number) {
    if (read_early.empty()) read_early.reserve(std::min<size_t>(asked, 64));
    if (auto row = read_row(number)) read_early.emplace_back(number, std::move(*row));
  };

  std::vector<Hit> hits;
  bool scanned = false;
  if (guessed) {
    hits = nearest(last, guessed, guessed_plan, scorer, asked, early, offset, [&] {
      const std::optional<uint64_t> version = begin_read();
      scanned = version == last->version && prepare_fetch();
      return scanned;
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  if (!scanned) {
    // One read transaction: the version, its matrix, the candidates and the rows all belong to
    // the same commit. A matrix this process already built for a newer commit means the
    // transaction started too early; it starts again.
    std::shared_ptr<const Matrix> matrix;
    for (int attempt = 0; !matrix; ++attempt) {
      const std::optional<uint64_t> version = begin_read();
      if (!version) return std::unexpected(std::move(*failure));
      if (s_->matrix && s_->matrix->key == s_->key && s_->matrix->version == *version) {
        matrix = s_->matrix;
        break;
      }
      auto acquired = acquire_matrix(db, s_->key, *version, dim);
      if (!acquired) return storage(op, acquired.error());
      matrix = *acquired;
      if (!matrix && attempt > 1000) return storage(op, sqlite::layer_error("the table kept changing"));
    }
    s_->matrix = matrix;

    // A filter through SQL selects the same rows for the same version, so the rows of the
    // last search with this filter on this matrix still hold.
    std::shared_ptr<const Candidates> shared_candidates;
    std::shared_ptr<const TaskPlan> plan;
    if (const State::Planned* planned = s_->planned_for(matrix, where)) {
      shared_candidates = planned->candidates;
      plan = planned->plan;
    } else {
      auto selected = select_candidates(db, *matrix, where);
      if (!selected) return storage(op, selected.error());
      shared_candidates = std::make_shared<const Candidates>(std::move(*selected));
      plan = plan_tasks(*matrix, *shared_candidates);
      s_->keep_plan(matrix, where, shared_candidates, plan);
    }
    const Candidates& candidates = *shared_candidates;
    // Not woken above (the first search of this table), or woken before a selection through
    // SQL that may have outlasted their wait: they are woken now, while the tasks are listed.
    if ((!woken || candidates.rows) && limit > 0 && !candidates.none &&
        (candidates.rows ? candidates.rows->size() : matrix->live_rows) > kScoredAlone)
      pool::wake_ahead();
    if (limit == 0 || (offset > 0 && offset >= candidate_count(*matrix, candidates))) {
      if (auto c = tx->commit(); !c) return storage(op, c.error());
      return std::vector<StoredRow>{};
    }
    if (!prepare_fetch()) return std::unexpected(std::move(*failure));
    hits = nearest(matrix, shared_candidates, plan, scorer, asked, early, offset);
  }

  // The rows read early, found by row number through a sorted list of their places (a row
  // is some twenty cells: each is moved once, into the answer).
  std::vector<std::pair<int64_t, size_t>> early_at;
  early_at.reserve(read_early.size());
  for (size_t i = 0; i < read_early.size(); ++i) early_at.emplace_back(read_early[i].first, i);
  std::sort(early_at.begin(), early_at.end());
  std::vector<StoredRow> out;
  out.reserve(hits.size() > offset ? hits.size() - offset : 0);
  for (size_t i = offset; i < hits.size(); ++i) {
    auto found = std::lower_bound(early_at.begin(), early_at.end(), std::pair<int64_t, size_t>{hits[i].row, 0});
    if (found != early_at.end() && found->first == hits[i].row) {
      out.push_back(std::move(read_early[found->second].second));
    } else {
      auto read = read_row(hits[i].row);
      if (!read) return storage(op, read.error());
      out.push_back(std::move(*read));
    }
    out.back().distance = hits[i].distance;
  }
  // With threads of the pool watching for work (they just scanned), the end is left to one
  // of them or to the next call; otherwise it ends here.
  if (pool::watching()) {
    auto pending = std::make_shared<State::PendingEnd>();
    pending->fetch = std::move(fetch);
    pending->tx.emplace(std::move(*tx));
    s_->pending_end = pending;
    if (pool::run_when_idle([pending] {
          if (pending->claim()) pending->end();
        }))
      return out;
    fetch = std::move(pending->fetch);
    tx.emplace(std::move(*pending->tx));
    s_->pending_end.reset();
  }
  fetch.reset();
  if (auto c = tx->commit(); !c) return storage(op, c.error());
  return out;
}

}  // namespace data::vector_store
