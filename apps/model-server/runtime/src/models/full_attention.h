// The full-attention layers of both families (Qwen3's, and Qwen3.5's gated ones with
// partial rotary embedding): one decoding token as the phases of a parallel region
// (TextModel::FullStep), and a prompt's attention (TextModel::attention). Included by
// models/text_model.cpp only (see models/text_model.h).
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "models/text_model.h"

namespace fw::runtime::text_models {
namespace {

// A gated attention's output row scaled by the sigmoid of its gate, element by element.
inline void gate_row(float* o, const float* gt, int64_t n) {
  for (int64_t d = 0; d < n; ++d) o[d] *= 1.0f / (1.0f + std::exp(-gt[d]));
}

// One token through a full-attention layer and its MLP (h gains both outputs) as the
// phases of a parallel region: the q, k, v products (each thread normalising h itself),
// where the thread that completes a head's rows goes on with that head's norm, rotation and
// cache write (no barrier of their own); attention (see below); the output product adding
// into h; the gated pair (normalising h again); the down product adding into h. Every value
// is what the general path gives for one token. The step stays in place while its region
// runs (its phases point into it); consecutive layers' steps can share one region, since
// each phase waits for the one before.
//
// While the cache is short, a key/value head's attention is a short task: the thread that
// prepares the last of the head's query, key and value heads runs it whole in the products'
// phase, so the layer has four phases, not five (a phase end costs more than the task).
// Longer, attention, where the wide kernels take the head width, is one phase that every thread
// shares whatever the head counts, in two kinds of task: runs of positions scoring all query
// heads of a key/value head at once (each key read once), the thread completing a key/value
// head's positions normalising its rows; then runs of columns of the weighted values, each
// value row read once for the group. A column task waits for its head's rows only (tasks
// are claimed in order, so every score task is already claimed by then), not for a barrier.
// Every output is bit for bit what one thread attending a head alone gives (the prompt's
// rows), so the result depends neither on the thread count nor on how the runs fall.
// Otherwise one head per task.
struct TextModel::FullStep {
  const TextModel* m = nullptr;
  Layer* L = nullptr;
  KVCache* kv = nullptr;
  const float *cs = nullptr, *sn = nullptr;
  float *q = nullptr, *k = nullptr, *v = nullptr, *qs = nullptr, *gate = nullptr, *att = nullptr;
  int64_t p0 = 0, qw = 0;
  std::atomic<int32_t>* left = nullptr;  // rows still to come per head (see produce)
  // Attention in pieces: scores (query heads x ld); per key/value head, positions still to
  // score and whether its rows are normalised; the score runs per key/value head and their
  // length; the column runs per key/value head and their width.
  bool pieces = false;
  float* sc = nullptr;
  int64_t ld = 0, runs = 0, run_len = 0, slices = 0, col_w = 0;
  std::atomic<int32_t>* unscored = nullptr;
  std::atomic<int32_t>* normed = nullptr;
  // Short caches: each key/value head's attention runs inside the q, k, v phase, by the
  // thread that prepares the last of its heads (`waiting`: heads still to prepare per
  // key/value head); no phase of its own. The phase then walks the rows head group by head
  // group (the q rows of a group's query heads, its k rows, its v rows: row views), so that
  // a group's rows lie in the ranges of a few neighbouring threads and the groups'
  // attention falls to as many different threads (in q, k, v order the last threads would
  // hold every group's v rows, and run all of it).
  bool inline_attention = false;
  std::atomic<int32_t>* waiting = nullptr;
  // The head whose rows each run of the phase's rows is, in the phase's order.
  struct Span {
    int64_t begin, end, head;
  };
  std::vector<Span> spans;
  uint64_t laid_model = 0;
  const Layer* laid_for = nullptr;
  bool laid_inline = false;
  const float* laid_q = nullptr;
  const FullStep* laid_self = nullptr;
  XNorm in_norm, post_norm;
  Matrix views[kMostProducts];
  const Matrix* ws[kMostProducts] = {};
  float* ys[kMostProducts] = {};
  ProductLoop qkv, out, up, down;

