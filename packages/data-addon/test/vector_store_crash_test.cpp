// Kill -9 at every step of the chunk store's writes: creation, upsert, reindex, delete and
// optimise. The next open must find all the old rows and version or all the new ones, never
// a temporary folder as a table, and the next writer removes what the dead one left.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/failpoint.h"
#include "vector_store_support.h"

#ifdef FABLEWICK_FAILPOINTS

namespace data::vector_store {
namespace {

namespace fs = std::filesystem;
using testing::record;
using testing::rows_of;

// The version of the seeded table "t", none when the seed made no table.
std::optional<uint64_t> seeded_version(const std::string& dir) {
  auto t = Table::open(dir, "t");
  if (!t || !*t) return std::nullopt;
  auto v = (*t)->version();
  return v ? std::optional<uint64_t>(*v) : std::nullopt;
}

// What a reader sees: the table names, then per table its version (counted from the seeded
// one; a table made by the change itself shows only that it exists) and rows ("id=text").
std::string snapshot(const std::string& dir, std::optional<uint64_t> base) {
  auto names = list_tables(dir);
  if (!names) return "list failed";
  std::string out;
  for (const auto& name : *names) {
    auto t = Table::open(dir, name);
    if (!t || !*t) return "open failed";
    auto version = (*t)->version();
    auto rows = (*t)->list(std::nullopt, 100000, 0, true);
    if (!version || !rows) return "read failed";
    auto hits = decode_rows(*rows, true);
    if (!hits) return "decode failed";
    auto meta = (*t)->meta();
    if (!meta) return "read failed";
    out += name + "@" + (base ? std::to_string(*version - *base) : std::string("new")) + ":";
    // Every vector's bits, folded into one number.
    uint64_t vectors = 1469598103934665603ull;
    for (const auto& h : *hits) {
      out += h.record.id + "=" + h.record.text + ";";
      for (float x : h.vector.value_or(std::vector<float>{})) {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        vectors = (vectors ^ bits) * 1099511628211ull;
      }
    }
    out += "#" + std::to_string(vectors) + ";";
    // The search sees the same rows as the listing.
    auto found = (*t)->search(std::vector<float>(meta->dim, 1.0f), 100000, 0, std::nullopt, std::nullopt);
    if (!found || found->size() != hits->size()) return "search disagrees";
  }
  return out;
}

bool has_temp_entries(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

struct Scenario {
  const char* name;
  std::function<void(const std::string&)> seed;
  std::function<void(const std::string&)> change;
};

std::vector<std::pair<std::string, unsigned>> recorded_hits(const Scenario& s) {
  test::TestTmpDir tmp;
  s.seed(tmp.path());
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    failpoint::set_recording(true);
    s.change(tmp.path());
    std::string names;
    for (const auto& n : failpoint::recorded()) names += n + "\n";
    (void)!::write(fds[1], names.data(), names.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::vector<std::pair<std::string, unsigned>> hits;
  std::map<std::string, unsigned> seen;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string name = text.substr(start, end - start);
    if (name.starts_with("vector_store.")) hits.emplace_back(name, seen[name]++);
    start = end + 1;
  }
  return hits;
}

// The states before and after the change, run to completion without a crash.
std::pair<std::string, std::string> old_and_new(const Scenario& s) {
  test::TestTmpDir tmp;
  s.seed(tmp.path());
  auto base = seeded_version(tmp.path());
  std::string before = snapshot(tmp.path(), base);
  s.change(tmp.path());
  return {before, snapshot(tmp.path(), base)};
}

void after_crash(const std::string& dir, std::optional<uint64_t> base,
                 const std::pair<std::string, std::string>& states, const std::string& where) {
  std::string seen = snapshot(dir, base);
  EXPECT_TRUE(seen == states.first || seen == states.second) << where << "\nseen " << seen << "\nold  " << states.first
                                                             << "\nnew  " << states.second;
  // The next writer removes what the dead one left.
  ASSERT_TRUE(Table::create(dir, "t", 2)) << where;
  EXPECT_FALSE(has_temp_entries(dir)) << where;
}

void kill_at_every_step(const Scenario& s) {
  const auto states = old_and_new(s);
  ASSERT_NE(states.first, states.second) << s.name;
  const auto hits = recorded_hits(s);
  ASSERT_FALSE(hits.empty()) << s.name;
  for (const auto& [name, occurrence] : hits) {
    test::TestTmpDir tmp;
    s.seed(tmp.path());
    auto base = seeded_version(tmp.path());
    pid_t pid = ::fork();
    if (pid == 0) {
      failpoint::arm(name, occurrence);
      s.change(tmp.path());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << s.name << " " << name;
    after_crash(tmp.path(), base, states, std::string(s.name) + " killed at " + name + "#" + std::to_string(occurrence));
  }
}

// Kills at random moments, most of them inside SQLite's own writing.
void kill_at_random_moments(const Scenario& s, int rounds, int longest_us = 40000) {
  const auto states = old_and_new(s);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> delay_us(0, longest_us);
  int interrupted = 0;
  for (int i = 0; i < rounds; ++i) {
    test::TestTmpDir tmp;
    s.seed(tmp.path());
    auto base = seeded_version(tmp.path());
    pid_t pid = ::fork();
    if (pid == 0) {
      s.change(tmp.path());
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    interrupted += WIFSIGNALED(status);
    after_crash(tmp.path(), base, states, std::string(s.name) + " round " + std::to_string(i));
  }
  std::printf("%s: %d of %d rounds interrupted\n", s.name, interrupted, rounds);
}

void must(bool ok) {
  if (!ok) std::abort();
}

Table open_t(const std::string& dir) {
  auto t = Table::open(dir, "t");
  must(t && *t);
  return std::move(**t);
}

VectorRecord texted(std::string id, std::vector<float> v, std::string text) {
  auto r = record(std::move(id), std::move(v));
  r.text = std::move(text);
  return r;
}

void seed_two(const std::string& dir) {
  auto t = Table::create(dir, "t", 2);
  must(t.has_value());
  must(t->merge(rows_of({texted("a", {1, 0}, "a0"), texted("b", {0, 1}, "b0")}, 2), std::nullopt).has_value());
}

std::vector<VectorRecord> many(int n, const std::string& text) {
  std::vector<VectorRecord> out;
  for (int i = 0; i < n; ++i) out.push_back(texted("m" + std::to_string(i), {1, float(i)}, text + std::string(300, 'x')));
  return out;
}

const Scenario kScenarios[] = {
    {"create", [](const std::string&) {}, [](const std::string& dir) { must(Table::create(dir, "t", 2).has_value()); }},
    {"upsert", seed_two,
     [](const std::string& dir) {
       must(open_t(dir).merge(rows_of({texted("b", {1, 1}, "b1"), texted("c", {1, 2}, "c1")}, 2), std::nullopt).has_value());
     }},
    {"reindex", seed_two,
     [](const std::string& dir) {
       must(open_t(dir).merge(rows_of({texted("c", {1, 2}, "c1")}, 2), Predicate::in(kId, {"a", "b"})).has_value());
     }},
    {"delete", seed_two, [](const std::string& dir) { must(open_t(dir).delete_where(Predicate::in(kId, {"a"})).has_value()); }},
    {"optimize",
     [](const std::string& dir) {
       seed_two(dir);
       must(open_t(dir).delete_where(Predicate::in(kId, {"a"})).has_value());
     },
     [](const std::string& dir) {
       Table t = open_t(dir);
       must(t.optimize(true).has_value());
       // Leaves a visible change so that the run can tell old from new.
       must(t.merge(rows_of({texted("z", {2, 2}, "z")}, 2), std::nullopt).has_value());
     }},
};

TEST(VectorStoreCrash, EveryStepOfEveryWrite) {
  for (const auto& s : kScenarios) kill_at_every_step(s);
}

TEST(VectorStoreCrash, RandomMomentsOfLargeWrites) {
  const Scenario big_upsert{"large upsert", seed_two, [](const std::string& dir) {
                              must(open_t(dir).merge(rows_of(many(3000, "n"), 2), Predicate::in(kId, {"a"})).has_value());
                            }};
  kill_at_random_moments(big_upsert, 12);
  const Scenario vacuum{"vacuum",
                        [](const std::string& dir) {
                          seed_two(dir);
                          Table t = open_t(dir);
                          must(t.merge(rows_of(many(3000, "o"), 2), std::nullopt).has_value());
                          must(t.delete_where(Predicate::in(kSourceKind, {"novel.chapter"})).has_value());
                          must(t.merge(rows_of({texted("k", {1, 0}, "k")}, 2), std::nullopt).has_value());
                        },
                        [](const std::string& dir) {
                          Table t = open_t(dir);
                          must(t.optimize(true).has_value());
                          must(t.merge(rows_of({texted("k", {1, 0}, "k2")}, 2), std::nullopt).has_value());
                        }};
  kill_at_random_moments(vacuum, 12);
}

// A merge of many new vectors leaves WAL for the rollback journal, and the next small write
// goes back: killed at every step and at random moments of either, the next open finds all the
// old rows and vectors or all the new ones.
std::vector<VectorRecord> wide(const std::string& prefix, int n, const std::string& text) {
  std::vector<VectorRecord> out;
  for (int i = 0; i < n; ++i) {
    std::vector<float> v(1024, 0.25f);
    v[static_cast<size_t>(i) % 1024] = 1.0f + static_cast<float>(i);
    out.push_back(texted(prefix + std::to_string(i), std::move(v), text));
  }
  return out;
}

void seed_wide(const std::string& dir) {
  auto t = Table::create(dir, "t", 1024);
  must(t.has_value());
  must(t->merge(rows_of(wide("s", 3, "s0"), 1024), std::nullopt).has_value());
}

TEST(VectorStoreCrash, BulkMergesAndTheWayBackToTheLog) {
  // 2,048 rows of 1,024 floats: 8 MiB of vectors, a bulk merge.
  const Scenario bulk{"bulk upsert", seed_wide, [](const std::string& dir) {
                        must(open_t(dir).merge(rows_of(wide("b", 2048, "b1"), 1024), Predicate::in(kId, {"s0"}))
                                 .has_value());
                      }};
  const Scenario after{"small write after a bulk upsert",
                       [](const std::string& dir) {
                         seed_wide(dir);
                         must(open_t(dir).merge(rows_of(wide("b", 2048, "b1"), 1024), std::nullopt).has_value());
                       },
                       [](const std::string& dir) {
                         must(open_t(dir).merge(rows_of(wide("s", 2, "s2"), 1024), std::nullopt).has_value());
                       }};
  kill_at_every_step(bulk);
  kill_at_every_step(after);
  // Over the whole write, its commit included.
  kill_at_random_moments(bulk, 16, 300000);
  kill_at_random_moments(after, 8);
}

// A bulk merge of new rows writes its vectors into their blocks and hands them to the file
// before it inserts the rows; one that meets a stored row after that rolls back and merges
// again the usual way. Killed at every step (the vectors written, handed over, the rows, the
// commit) and at random moments: the next open finds all the old rows and vectors or all the
// new ones, never vectors without their rows.
TEST(VectorStoreCrash, BulkMergesOfNewRowsWriteTheirVectorsFirst) {
  const Scenario fresh{"bulk upsert of new rows", seed_wide, [](const std::string& dir) {
                         must(open_t(dir).merge(rows_of(wide("b", 2048, "b1"), 1024), std::nullopt).has_value());
                       }};
  const Scenario meets_stored{"bulk upsert meeting a stored row", seed_wide, [](const std::string& dir) {
                                auto rows = wide("b", 2048, "b1");
                                rows[1500].id = rows[1500].chunk.id = "s1";
                                must(open_t(dir).merge(rows_of(rows, 1024), std::nullopt).has_value());
                              }};
  kill_at_every_step(fresh);
  kill_at_every_step(meets_stored);
  kill_at_random_moments(fresh, 16, 300000);
  kill_at_random_moments(meets_stored, 8, 300000);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Kills the scenario's change over a fresh seed at every step it passes and at 12 random moments
// of up to `longest_us`; `check(dir, seeded, where)` judges each killed folder, `seeded` being
// the bytes of the seeded table's database. A table moved on open shows the same rows before
// and after, so the check, not a comparison of the two, tells a whole move from a broken one.
void kill_the_move_on_open(const Scenario& s, size_t least_steps, unsigned rng_seed, int longest_us,
                           const std::function<void(const std::string&, const std::string&, const std::string&)>& check) {
  const auto hits = recorded_hits(s);
  ASSERT_GE(hits.size(), least_steps) << s.name;
  std::mt19937 rng(rng_seed);
  std::uniform_int_distribution<int> delay_us(0, longest_us);
  for (size_t i = 0; i < hits.size() + 12; ++i) {
    test::TestTmpDir tmp;
    s.seed(tmp.path());
    const std::string seeded = file_bytes(tmp.path() + "/t.vtable/table.sqlite");
    const bool at_step = i < hits.size();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (at_step) failpoint::arm(hits[i].first, hits[i].second);
      s.change(tmp.path());
      ::_exit(0);
    }
    if (!at_step) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (at_step) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << s.name << " " << hits[i].first;
    }
    check(tmp.path(), seeded,
          at_step ? "killed at " + hits[i].first + "#" + std::to_string(hits[i].second)
                  : "round " + std::to_string(i - hits.size()));
  }
}

// A table of one vector per row moved to blocks on open, killed at every step of the move and
// at random moments (most inside the copy, the commit and the vacuum after it): the next open
// finds every row and vector of the seed, in one layout or the other, and every copy kept in
// the recovery folder is the seeded database byte for byte.
TEST(VectorStoreCrash, MovingATableToBlocksOnOpen) {
  const auto seed = [](const std::string& dir) {
    {
      auto t = Table::create(dir, "t", 2);
      must(t.has_value());
      must(t->merge(rows_of(many(150, "v"), 2), std::nullopt).has_value());
      must(t->delete_where(Predicate::in(kId, {"m3", "m70"})).has_value());
    }
    must(testing::move_to_row_layout(dir + "/t.vtable/table.sqlite"));
  };
  const auto change = [](const std::string& dir) { (void)open_t(dir); };
  std::string expected;
  {
    test::TestTmpDir tmp;
    seed(tmp.path());
    change(tmp.path());
    expected = snapshot(tmp.path(), std::nullopt);
  }
  ASSERT_NE(expected.find("m149=v"), std::string::npos) << expected;
  // Each seed has its own creation stamp: the copies are compared with their own seed's file.
  kill_the_move_on_open({"move to blocks", seed, change}, 4, 5, 30000,
                        [&](const std::string& dir, const std::string& seeded, const std::string& where) {
                          for (const auto& e : fs::recursive_directory_iterator(dir)) {
                            // (A copy's temporary, left by a kill before it was renamed into place, is no copy.)
                            if (!e.is_regular_file() ||
                                e.path().string().find("/.fablewick-recovery/vectors/") == std::string::npos ||
                                e.path().filename().string().starts_with(".fablewick-write-"))
                              continue;
                            EXPECT_TRUE(file_bytes(e.path()) == seeded) << where << ": " << e.path();
                          }
                          EXPECT_EQ(snapshot(dir, std::nullopt), expected) << where;
                          EXPECT_FALSE(has_temp_entries(dir)) << where;
                        });
}

// A table whose source index is by source id alone (as tables were made before it went by
// row range) gets the new index on open, killed at every step of the move and at random
// moments: the next open finds every row, exactly one of the two indexes, a source's rows
// through it and a whole database, and leaves the new index.
TEST(VectorStoreCrash, MovingTheSourceIndexOnOpen) {
  const auto seed = [](const std::string& dir) {
    {
      auto t = Table::create(dir, "t", 2);
      must(t.has_value());
      auto rows = many(3000, "v");
      for (size_t i = 0; i < rows.size(); ++i) rows[i].source_ref.id = rows[i].chunk.source_ref.id = "c" + std::to_string(i % 30);
      must(t->merge(rows_of(rows, 2), std::nullopt).has_value());
    }
    must(testing::move_to_source_id_index(dir + "/t.vtable/table.sqlite"));
  };
  const auto change = [](const std::string& dir) { (void)open_t(dir); };
  const auto source_rows = [](const std::string& dir) {
    auto n = open_t(dir).count(Predicate::in(kSourceId, {"c7", "c29"}), "count_chunks");
    return n ? *n : 0;
  };
  std::string expected;
  {
    test::TestTmpDir tmp;
    seed(tmp.path());
    ASSERT_EQ(testing::source_indexes(tmp.path() + "/t.vtable/table.sqlite"), "chunks_source_id ");
    expected = snapshot(tmp.path(), std::nullopt);
  }
  kill_the_move_on_open({"move of the source index", seed, change}, 3, 9, 60000,
                        [&](const std::string& dir, const std::string&, const std::string& where) {
                          const std::string database = dir + "/t.vtable/table.sqlite";
                          const std::string indexes = testing::source_indexes(database);
                          EXPECT_TRUE(indexes == "chunks_source_id " || indexes == "chunks_range_source_id ")
                              << where << ": " << indexes;
                          EXPECT_EQ(snapshot(dir, std::nullopt), expected) << where;
                          EXPECT_EQ(source_rows(dir), 200u) << where;
                          EXPECT_EQ(testing::source_indexes(database), "chunks_range_source_id ") << where;
                          sqlite3* db = nullptr;
                          ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
                          std::string integrity;
                          sqlite3_exec(db, "PRAGMA integrity_check", [](void* text, int, char** values, char**) {
                            *static_cast<std::string*>(text) += values[0];
                            return 0;
                          }, &integrity, nullptr);
                          sqlite3_close(db);
                          EXPECT_EQ(integrity, "ok") << where;
                        });
}

}  // namespace
}  // namespace data::vector_store

#endif  // FABLEWICK_FAILPOINTS
