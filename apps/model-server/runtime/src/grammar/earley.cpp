// The Earley parser over the lexemes: a row is closed from its seed items (completed and
// predicted), and a lexeme is scanned into the next row. Rows never change once made.
#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "grammar/matcher_internal.h"

namespace fw::runtime::grammar {

namespace {

// Sorts (symbol, item index) pairs made in the order of their item indexes. A stable sort
// by the symbol alone then sorts the pairs: a large row (every member of a wide object
// waits in it) is sorted by radix in time linear in its pairs, a small one as usual.
void sort_by_symbol(std::vector<std::pair<uint32_t, uint32_t>>& v) {
  if (std::is_sorted(v.begin(), v.end())) return;  // often: members are made in order
  if (v.size() < 256) {
    std::sort(v.begin(), v.end());
    return;
  }
  uint32_t most = 0;
  for (const auto& e : v) most = std::max(most, e.first);
  constexpr unsigned kBits = 11;
  std::vector<std::pair<uint32_t, uint32_t>> other(v.size());
  std::array<uint32_t, (1u << kBits) + 1> count;
  for (unsigned shift = 0; shift < 32 && (shift == 0 || (most >> shift) != 0); shift += kBits) {
    count.fill(0);
    for (const auto& e : v) ++count[((e.first >> shift) & ((1u << kBits) - 1)) + 1];
    for (size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (const auto& e : v) other[count[(e.first >> shift) & ((1u << kBits) - 1)]++] = e;
    v.swap(other);
  }
}

}  // namespace

// Every step is linear in the items it makes: a completion reads only the parents that
// wait for its rule (through the earlier rows' `waiting` index), and a rule completed
// from one origin is completed once. A rule completed in the row it started in derived
// nothing, so it is nullable, and every parent waiting for it is advanced when it is read
// (the nullable step): such completions need no search at all.
void Earley::close(std::vector<Item> seeds) {
  Row row;
  const auto here = static_cast<uint32_t>(rows_.size());
  auto& seen = g_.row_items;
  auto& completed = g_.row_completed;  // (rule, origin) pairs already completed here
  seen.clear(2 * seeds.size());
  completed.clear(seeds.size());
  if (g_.predicted_in.size() != g_.rule_count) g_.predicted_in.assign(g_.rule_count, 0);
  if (++g_.predicted_epoch == 0) std::fill(g_.predicted_in.begin(), g_.predicted_in.end(), 0u), g_.predicted_epoch = 1;
  const uint32_t epoch = g_.predicted_epoch;
  auto& predicted = g_.predicted_in;
  // An item at its production's start is made only by predicting its rule, once a row:
  // it needs no lookup.
  auto add = [&](Item it) {
    const uint64_t key = (static_cast<uint64_t>(it.prod) << 40) ^ (static_cast<uint64_t>(it.dot) << 28) ^ it.origin;
    if ((it.dot == 0 && it.origin == here) || seen.insert(key)) row.items.push_back(it);
  };
  for (const auto& s : seeds) {
    // Seeds at a production's start are the start rule's, all of them: predicted already.
    if (s.dot == 0 && s.origin == here) predicted[g_.productions[s.prod].lhs] = epoch;
    add(s);
  }
  for (size_t k = 0; k < row.items.size(); ++k) {
    const Item it = row.items[k];
    const auto& p = g_.productions[it.prod];
    if (it.dot < p.rhs.size()) {
      const Symbol s = p.rhs[it.dot];
      if (is_terminal(s)) {
        row.scanning.emplace_back(terminal_of(s), static_cast<uint32_t>(k));
        continue;
      }
      const auto r = static_cast<uint32_t>(s);
      row.waiting.emplace_back(r, static_cast<uint32_t>(k));
      if (predicted[r] != epoch) {
        predicted[r] = epoch;
        for (const auto q : g_.by_lhs[r]) add(Item{q, 0, here});
      }
      if (g_.nullable[r]) add(Item{it.prod, it.dot + 1, it.origin});
    } else if (it.origin != here && completed.insert((static_cast<uint64_t>(p.lhs) << 32) | it.origin)) {
      const Row& from = *rows_[it.origin];
      auto at = std::lower_bound(from.waiting.begin(), from.waiting.end(), std::make_pair(p.lhs, uint32_t{0}));
      for (; at != from.waiting.end() && at->first == p.lhs; ++at) {
        const Item parent = from.items[at->second];
        add(Item{parent.prod, parent.dot + 1, parent.origin});
      }
    }
    if (it.dot == p.rhs.size() && p.lhs == g_.start && it.origin == 0) row.accepting = true;
  }
  sort_by_symbol(row.waiting);
  sort_by_symbol(row.scanning);
  // The terminals that may start here, in order: those the sorted scanning index names.
  for (const auto& [t, k] : row.scanning)
    if (row.allowed.empty() || row.allowed.back() != t) row.allowed.push_back(t);
  row.lex = g_.start_state(row.allowed);
  rows_.push_back(std::make_shared<const Row>(std::move(row)));
}

void Earley::start() {
  std::vector<Item> seeds;
  for (const auto q : g_.by_lhs[g_.start]) seeds.push_back(Item{q, 0, 0});
  close(std::move(seeds));
}

bool Earley::scan(const std::vector<uint32_t>& terminals) {
  const Row& last = *rows_.back();
  // The seeds in the row's order, as a walk over its items would find them.
  std::vector<uint32_t> at;
  for (const uint32_t t : terminals) {
    auto k = std::lower_bound(last.scanning.begin(), last.scanning.end(), std::make_pair(t, uint32_t{0}));
    for (; k != last.scanning.end() && k->first == t; ++k) at.push_back(k->second);
  }
  if (at.empty()) return false;
  if (terminals.size() > 1) std::sort(at.begin(), at.end());
  std::vector<Item> seeds;
  seeds.reserve(at.size());
  for (const uint32_t k : at) {
    const Item& it = last.items[k];
    seeds.push_back(Item{it.prod, it.dot + 1, it.origin});
  }
  close(std::move(seeds));
  return true;
}

}  // namespace fw::runtime::grammar