  // A key/value head's attention is a thread's task while its keys and values (2 x len x
  // head_dim floats) are at most this many: 128 positions at head width 128. Past it the
  // attention is shared by every thread in a phase of its own.
  static constexpr int64_t kInlineAttentionFloats = 32768;

  // s: scratch for q, k, v, qs, gate and att (scratch_floats); counts: count_words;
  // scores: score_floats.
  void init(const TextModel& model, Layer& layer, KVCache& cache, const float* c, const float* s_, float* h, float* g,
            float* s, std::atomic<int32_t>* counts, float* scores) {
    m = &model;
    L = &layer;
    kv = &cache;
    cs = c;
    sn = s_;
    const int64_t Hq = m->cfg.heads, Hk = m->cfg.kv_heads, D = m->cfg.head_dim;
    qw = Hq * D * (L->attn.gated ? 2 : 1);
    q = s;
    k = q + qw;
    v = k + Hk * D;
    qs = v + Hk * D;
    gate = qs + Hq * D;
    att = gate + Hq * D;
    p0 = kv->offset();
    left = counts;
    // Rows still to come per head: q heads first (their rows, with the gate's if any), then
    // the k and v rows of each key/value head.
    for (int64_t i = 0; i < Hq + Hk; ++i)
      left[i].store(static_cast<int32_t>(i < Hq ? qw / Hq : 2 * D), std::memory_order_relaxed);
    pieces = attend_pieces_offered(D) && Hq % Hk == 0;
    if (pieces) {
      const int64_t len = p0 + 1;
      sc = scores;
      ld = score_stride(len);
      // Runs of 32 columns or more (the weighted sums' own step if wider), and as many runs
      // of positions, so that a score task reads about as many bytes as a column task.
      col_w = std::max<int64_t>(attend_column_step(), 32);
      if (D % col_w) col_w = attend_column_step();
      slices = D / col_w;
      run_len = (len + slices - 1) / slices;
      runs = (len + run_len - 1) / run_len;
      unscored = counts + Hq + Hk;
      normed = unscored + Hk;
      for (int64_t j = 0; j < Hk; ++j) {
        unscored[j].store(static_cast<int32_t>(len), std::memory_order_relaxed);
        normed[j].store(0, std::memory_order_relaxed);
      }
    }
    in_norm = XNorm{L->in_norm.data(), m->cfg.eps};
    post_norm = XNorm{L->post_norm.data(), m->cfg.eps};
    const int64_t G = Hq / Hk, qrows = qw / Hq;
    const int64_t unit = L->attn.q.tiles || L->attn.k.tiles || L->attn.v.tiles ? kTileRows : 2;
    inline_attention = Hq % Hk == 0 && 3 * Hk <= kMostProducts && (G * qrows) % unit == 0 && D % unit == 0 &&
                       2 * (p0 + 1) * D <= kInlineAttentionFloats;
    // The rows' order, views, spans and product loops stay from token to token while the
    // step serves the same layer of the same model in the same mode over the same buffers,
    // the loops only renewed (a step's memory is cold by the next token, streamed out by the
    // weights: rewriting less of it keeps this serial part short).
    // (And while the step has not moved: the loops point at its views.)
    const bool same =
        laid_model == m->serial && laid_for == L && laid_inline == inline_attention && laid_q == q && laid_self == this;
    if (!same) {
      laid_self = this;
      laid_model = m->serial;
      laid_for = L;
      laid_inline = inline_attention;
      laid_q = q;
      spans.clear();
      if (inline_attention) {
        int64_t at = 0;
        for (int64_t j = 0; j < Hk; ++j) {
          views[3 * j] = row_view(L->attn.q, j * G * qrows, (j + 1) * G * qrows);
          views[3 * j + 1] = row_view(L->attn.k, j * D, (j + 1) * D);
          views[3 * j + 2] = row_view(L->attn.v, j * D, (j + 1) * D);
          ys[3 * j] = q + j * G * qrows;
          ys[3 * j + 1] = k + j * D;
          ys[3 * j + 2] = v + j * D;
          for (int64_t i = 0; i < G; ++i, at += qrows) spans.push_back({at, at + qrows, j * G + i});
          spans.push_back({at, at + 2 * D, Hq + j});
          at += 2 * D;
        }
        for (int64_t i = 0; i < 3 * Hk; ++i) ws[i] = &views[i];
      } else {
        ws[0] = &L->attn.q;
        ws[1] = &L->attn.k;
        ws[2] = &L->attn.v;
        ys[0] = q;
        ys[1] = k;
        ys[2] = v;
        for (int64_t i = 0; i < Hq; ++i) spans.push_back({i * qrows, (i + 1) * qrows, i});
        // k rows of head j: qw + j D; v rows: qw + Hk D + j D.
        for (int64_t j = 0; j < Hk; ++j) spans.push_back({qw + j * D, qw + (j + 1) * D, Hq + j});
        for (int64_t j = 0; j < Hk; ++j) spans.push_back({qw + (Hk + j) * D, qw + (Hk + j + 1) * D, Hq + j});
      }
    }
    if (inline_attention) {
      waiting = counts + Hq + 3 * Hk;
      sc = scores;
      ld = score_stride(p0 + 1);
      for (int64_t j = 0; j < Hk; ++j) waiting[j].store(static_cast<int32_t>(G + 1), std::memory_order_relaxed);
    }
    if (same) {
      // (h and g, which the loops read and write, may have moved.)
      renew(qkv, h, nullptr);
      renew(out, att, h);
      renew(up, h, g);
      renew(down, g, h);
    } else {
      qkv = product_loop(inline_attention ? static_cast<int>(3 * Hk) : 3, ws, h, ys, &in_norm);
      out = product_add_loop(L->attn.o, att, h);
      up = product_gated_loop(L->gate, L->up, h, g, &post_norm);
      down = product_add_loop(L->down, g, h);
    }
  }
  static size_t scratch_floats(const Config& c) {
    return static_cast<size_t>(c.heads * c.head_dim * 2 + 2 * c.kv_heads * c.head_dim + 3 * c.heads * c.head_dim);
  }
  static size_t count_words(const Config& c) { return static_cast<size_t>(c.heads + 4 * c.kv_heads); }
  static int64_t score_stride(int64_t len) { return (len + 15) / 16 * 16; }
  static size_t score_floats(const Config& c, int64_t len) { return static_cast<size_t>(c.heads * score_stride(len)); }

  void prep(int64_t i) const {
    const Config& c = m->cfg;
    const int64_t Hq = c.heads, D = c.head_dim;
    if (i < Hq) {
      const float* src = q + i * D * (L->attn.gated ? 2 : 1);
      float* dst = qs + i * D;
      rms_norm(src, L->attn.q_norm.data(), D, c.eps, dst);
      if (L->attn.gated) std::memcpy(gate + i * D, src + D, static_cast<size_t>(D) * sizeof(float));
      rope_apply(dst, 1, D, m->rot_dims, cs, sn);
    } else {
      const int64_t hh = i - Hq;
      float* kd = kv->key(hh, p0);
      rms_norm(k + hh * D, L->attn.k_norm.data(), D, c.eps, kd);
      rope_apply(kd, 1, D, m->rot_dims, cs, sn);
      std::memcpy(kv->value(hh, p0), v + hh * D, static_cast<size_t>(D) * sizeof(float));
    }
  }
  // Counting down with acquire-release makes the rows other threads wrote visible to the
  // thread that takes a head's count to zero (and the heads other threads prepared to the
  // one that takes a group's count to zero).
  static void produce(const void* ctx, size_t ub, size_t ue, int w) {
    const FullStep& S = *static_cast<const FullStep*>(ctx);
    const Phase rows = S.qkv.phase();
    rows.body(rows.ctx, ub, ue, w);
    const int64_t Hq = S.m->cfg.heads, Hk = S.m->cfg.kv_heads, G = Hq / Hk;
    const int64_t total = S.qw + 2 * Hk * S.m->cfg.head_dim;
    const int64_t r0 = static_cast<int64_t>(ub) * S.qkv.step, r1 = std::min<int64_t>(total, static_cast<int64_t>(ue) * S.qkv.step);
    for (const Span& sp : S.spans) {
      const int32_t got = static_cast<int32_t>(std::max<int64_t>(0, std::min(sp.end, r1) - std::max(sp.begin, r0)));
      if (!got || S.left[sp.head].fetch_sub(got, std::memory_order_acq_rel) != got) continue;
      S.prep(sp.head);
      const int64_t j = sp.head < Hq ? sp.head / G : sp.head - Hq;
      if (S.inline_attention && S.waiting[j].fetch_sub(1, std::memory_order_acq_rel) == 1) S.attend_group(j);
    }
  }
  // The attention of key/value head j's query heads, whole: what the shared phase gives.
  void attend_group(int64_t j) const {
    const int64_t Hq = m->cfg.heads, Hk = m->cfg.kv_heads, D = m->cfg.head_dim, G = Hq / Hk;
    if (!pieces) return attend(this, static_cast<size_t>(j * G), static_cast<size_t>((j + 1) * G), 0);
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    const int64_t len = p0 + 1;
    float* rows = sc + j * G * ld;
    attend_scores(qs + j * G * D, D, static_cast<int>(G), kv->key(j, 0), len, D, scale, rows, ld);
    for (int64_t i = 0; i < G; ++i) softmax(rows + i * ld, len);
    attend_values(rows, ld, static_cast<int>(G), kv->value(j, 0), D, len, D, att + j * G * D, D);
    if (L->attn.gated) {
      for (int64_t hh = j * G; hh < (j + 1) * G; ++hh) {
        float* o = att + hh * D;
        const float* gt = gate + hh * D;
        gate_row(o, gt, D);
      }
    }
  }
  // The first phase prefetches as its product would.
  static void prefetch_qkv(const void* ctx, size_t ub, size_t ue, int w) {
    const FullStep& S = *static_cast<const FullStep*>(ctx);
    const Phase rows = S.qkv.phase();
    rows.prefetch(rows.ctx, ub, ue, w);
  }
  static void attend(const void* ctx, size_t b, size_t e, int) {
    const FullStep& S = *static_cast<const FullStep*>(ctx);
    const int64_t Hq = S.m->cfg.heads, Hk = S.m->cfg.kv_heads, D = S.m->cfg.head_dim;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    thread_local std::vector<float> sc;
    if (const size_t len = static_cast<size_t>(S.p0 + 2); sc.size() < len) sc.resize(len);
    for (int64_t hh = static_cast<int64_t>(b); hh < static_cast<int64_t>(e); ++hh) {
      const int64_t kh = hh / (Hq / Hk);
      attend_heads(S.qs + hh * D, Hq * D, 1, S.kv->key(kh, 0), S.kv->value(kh, 0), S.p0 + 1, D, scale, sc.data(),
                   S.att + hh * D, Hq * D);
      if (S.L->attn.gated) {
        float* o = S.att + hh * D;
        const float* gt = S.gate + hh * D;
        gate_row(o, gt, D);
      }
    }
  }
  // Score tasks [b, e): task t is run t % runs of key/value head t / runs, so a chunk of
  // tasks is at most a few runs of consecutive positions, each scored in one call.
  void score(int64_t b, int64_t e) const {
    const int64_t Hq = m->cfg.heads, Hk = m->cfg.kv_heads, D = m->cfg.head_dim, G = Hq / Hk;
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    const int64_t len = p0 + 1;
    for (int64_t t = b; t < e;) {
      const int64_t kh = t / runs, r0 = t % runs, r1 = std::min<int64_t>(runs, r0 + e - t);
      const int64_t a = r0 * run_len, z = std::min(len, r1 * run_len);
      float* rows = sc + kh * G * ld;
      attend_scores(qs + kh * G * D, D, static_cast<int>(G), kv->key(kh, a), z - a, D, scale, rows + a, ld);
      // The thread scoring a key/value head's last positions normalises its rows (the
      // others' scores are visible to it through the count), then says they are ready.
      const int32_t got = static_cast<int32_t>(z - a);
      if (unscored[kh].fetch_sub(got, std::memory_order_acq_rel) == got) {
        for (int64_t i = 0; i < G; ++i) softmax(rows + i * ld, len);
        normed[kh].store(1, std::memory_order_release);
      }
      t += r1 - r0;
    }
  }
  // Column tasks [b, e): task t is column run t % slices of key/value head t / slices, for
  // every query head of that head, once its rows are normalised; then the gate, if any, on
  // those columns.
  void weigh(int64_t b, int64_t e) const {
    const int64_t Hq = m->cfg.heads, Hk = m->cfg.kv_heads, D = m->cfg.head_dim, G = Hq / Hk;
    const int64_t len = p0 + 1;
    for (int64_t t = b; t < e; ++t) {
      const int64_t kh = t / slices, c = t % slices * col_w;
      // Spin briefly, then yield (the thread normalising may have lost its core).
      for (int spins = 0; !normed[kh].load(std::memory_order_acquire); ++spins) {
        if (spins < 2000) _mm_pause();
        else std::this_thread::yield();
      }
      attend_values(sc + kh * G * ld, ld, static_cast<int>(G), kv->value(kh, 0) + c, D, len, col_w, att + kh * G * D + c, D);
      if (L->attn.gated) {
        for (int64_t hh = kh * G; hh < (kh + 1) * G; ++hh) {
          float* o = att + hh * D;
          const float* gt = gate + hh * D;
          gate_row(o + c, gt + c, col_w);
        }
      }
    }
  }
  // The attention phase: the score tasks of every key/value head, then the column tasks.
  static void attend_pieces(const void* ctx, size_t b, size_t e, int) {
    const FullStep& S = *static_cast<const FullStep*>(ctx);
    const int64_t scores = S.m->cfg.kv_heads * S.runs, ub = static_cast<int64_t>(b), ue = static_cast<int64_t>(e);
    if (ub < scores) S.score(ub, std::min(ue, scores));
    if (ue > scores) S.weigh(std::max(ub, scores) - scores, ue - scores);
  }
  static constexpr int kMostPhases = kLayerPhases;
  // Writes the step's phases (at most kMostPhases); returns how many.
  int phases(Phase* ph) const {
    const Phase rows = qkv.phase();
    int n = 0;
    ph[n++] = Phase{rows.n, rows.grain, produce, this, prefetch_qkv};
    if (inline_attention) {
      // (The attention ran in the phase above.)
    } else if (pieces) {
      const size_t Hk = static_cast<size_t>(m->cfg.kv_heads);
      // A column task waits for its head's score tasks: claimed in order.
      ph[n++] = Phase{Hk * static_cast<size_t>(runs + slices), 1, attend_pieces, this, nullptr, true};
    } else {
      ph[n++] = Phase{static_cast<size_t>(m->cfg.heads), 1, attend, this};
    }
    ph[n++] = out.phase();
    ph[n++] = up.phase();
    ph[n++] = down.phase();
    return n;
  }
};

// Adds the attention output of the n tokens x into h.
// x: the tokens' inputs before their norm xn.
inline void TextModel::attention(Layer& L, KVCache& kv, const float* x, const XNorm* xn, int64_t n, RopeTable& rt,
                                 float* h, const ImageRows* mm) {
  const int64_t Hq = cfg.heads, Hk = cfg.kv_heads, D = cfg.head_dim;
  const int64_t qw = Hq * D * (L.attn.gated ? 2 : 1);
  Buffer<float> q(static_cast<size_t>(n * qw)), k(static_cast<size_t>(n * Hk * D)), v(static_cast<size_t>(n * Hk * D));
  const Matrix* ws[3] = {&L.attn.q, &L.attn.k, &L.attn.v};
  float* ys[3] = {q.data(), k.data(), v.data()};
  if (n == 1) {
    matvec_many(3, ws, x, ys, xn);
  } else {
    // The three products in one pass over the normalised rows (quantised once).
    Buffer<float> normed(static_cast<size_t>(n * cfg.hidden));
    matmul_many(3, ws, x, n, ys, xn, normed.data());
  }
  const int64_t p0 = kv.offset();
  kv.reserve(p0 + n);
  Buffer<float> qs(static_cast<size_t>(n * Hq * D)), gate(L.attn.gated ? static_cast<size_t>(n * Hq * D) : 0);
  const int64_t at = p0 + kv.position_shift();
  if (!mm) rt.ensure(serial, at, n, rot_dims, cfg.rope_theta);
  parallel_for(static_cast<size_t>(n), 1, [&](size_t tb, size_t te, int) {
   for (int64_t t = static_cast<int64_t>(tb); t < static_cast<int64_t>(te); ++t) {
    const float* cs = mm ? nullptr : rt.cos_at(at + t);
    const float* sn = mm ? nullptr : rt.sin_at(at + t);
    for (int64_t hh = 0; hh < Hq; ++hh) {
      const float* src = q.data() + t * qw + hh * D * (L.attn.gated ? 2 : 1);
      float* dst = qs.data() + (t * Hq + hh) * D;
      rms_norm(src, L.attn.q_norm.data(), D, cfg.eps, dst);
      if (L.attn.gated) std::memcpy(gate.data() + (t * Hq + hh) * D, src + D, static_cast<size_t>(D) * sizeof(float));
    }
    if (mm) rotate_multimodal(qs.data() + t * Hq * D, Hq, mm, t);
    else rope_apply(qs.data() + t * Hq * D, Hq, D, rot_dims, cs, sn);
    for (int64_t hh = 0; hh < Hk; ++hh) {
      float* kd = kv.key(hh, p0 + t);
      rms_norm(k.data() + (t * Hk + hh) * D, L.attn.k_norm.data(), D, cfg.eps, kd);
      if (mm) rotate_multimodal(kd, 1, mm, t);
      else rope_apply(kd, 1, D, rot_dims, cs, sn);
      std::memcpy(kv.value(hh, p0 + t), v.data() + (t * Hk + hh) * D, static_cast<size_t>(D) * sizeof(float));
    }
   }
  });
  kv.set_length(p0 + n);
  if (mm) kv.set_position_shift(mm->next_position - (p0 + n));
  Buffer<float> att(static_cast<size_t>(n * Hq * D));
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  // Heads in parallel at every length: the caller would otherwise hold every worker up. A
  // task is one head for a few consecutive tokens, which share each key and value load
  // (each token's result is exactly what it alone would get).
  constexpr int64_t kTokensPerTask = 8;
  const int64_t blocks = (n + kTokensPerTask - 1) / kTokensPerTask;
  parallel_for(static_cast<size_t>(blocks * Hq), 1, [&](size_t b, size_t e, int) {
    // Scores in this thread's scratch, which only grows (no allocation per task).
    thread_local std::vector<float> sc;
    if (const size_t need = static_cast<size_t>(kTokensPerTask * (p0 + n + kTokensPerTask)); sc.size() < need) sc.resize(need);
    for (size_t task = b; task < e; ++task) {
      // The last tokens first: a token attends to every position before it, so the tasks
      // grow along the prompt, and chunks claimed longest first leave short ones for last
      // (in prompt order the loop ended on its longest chunks, most threads idle).
      const int64_t t0 = (blocks - 1 - static_cast<int64_t>(task) / Hq) * kTokensPerTask, hh = static_cast<int64_t>(task) % Hq;
      const int nt = static_cast<int>(std::min(kTokensPerTask, n - t0));
      const int64_t kh = hh / (Hq / Hk);
      attend_heads(qs.data() + (t0 * Hq + hh) * D, Hq * D, nt, kv.key(kh, 0), kv.value(kh, 0), p0 + t0 + 1, D, scale,
                   sc.data(), att.data() + (t0 * Hq + hh) * D, Hq * D);
      if (L.attn.gated) {
        for (int64_t t = t0; t < t0 + nt; ++t) {
          float* o = att.data() + (t * Hq + hh) * D;
          const float* gt = gate.data() + (t * Hq + hh) * D;
          gate_row(o, gt, D);
        }
      }
    }
  });
  matmul_add(L.attn.o, att.data(), n, h);
}

}  // namespace
}  // namespace fw::runtime::text_models
