/* The draws of the random hot deck: for every part (a recipient's cells
 * that one donor fills) a donor of its pool, drawn from the streams of its
 * class (rng.h).
 *
 * No pool's donor list is kept: a pool is the rows of its class whose
 * missing pattern shares no variable with the pool's mask, so a draw
 * proposes rows and rejects those outside the pool: rows of the class
 * (uniformly, or by weight), under srswor those of the lowest bucket of
 * uses that holds a row of the pool, under limits those with uses left.
 * After kTries rejections it lists the pool's qualifying rows and draws
 * among them, keeping the list for the pool's later recipients where it
 * stays valid. Each way is exact in distribution, so the mixture is too,
 * and a draw costs about one proposal while its pool is not a small share
 * of the rows proposed. The counter of a draw is (item, draw, imputation,
 * attempt): the item is the recipient's position among the rows of its
 * class, the draw the part's number among the recipient's parts, the
 * attempt the try. So a draw depends on its class alone, and classes run
 * on any thread in any order with the same result.
 *
 * The bootstrap resample of "abb" is drawn the same way: slot s of a pool
 * is a uniform row of the pool from the bootstrap stream, at the position
 * of the pool's first recipient, draw s; recipients draw slots, so only
 * the slots used are drawn. Pool sizes come from counts over the subsets
 * of the pool's mask (count_needed()).
 *
 * The imputations are drawn one after another (the classes of each on the
 * threads), each into one donor per part, which is then written to the
 * cells of the result: a variable's donors per imputation, so that m
 * imputations cost the result and one donor per part, not m per part.
 *
 * Memory: the caller's arrays, call scratch from R_alloc on the main thread,
 * a few tables of one int per part (malloc'd once the result is allocated,
 * freed before any R error), and per thread one class's scratch in
 * std::vector. R's API is called only on the main thread, before the
 * threads start and after they end (the draws are not interrupted: they
 * cost less than the set-up in R); a thread catches its own exceptions and
 * the error is raised after every vector is gone.
 */
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include "rng.h"

namespace zsearch {

namespace {

enum Selection { kSrswr = 0, kSrswor = 1, kWeighted = 2, kAbb = 3 };

/* Proposals before a pool is enumerated: a pool below 1/8 of its class is
 * then enumerated with probability above 1 - e^-4 per draw. */
const uint32_t kTries = 32;

/* Resampled slots kept per class under limits before the cache is dropped
 * (it holds pure functions of the stream, so dropping it changes no draw). */
const size_t kCacheMax = (size_t)1 << 18;

struct Problem {
  int n, words, npool, nclass, nparts, m, sel;
  bool complete; /* every pool the complete rows of its class */
  const uint64_t *rmask; /* per pattern, `words` words */
  const uint64_t *pmask; /* per pool */
  const int *crow, *cstart;  /* rows by class, ascending (0-based) */
  const int *cpid;           /* the pattern of each of them (1-based): a class's rows and
                              * patterns lie together, which a draw reads at random */
  const int *rec, *rec_pool; /* per part: row and pool, 1-based, parts in row order */
  const int *ppos;           /* per part, the position of its row in its class */
  const int *kparts, *kstart;     /* parts by class, in row order (kparts under limits only) */
  const int *qparts, *qstart;     /* parts by pool, in row order (qparts without limits only) */
  const int *qfirst;              /* per pool, its first part */
  const int *kpools, *kpstart;    /* pools by class, in the order of their first part */
  const double *w;     /* weights, or NULL */
  const double *limit; /* uses per row, or NULL when there are none */
  const int *dstreams, *bstreams; /* nstreams (>= nclass) x 3; the imputation is set here */
  R_xlen_t nstreams;
  int *nd;             /* per pool, its size for "abb" (set in imputation 1, read after) */
  int *out;            /* per part, its donor in the imputation being drawn (0-based, -1 none) */

  int pool(int p) const { return rec_pool[p] - 1; }
  /* the part's number among its row's parts, which are consecutive */
  int ord(int p) const {
    int t = 0;
    while (p - t > 0 && rec[p - t - 1] == rec[p]) ++t;
    return t;
  }
};

/* A map from 64-bit keys to counts, open addressing with linear probing
 * (a file-local type: the library exports nothing of it). */
class Table {
 public:
  void clear() {
    key_.clear();
    val_.clear();
    used_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }
  /* The value of `k`, inserted as 0 when `insert`; NULL when absent. */
  long long *find(uint64_t k, bool insert) {
    if (insert && 2 * (size_ + 1) > used_.size()) grow();
    if (used_.empty()) return nullptr;
    const size_t mask = used_.size() - 1;
    for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) {
        if (!insert) return nullptr;
        used_[i] = 1;
        key_[i] = k;
        val_[i] = 0;
        ++size_;
        return &val_[i];
      }
      if (key_[i] == k) return &val_[i];
    }
  }

 private:
  static size_t hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    return (size_t)k;
  }
  void grow() {
    std::vector<uint64_t> k0;
    std::vector<long long> v0;
    std::vector<char> u0;
    k0.swap(key_);
    v0.swap(val_);
    u0.swap(used_);
    const size_t cap = u0.empty() ? 64 : 2 * u0.size();
    key_.assign(cap, 0);
    val_.assign(cap, 0);
    used_.assign(cap, 0);
    size_ = 0;
    for (size_t i = 0; i < u0.size(); ++i)
      if (u0[i]) *find(k0[i], true) = v0[i];
  }
  std::vector<uint64_t> key_;
  std::vector<long long> val_;
  std::vector<char> used_;
  size_t size_ = 0;
};

/* One class and imputation at a time; the vectors keep their capacity. */
struct Worker {
  const Problem &P;
  int k = 0, nc = 0;
  const int *rows = nullptr, *pids = nullptr; /* the class's rows and their patterns */
  zrng::Stream ds, bs;
  std::vector<double> cum, left;
  std::vector<int> uses, list, level;
  int *nd = nullptr;
  std::vector<double> lcum;
  std::vector<int> pat_seen, pat_list, pat_count;
  Table slots; /* (pool, slot) -> class index */
  /* Under limits, a pool drawn from by listing keeps its list: the rows (or
   * the resample's slots) that had uses left, taken out once found used
   * up, with a Fenwick tree of their weights for "weighted". */
  struct Cache {
    std::vector<int> cand;
    std::vector<double> wt, fen;
    size_t live = 0;
  };
  std::vector<int> cache_of;
  std::vector<Cache> caches;
  size_t cached = 0;
  /* Under limits, the class's rows with uses left, which proposals come
   * from (uniformly, or by weight through `open_w`), so that a pool's
   * share among them decides the cost, not its share of the class. */
  std::vector<int> open, where;
  Cache open_w;

  explicit Worker(const Problem &p) : P(p) {}

  bool in_pool(int i, int q) const {
    const uint64_t *a = P.rmask + (size_t)(pids[i] - 1) * P.words;
    const uint64_t *b = P.pmask + (size_t)q * P.words;
    for (int t = 0; t < P.words; ++t)
      if (a[t] & b[t]) return false;
    return true;
  }

  /* A class index proposed by weight: the first whose running total
   * exceeds u times the total (rows of weight 0 are never proposed). */
  int by_weight(double u) const {
    const double t = u * cum[nc];
    int i = (int)(std::upper_bound(cum.begin() + 1, cum.begin() + nc + 1, t) - cum.begin()) - 1;
    if (i >= nc) i = nc - 1;
    while (i > 0 && P.w[rows[i]] <= 0) --i; /* u * total rounded up to the total */
    return i;
  }

  int propose(uint32_t item, uint32_t draw, uint32_t att) const {
    if (P.sel == kWeighted) return by_weight(zrng::uniform(ds, item, draw, att));
    return (int)zrng::below(ds, item, draw, (uint32_t)nc, att);
  }

  /* The rows of pool q that `ok` keeps, ascending, into `list`. */
  template <class F> void enumerate(int q, F ok) {
    list.clear();
    for (int i = 0; i < nc; ++i)
      if (in_pool(i, q) && ok(i)) list.push_back(i);
  }

  /* A row of `list` by weight, or -1 when none has weight. */
  int pick_weighted(double u) {
    lcum.resize(list.size() + 1);
    lcum[0] = 0;
    for (size_t j = 0; j < list.size(); ++j) lcum[j + 1] = lcum[j] + P.w[rows[list[j]]];
    const double total = lcum[list.size()];
    if (!(total > 0)) return -1;
    const double t = u * total;
    size_t j = (size_t)(std::upper_bound(lcum.begin() + 1, lcum.end(), t) - lcum.begin()) - 1;
    if (j >= list.size()) j = list.size() - 1;
    while (j > 0 && P.w[rows[list[j]]] <= 0) --j;
    return list[j];
  }

  /* A row drawn among `list` as the selection says, at the attempt after
   * the tries; -1 for none. */
  int pick_listed(uint32_t item, uint32_t draw) {
    if (list.empty()) return -1;
    if (P.sel == kWeighted) return pick_weighted(zrng::uniform(ds, item, draw, kTries));
    return list[zrng::below(ds, item, draw, (uint32_t)list.size(), kTries)];
  }

  /* The size of pool q, from the class's table of patterns. */
  int pool_size(int q) {
    long long s = 0;
    for (size_t u = 0; u < pat_list.size(); ++u) {
      const uint64_t *a = P.rmask + (size_t)pat_list[u] * P.words;
      const uint64_t *b = P.pmask + (size_t)q * P.words;
      bool ok = true;
      for (int t = 0; t < P.words && ok; ++t) ok = !(a[t] & b[t]);
      if (ok) s += pat_count[u];
    }
    return (int)s;
  }

  static int bits_set(uint64_t x) {
    int c = 0;
    for (; x; x &= x - 1) ++c;
    return c;
  }

  /* The sizes of the class's pools that "abb" resamples (those of more
   * than one recipient; all of them under limits), once for all
   * imputations. By inclusion and exclusion over the subsets S of a pool's
   * mask, size = sum of (-1)^|S| times the rows missing all of S, those
   * counts gathered from the subsets of the class's patterns; where the
   * subsets would be too many, from the table of patterns, pool by pool. */
  std::vector<int> need;
  void count_pools() {
    need.clear();
    for (int t = P.kpstart[k]; t < P.kpstart[k + 1]; ++t) {
      const int q = P.kpools[t];
      nd[q] = -1;
      if (P.limit || P.qstart[q + 1] - P.qstart[q] > 1) need.push_back(q);
    }
    count_needed();
  }

  /* The sizes of the pools `need` of the class into nd. */
  void count_needed() {
    if (need.empty()) return;
    if (P.complete) {
      const int size = pool_size(need[0]);
      for (int q : need) nd[q] = size;
      return;
    }
    bool fast = P.words == 1;
    double sum = 0;
    const double budget = 64.0 * nc + 1048576.0;
    for (size_t u = 0; fast && u < pat_list.size(); ++u) {
      const int b = bits_set(P.rmask[pat_list[u]]);
      fast = b <= 40 && (sum += std::ldexp(1.0, b)) <= budget;
    }
    for (size_t t = 0; fast && t < need.size(); ++t) {
      const int b = bits_set(P.pmask[need[t]]);
      fast = b <= 40 && (sum += std::ldexp(1.0, b)) <= budget;
    }
    if (!fast) {
      for (int q : need) nd[q] = pool_size(q);
      return;
    }
    Table rows_missing;
    for (int q : need) {
      const uint64_t m = P.pmask[q];
      for (uint64_t x = m;; x = (x - 1) & m) {
        rows_missing.find(x, true);
        if (!x) break;
      }
    }
    for (size_t u = 0; u < pat_list.size(); ++u) {
      const uint64_t m = P.rmask[pat_list[u]];
      for (uint64_t x = m;; x = (x - 1) & m) {
        long long *c = rows_missing.find(x, false);
        if (c) *c += pat_count[u];
        if (!x) break;
      }
    }
    for (int q : need) {
      const uint64_t m = P.pmask[q];
      long long size = 0;
      for (uint64_t x = m;; x = (x - 1) & m) {
        const long long c = *rows_missing.find(x, false);
        size += (bits_set(x) & 1) ? -c : c;
        if (!x) break;
      }
      nd[q] = (int)size;
    }
  }

  /* The class index in slot `slot` of pool q's bootstrap resample: a
   * row of the pool, uniform or (with weights) by weight, -1 when it is
   * empty. */
  int slot_row(int q, uint32_t slot, bool cache) {
    const int64_t key = (int64_t)q * 4294967296LL + slot;
    if (cache) {
      const long long *v = slots.find((uint64_t)key, false);
      if (v) return (int)*v;
    }
    const int f = P.qfirst[q];
    const uint32_t item = (uint32_t)P.ppos[f], base = (uint32_t)P.ord(f) << 16;
    int got = -1;
    for (uint32_t t = 0; t < kTries && got < 0; ++t) {
      const int i = P.w ? by_weight(zrng::uniform(bs, item, slot, base | t))
                        : (int)zrng::below(bs, item, slot, (uint32_t)nc, base | t);
      if (in_pool(i, q)) got = i;
    }
    if (got < 0) {
      enumerate(q, [](int) { return true; });
      if (list.empty()) return -1;
      got = P.w ? pick_weighted(zrng::uniform(bs, item, slot, base | kTries))
                : list[zrng::below(bs, item, slot, (uint32_t)list.size(), base | kTries)];
    }
    if (cache) {
      if (slots.size() >= kCacheMax) slots.clear();
      *slots.find((uint64_t)key, true) = got;
    }
    return got;
  }

  void at_class(int kk) {
    k = kk;
    rows = P.crow + P.cstart[k];
    pids = P.cpid + P.cstart[k];
    nc = P.cstart[k + 1] - P.cstart[k];
  }

  void set_class(int kk, int j) {
    at_class(kk);
    ds = zrng::stream_row(P.dstreams, P.nstreams, k);
    bs = zrng::stream_row(P.bstreams, P.nstreams, k);
    ds.imp = bs.imp = (uint32_t)(j + 1);
    if (P.w) {
      cum.assign(nc + 1, 0.0);
      for (int i = 0; i < nc; ++i) cum[i + 1] = cum[i] + P.w[rows[i]];
    }
    if (P.limit) {
      left.resize(nc);
      for (int i = 0; i < nc; ++i) left[i] = P.limit[rows[i]];
    } else {
      left.clear();
    }
    uses.assign(nc, 0);
    slots.clear();
    if (P.sel == kAbb) patterns_of_class();
  }

  /* The class's distinct patterns and their counts, for pool sizes. */
  void patterns_of_class() {
    pat_list.clear();
    pat_count.clear();
    for (int i = 0; i < nc; ++i) {
      const int u = pids[i] - 1;
      if (pat_seen[u] == 0) {
        pat_list.push_back(u);
        pat_count.push_back(0);
        pat_seen[u] = (int)pat_list.size();
      }
      ++pat_count[pat_seen[u] - 1];
    }
    for (int u : pat_list) pat_seen[u] = 0;
  }

  void put(int part, int, int i) { P.out[part] = i < 0 ? -1 : rows[i]; }

  /* Unlimited srswr, weighted and abb: pool by pool, every draw on its own. */
  void free_pool(int q, int j) {
    const int a = P.qstart[q], b = P.qstart[q + 1];
    bool listed = false;
    if (P.sel == kWeighted && !(cum[nc] > 0)) {
      for (int t = a; t < b; ++t) put(P.qparts[t], j, -1);
      return;
    }
    /* A lone recipient takes a uniform slot of a resample of uniform rows:
     * a uniform row, slot 0, without counting the pool. */
    const int size = P.sel == kAbb && b - a > 1 ? nd[q] : 0;
    for (int t = a; t < b; ++t) {
      const int p = P.qparts[t];
      const uint32_t item = (uint32_t)P.ppos[p], draw = (uint32_t)P.ord(p);
      if (P.sel == kAbb) {
        if (b - a == 1) put(p, j, slot_row(q, 0, false));
        else put(p, j, size ? slot_row(q, zrng::below(ds, item, draw, (uint32_t)size), false) : -1);
        continue;
      }
      int got = -1;
      if (!listed) {
        for (uint32_t at = 0; at < kTries && got < 0; ++at) {
          const int i = propose(item, draw, at);
          if (in_pool(i, q)) got = i;
        }
      }
      if (got < 0) {
        if (!listed) enumerate(q, [](int) { return true; });
        listed = true;
        got = pick_listed(item, draw);
      }
      put(p, j, got);
    }
  }

  /* Unlimited srswor: the donors at the pool's lowest count of uses, each
   * drawn once before any is drawn again. The class's rows sit in buckets
   * by their count of uses; a draw proposes rows of the lowest bucket that
   * can hold a row of the pool, which is the pool's lowest count once a
   * row of the pool is found in it. When proposals fail, that bucket's rows
   * of the pool are listed (none: the next bucket) and kept for the pool's
   * later recipients, taken out as they serve. */
  std::vector<std::vector<int>> bucket;
  std::vector<int> bpos;

  void buckets_init() {
    for (auto &v : bucket) v.clear();
    if (bucket.empty()) bucket.resize(1);
    bucket[0].resize(nc);
    bpos.resize(nc);
    for (int i = 0; i < nc; ++i) {
      bucket[0][i] = i;
      bpos[i] = i;
    }
  }

  void bucket_up(int i) {
    const int u = uses[i];
    std::vector<int> &from = bucket[u];
    const int last = from.back();
    from[bpos[i]] = last;
    bpos[last] = bpos[i];
    from.pop_back();
    if ((int)bucket.size() <= u + 1) bucket.resize(u + 2);
    bpos[i] = (int)bucket[u + 1].size();
    bucket[u + 1].push_back(i);
    ++uses[i];
  }

  void srswor_pool(int q, int j) {
    int lev = 0;
    bool listed = false;
    for (int t = P.qstart[q]; t < P.qstart[q + 1]; ++t) {
      const int p = P.qparts[t];
      const uint32_t item = (uint32_t)P.ppos[p], draw = (uint32_t)P.ord(p);
      int got = -1;
      uint32_t at = 0;
      while (lev < (int)bucket.size() && bucket[lev].empty()) ++lev;
      if (!listed && lev < (int)bucket.size()) {
        const std::vector<int> &bk = bucket[lev];
        for (; at < kTries && got < 0; ++at) {
          const int i = bk[zrng::below(ds, item, draw, (uint32_t)bk.size(), at)];
          if (in_pool(i, q)) got = i;
        }
      }
      at = kTries;
      while (got < 0) {
        if (!listed || list.empty()) {
          /* the pool's rows in the lowest bucket that has any */
          list.clear();
          for (; lev < (int)bucket.size(); ++lev) {
            for (int i : bucket[lev])
              if (in_pool(i, q)) list.push_back(i);
            if (!list.empty()) break;
          }
          if (list.empty()) break;
          std::sort(list.begin(), list.end());
          listed = true;
        }
        const uint32_t k2 = zrng::below(ds, item, draw, (uint32_t)list.size(), at++);
        const int i = list[k2];
        list[k2] = list.back();
        list.pop_back();
        if (uses[i] == lev) got = i;
      }
      if (got >= 0) bucket_up(got);
      put(p, j, got);
    }
  }

  int cand_row(int q, int c) { return P.sel == kAbb ? slot_row(q, (uint32_t)c, true) : c; }

  static void fen_add(std::vector<double> &f, size_t j, double x) {
    for (size_t i = j + 1; i < f.size(); i += i & (~i + 1)) f[i] += x;
  }

  static void fen_build(Cache &c) {
    c.fen.assign(c.wt.size() + 1, 0.0);
    for (size_t j = 0; j < c.wt.size(); ++j) fen_add(c.fen, j, c.wt[j]);
  }

  /* The first position whose running weight exceeds u times the total. */
  static size_t fen_find(const Cache &c, double u) {
    const size_t n = c.wt.size();
    double total = 0;
    for (size_t i = n; i > 0; i -= i & (~i + 1)) total += c.fen[i];
    double t = u * total;
    size_t pos = 0, step = 1;
    while (step * 2 <= n) step *= 2;
    for (; step; step /= 2) {
      if (pos + step <= n && c.fen[pos + step] <= t) {
        pos += step;
        t -= c.fen[pos];
      }
    }
    return pos < n ? pos : n - 1;
  }

  /* Lists pool q's candidates with uses left. The lists of a class are
   * dropped together past a bound on their total, which keeps memory in
   * proportion to the class; that happens at the same part on every run,
   * so the draws stay those of the seed. */
  void build_cache(int q) {
    if (cached > 4 * (size_t)nc + 65536) {
      for (size_t t = 0; t < caches.size(); ++t) caches[t] = Cache();
      for (int t = P.kstart[k]; t < P.kstart[k + 1]; ++t) cache_of[P.pool(P.kparts[t])] = -1;
      caches.clear();
      cached = 0;
    }
    Cache c;
    if (P.sel == kSrswor) {
      /* the caller fills the list */
    } else if (P.sel == kAbb) {
      for (int s = 0; s < nd[q]; ++s)
        if (left[slot_row(q, (uint32_t)s, true)] > 0) c.cand.push_back(s);
    } else {
      enumerate(q, [this](int i) { return left[i] > 0; });
      c.cand = list;
    }
    if (P.sel == kWeighted) {
      c.wt.resize(c.cand.size());
      for (size_t j = 0; j < c.cand.size(); ++j) {
        c.wt[j] = P.w[rows[c.cand[j]]];
        if (c.wt[j] > 0) ++c.live;
      }
      fen_build(c);
    }
    cached += c.cand.size();
    cache_of[q] = (int)caches.size();
    caches.push_back(std::move(c));
  }

  /* A candidate of pool q's list with uses left, uniformly or by weight,
   * from the attempts after the tries; used-up ones found on the way are
   * taken out. -1 when none is left. */
  int from_cache(int q, uint32_t item, uint32_t draw) {
    Cache &c = caches[cache_of[q]];
    uint32_t at = kTries;
    int misses = 0;
    for (;;) {
      if (P.sel != kWeighted) {
        if (c.cand.empty()) return -1;
        const uint32_t j = zrng::below(ds, item, draw, (uint32_t)c.cand.size(), at++);
        const int i = cand_row(q, c.cand[j]);
        if (left[i] > 0) return i;
        c.cand[j] = c.cand.back();
        c.cand.pop_back();
        continue;
      }
      if (!c.live) return -1;
      const size_t j = fen_find(c, zrng::uniform(ds, item, draw, at++));
      if (c.wt[j] > 0) {
        const int i = c.cand[j];
        if (left[i] > 0) return i;
        fen_add(c.fen, j, -c.wt[j]);
        c.wt[j] = 0;
        --c.live;
      } else if (++misses > 64) {
        /* rounding in the tree lands on taken-out rows: sum it afresh */
        fen_build(c);
        misses = 0;
      }
    }
  }

  /* srswor under limits: pool q's rows with uses left at its lowest count
   * of uses, listed once per count and taken out as they serve or run out
   * (a row that left the list never comes back to that count). */
  int srswor_cached(int q, uint32_t item, uint32_t draw) {
    uint32_t at = kTries;
    for (;;) {
      if (cache_of[q] < 0 || caches[cache_of[q]].cand.empty()) {
        enumerate(q, [this](int i) { return left[i] > 0; });
        if (list.empty()) return -1;
        int low = INT_MAX;
        for (int i : list) low = std::min(low, uses[i]);
        size_t keep = 0;
        for (int i : list)
          if (uses[i] == low) list[keep++] = i;
        list.resize(keep);
        level[q] = low;
        if (cache_of[q] < 0) build_cache(q);
        caches[cache_of[q]].cand = list;
        cached += list.size();
      }
      std::vector<int> &c = caches[cache_of[q]].cand;
      const uint32_t j = zrng::below(ds, item, draw, (uint32_t)c.size(), at++);
      const int i = c[j];
      if (left[i] > 0 && uses[i] == level[q]) return i;
      c[j] = c.back();
      c.pop_back();
    }
  }

  void open_rows() {
    open.clear();
    where.assign(nc, -1);
    for (int i = 0; i < nc; ++i) {
      if (left[i] > 0) {
        where[i] = (int)open.size();
        open.push_back(i);
      }
    }
    if (P.sel == kWeighted) {
      open_w = Cache();
      open_w.wt.resize(nc);
      for (int i = 0; i < nc; ++i) {
        open_w.wt[i] = left[i] > 0 ? P.w[rows[i]] : 0.0;
        if (open_w.wt[i] > 0) ++open_w.live;
      }
      fen_build(open_w);
    }
  }

  /* A row with uses left, or -1 (none, or a rounding miss of the tree). */
  int propose_open(uint32_t item, uint32_t draw, uint32_t att) const {
    if (P.sel == kWeighted) {
      if (!open_w.live) return -1;
      const size_t j = fen_find(open_w, zrng::uniform(ds, item, draw, att));
      return open_w.wt[j] > 0 ? (int)j : -1;
    }
    if (open.empty()) return -1;
    return open[zrng::below(ds, item, draw, (uint32_t)open.size(), att)];
  }

  bool none_open() const { return P.sel == kWeighted ? !open_w.live : open.empty(); }

  void take(int i) {
    left[i] -= 1;
    ++uses[i];
    if (left[i] > 0 || where[i] < 0) return;
    const int at = where[i], last = open.back();
    open[at] = last;
    where[last] = at;
    open.pop_back();
    where[i] = -1;
    if (P.sel == kWeighted && open_w.wt[i] > 0) {
      fen_add(open_w.fen, (size_t)i, -open_w.wt[i]);
      open_w.wt[i] = 0;
      --open_w.live;
    }
  }

  /* Finite limits: the parts of the class in row order, each among the
   * donors of its pool with uses left. */
  void limited(int j) {
    const int a = P.kstart[k], b = P.kstart[k + 1];
    for (int t = a; t < b; ++t) {
      const int q = P.pool(P.kparts[t]);
      level[q] = 0;
      cache_of[q] = -1;
    }
    caches.clear();
    cached = 0;
    open_rows();
    for (int t = a; t < b; ++t) {
      const int p = P.kparts[t], q = P.pool(p);
      const uint32_t item = (uint32_t)P.ppos[p], draw = (uint32_t)P.ord(p);
      int got = -1;
      if (P.sel != kSrswor && cache_of[q] >= 0) {
        got = from_cache(q, item, draw);
      } else if (P.sel == kAbb) {
        const int size = nd[q];
        if (size) {
          for (uint32_t at = 0; at < kTries && got < 0; ++at) {
            const int i = slot_row(q, zrng::below(ds, item, draw, (uint32_t)size, at), true);
            if (left[i] > 0) got = i;
          }
          if (got < 0) {
            build_cache(q);
            got = from_cache(q, item, draw);
          }
        }
      } else if (none_open()) {
        /* every row of the class used up */
      } else if (P.sel == kSrswor) {
        if (cache_of[q] < 0) {
          const int lev = level[q];
          for (uint32_t at = 0; at < kTries && got < 0; ++at) {
            const int i = propose_open(item, draw, at);
            if (i >= 0 && uses[i] == lev && in_pool(i, q)) got = i;
          }
        }
        if (got < 0) got = srswor_cached(q, item, draw);
      } else {
        for (uint32_t at = 0; at < kTries && got < 0; ++at) {
          const int i = propose_open(item, draw, at);
          if (i >= 0 && in_pool(i, q)) got = i;
        }
        if (got < 0) {
          build_cache(q);
          got = from_cache(q, item, draw);
        }
      }
      if (got >= 0) take(got);
      put(p, j, got);
    }
  }

  /* Class kk in imputation j (0-based). The pool sizes of "abb" are
   * counted in the first imputation and read in the others. */
  void serve(int kk, int j) {
    if (P.kstart[kk + 1] == P.kstart[kk]) return;
    set_class(kk, j);
    if (j == 0 && P.sel == kAbb) count_pools();
    if (P.limit) {
      limited(j);
    } else {
      if (P.sel == kSrswor) buckets_init();
      for (int t = P.kpstart[k]; t < P.kpstart[k + 1]; ++t) {
        if (P.sel == kSrswor) srswor_pool(P.kpools[t], j);
        else free_pool(P.kpools[t], j);
      }
    }
  }
};

/* Serves the classes of imputation j from a shared counter; returns false
 * on an exception. */
bool run_classes(const Problem &P, std::atomic<int> *next, int npat, int j) {
  try {
    Worker w(P);
    w.pat_seen.assign(npat, 0);
    w.level.assign(P.npool, 0);
    w.nd = P.nd;
    w.cache_of.assign(P.npool, -1);
    for (;;) {
      const int k = next->fetch_add(1);
      if (k >= P.nclass) break;
      w.serve(k, j);
    }
    return true;
  } catch (...) {
    return false;
  }
}

/* Imputation j on `nthreads` threads, each class on one, so that the draws
 * do not depend on their number. */
bool run_threads(const Problem &P, int nthreads, int npat, int j) {
  std::atomic<int> next(0);
  if (nthreads > P.nclass) nthreads = P.nclass;
  if (nthreads <= 1) return run_classes(P, &next, npat, j);
  std::vector<char> ok(nthreads, 1);
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < nthreads; ++t)
      pool.emplace_back([&, t] { ok[t] = run_classes(P, &next, npat, j); });
  } catch (...) {
    /* fewer threads: the classes left are served below */
  }
  ok[0] = run_classes(P, &next, npat, j);
  for (auto &th : pool) th.join();
  for (char c : ok)
    if (!c) return false;
  return true;
}

/* Counting sort of 0 .. n - 1 by key(i) (0 .. nk - 1), stable; `at` is
 * scratch of nk ints. */
template <class Key>
void group_by(Key key, int n, int nk, int *order, int *start, int *at) {
  for (int g = 0; g <= nk; ++g) start[g] = 0;
  for (int i = 0; i < n; ++i) ++start[key(i) + 1];
  for (int g = 0; g < nk; ++g) start[g + 1] += start[g];
  for (int g = 0; g < nk; ++g) at[g] = start[g];
  for (int i = 0; i < n; ++i) order[at[key(i)]++] = i;
}

/* A logical matrix (rows x v) as bit masks of `words` 64-bit words; all
 * ones when `all`. */
uint64_t *masks_of(SEXP x, int words, bool all) {
  const int r = Rf_nrows(x), v = Rf_ncols(x);
  uint64_t *out = reinterpret_cast<uint64_t *>(R_alloc((size_t)(r ? r : 1) * words, sizeof(uint64_t)));
  const int *b = LOGICAL(x);
  for (int i = 0; i < r; ++i) {
    uint64_t *o = out + (size_t)i * words;
    for (int t = 0; t < words; ++t) o[t] = all ? ~(uint64_t)0 : 0;
    if (all) continue;
    for (int c = 0; c < v; ++c)
      if (b[i + (R_xlen_t)c * r] == TRUE) o[c >> 6] |= (uint64_t)1 << (c & 63);
  }
  return out;
}

int *ints(size_t n) { return reinterpret_cast<int *>(R_alloc(n ? n : 1, sizeof(int))); }

void check_index(SEXP x, R_xlen_t len, int top, const char *what) {
  if (!Rf_isInteger(x) || XLENGTH(x) != len) Rf_error("random: `%s` must be %lld integers", what, (long long)len);
  const int *v = INTEGER(x);
  for (R_xlen_t i = 0; i < len; ++i)
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > top) Rf_error("random: `%s` must be from 1 to %d", what, top);
}

/* The number of classes of `cls` (1 .. K), checked. */
int class_count(SEXP cls) {
  int k = 0;
  for (R_xlen_t i = 0, n = XLENGTH(cls); i < n; ++i) {
    const int c = INTEGER(cls)[i];
    if (c == NA_INTEGER || c < 1) Rf_error("random: `cls` must be from 1");
    if (c > k) k = c;
  }
  return k;
}

void check_streams(SEXP x, R_xlen_t rows) {
  if (!Rf_isInteger(x) || !Rf_isMatrix(x) || Rf_ncols(x) != 3 || Rf_nrows(x) < rows)
    Rf_error("random: streams must be an integer matrix of %lld rows or more and 3 columns", (long long)rows);
}

/* The rows of each class (`crow`, 1-based, ascending within each class;
 * `cstart` the 0-based offset of each class, K + 1 of them), checked to be
 * every row once; into 0-based call scratch. */
int *class_rows_of(SEXP crow, SEXP cstart, int n, int *nclass) {
  if (!Rf_isInteger(crow) || XLENGTH(crow) != n || !Rf_isInteger(cstart) || XLENGTH(cstart) < 1)
    Rf_error("random: `crow` must be one integer per row, `cstart` the offsets of the classes");
  const int nk = LENGTH(cstart) - 1, *st = INTEGER(cstart), *cr = INTEGER(crow);
  if (st[0] != 0 || st[nk] != n) Rf_error("random: `cstart` must cover the rows");
  uint64_t *seen = reinterpret_cast<uint64_t *>(R_alloc((size_t)n / 64 + 1, sizeof(uint64_t)));
  std::fill(seen, seen + (size_t)n / 64 + 1, (uint64_t)0);
  int *out = ints((size_t)n);
  for (int k = 0; k < nk; ++k) {
    if (st[k + 1] < st[k]) Rf_error("random: `cstart` must be ascending");
    for (int t = st[k]; t < st[k + 1]; ++t) {
      const int r = cr[t] - 1;
      if (r < 0 || r >= n || (seen[r >> 6] >> (r & 63) & 1) || (t > st[k] && cr[t] <= cr[t - 1]))
        Rf_error("random: `crow` must hold every row once, ascending within each class");
      seen[r >> 6] |= (uint64_t)1 << (r & 63);
      out[t] = r;
    }
  }
  *nclass = nk;
  return out;
}

/* The tables of the parts, one int per part each, malloc'd once every R
 * allocation of the call is done (no R API call while they are held) and
 * freed as soon as they are no longer needed, so that they never sit
 * beside each other longer than they must. */
struct Scratch {
  int *held[4] = {nullptr, nullptr, nullptr, nullptr};
  int *take(size_t n) {
    for (int *&h : held)
      if (!h) return h = static_cast<int *>(std::malloc((n ? n : 1) * sizeof(int)));
    return nullptr;
  }
  void give(int *p) {
    for (int *&h : held)
      if (h && h == p) {
        std::free(h);
        h = nullptr;
      }
  }
  ~Scratch() {
    for (int *h : held) std::free(h);
  }
};

/* Small tables of the classes and pools, in call scratch. */
struct Groups {
  int *kstart, *qstart, *qfirst, *at, *porder, *kpools, *kpstart;
  Groups(int nk, int nq) {
    kstart = ints((size_t)nk + 1);
    qstart = ints((size_t)nq + 1);
    qfirst = ints((size_t)nq);
    at = ints((size_t)std::max(nk, nq));
    porder = ints((size_t)nq);
    kpools = ints((size_t)nq);
    kpstart = ints((size_t)nk + 1);
  }
};

/* The parts of each pool and class (P's kstart, qstart, qfirst, kpools,
 * kpstart, and kparts or qparts as the draws need them) and the position of
 * each part's row in its class (ppos); false when a part's row is not in
 * its pool's class. `kparts` is scratch of nparts ints, which stays
 * P.kparts under limits. */
bool parts_by_class(Problem &P, const int *pool_class, int *kparts, int *ppos, const Groups &G) {
  const int np = P.nparts, nk = P.nclass, nq = P.npool;
  int *kstart = G.kstart, *qstart = G.qstart, *qfirst = G.qfirst, *at = G.at;
  group_by([&](int p) { return pool_class[P.pool(p)] - 1; }, np, nk, kparts, kstart, at);
  /* a part's position in its class: its row among the class's rows, both in
   * row order */
  for (int k = 0; k < nk; ++k) {
    int i = P.cstart[k];
    for (int t = kstart[k]; t < kstart[k + 1]; ++t) {
      const int p = kparts[t], r = P.rec[p] - 1;
      while (i < P.cstart[k + 1] && P.crow[i] < r) ++i;
      if (i == P.cstart[k + 1] || P.crow[i] != r) return false;
      ppos[p] = i - P.cstart[k];
    }
  }
  for (int q = 0; q <= nq; ++q) qstart[q] = 0;
  for (int p = 0; p < np; ++p) ++qstart[P.pool(p) + 1];
  for (int q = 0; q < nq; ++q) qstart[q + 1] += qstart[q];
  for (int q = 0; q < nq; ++q) qfirst[q] = -1;
  for (int p = np - 1; p >= 0; --p) qfirst[P.pool(p)] = p;
  /* pools by class, in the order of their first part (pools without parts
   * serve nobody and are left out) */
  int nused = 0;
  int *porder = G.porder, *kpools = G.kpools, *kpstart = G.kpstart;
  for (int p = 0; p < np; ++p)
    if (qfirst[P.pool(p)] == p) porder[nused++] = P.pool(p);
  group_by([&](int t) { return pool_class[porder[t]] - 1; }, nused, nk, kpools, kpstart, at);
  for (int t = 0; t < nused; ++t) kpools[t] = porder[kpools[t]];
  P.kstart = kstart;
  P.qstart = qstart;
  P.qfirst = qfirst;
  P.kpools = kpools;
  P.kpstart = kpstart;
  P.kparts = P.limit ? kparts : nullptr;
  return true;
}

/* The parts of each pool in row order, for the draws without limits. */
void parts_by_pool(Problem &P, int *qparts, const Groups &G) {
  group_by([&](int p) { return P.pool(p); }, P.nparts, P.npool, qparts, G.qstart, G.at);
  P.qparts = qparts;
}

/* One imputed variable's cells: its missing rows and its output. */
struct Cells {
  const int *row;
  int len;
  int *out;
};

/* Writes the donors of imputation j (P.out, per part) into column j of the
 * cells' outputs: cell c of variable v (`cells[v]`, its missing rows in
 * row order) takes the donor of its row's part whose fill set (`fmask`)
 * holds v, NA where none does. Rows and parts are walked together. */
void scatter(const Problem &P, const Cells *cells, int nv, const uint64_t *fmask, int j) {
  for (int v = 0; v < nv; ++v) {
    const int *row = cells[v].row, len = cells[v].len;
    int *o = cells[v].out + (R_xlen_t)j * len;
    const uint64_t bit = (uint64_t)1 << (v & 63);
    int t = 0;
    for (int c = 0; c < len; ++c) {
      while (t < P.nparts && P.rec[t] < row[c]) ++t;
      int got = NA_INTEGER;
      for (int u = t; u < P.nparts && P.rec[u] == row[c]; ++u) {
        if (fmask[(size_t)P.pool(u) * P.words + (v >> 6)] & bit) {
          got = P.out[u] < 0 ? NA_INTEGER : P.out[u] + 1;
          break;
        }
      }
      o[c] = got;
    }
  }
}

} // namespace

/* The sizes of the pools (arguments as for random_draws_c, with `cls` the
 * class of each row), by the counts that "abb" uses when `fast`, else from
 * each class's table of patterns: the two are compared in the tests. */
SEXP random_pool_sizes_c(SEXP cls, SEXP pid, SEXP pat, SEXP pool_miss, SEXP pool_class,
                         SEXP complete, SEXP fast) {
  if (!Rf_isInteger(cls)) Rf_error("random: `cls` must be integer");
  const int n = LENGTH(cls);
  if (!Rf_isLogical(pat) || !Rf_isMatrix(pat) || !Rf_isLogical(pool_miss) || !Rf_isMatrix(pool_miss) ||
      Rf_ncols(pool_miss) != Rf_ncols(pat))
    Rf_error("random: `pat` and `pool_miss` must be logical matrices of as many columns");
  if (!Rf_isLogical(complete) || LENGTH(complete) != 1 || !Rf_isLogical(fast) || LENGTH(fast) != 1)
    Rf_error("random: `complete` and `fast` must be flags");
  const int npat = Rf_nrows(pat), v = Rf_ncols(pat), npool = Rf_nrows(pool_miss);
  const int nclass = class_count(cls);
  check_index(pid, n, npat, "pid");
  check_index(pool_class, npool, nclass, "pool_class");
  Problem P = Problem();
  P.n = n;
  P.words = v ? (v + 63) / 64 : 1;
  P.npool = npool;
  P.nclass = nclass;
  P.sel = kAbb;
  P.complete = LOGICAL(complete)[0] == TRUE;
  P.rmask = masks_of(pat, P.words, false);
  P.pmask = masks_of(pool_miss, P.words, P.complete);
  int *crow = ints((size_t)n), *cstart = ints((size_t)nclass + 1), *at = ints((size_t)std::max(nclass, npool));
  const int *c1 = INTEGER(cls);
  group_by([c1](int i) { return c1[i] - 1; }, n, nclass, crow, cstart, at);
  int *cpid = ints((size_t)n);
  for (int t = 0; t < n; ++t) cpid[t] = INTEGER(pid)[crow[t]];
  P.crow = crow;
  P.cstart = cstart;
  P.cpid = cpid;
  int *kq = ints((size_t)npool), *kqs = ints((size_t)nclass + 1), *nd = ints((size_t)npool);
  const int *pc = INTEGER(pool_class);
  group_by([pc](int q) { return pc[q] - 1; }, npool, nclass, kq, kqs, at);
  for (int q = 0; q < npool; ++q) nd[q] = -1;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, npool));
  bool ok = true;
  try {
    Worker w(P);
    w.pat_seen.assign(npat, 0);
    w.nd = nd;
    for (int k = 0; k < nclass; ++k) {
      w.at_class(k);
      w.patterns_of_class();
      w.need.assign(kq + kqs[k], kq + kqs[k + 1]);
      if (LOGICAL(fast)[0] == TRUE) w.count_needed();
      else for (int q : w.need) w.nd[q] = w.pool_size(q);
    }
    for (int q = 0; q < npool; ++q) INTEGER(out)[q] = nd[q];
  } catch (...) {
    ok = false;
  }
  if (!ok) Rf_error("random: cannot allocate memory");
  UNPROTECT(1);
  return out;
}

/* The donors of the random hot deck. `crow`, `cstart` the rows of each class
 * (see class_rows_of()); `cpid` the pattern of each of them (a row of the
 * logical matrix `pat`), in that order; `pool_miss` the logical mask of each pool, the
 * variables its parts fill (when `complete` a pool is the complete rows of
 * its class); `pool_class` its class; `rec`, `rec_pool` the row and pool of
 * each part, the parts in row order; `sel` 0 srswr, 1 srswor, 2 weighted, 3
 * abb; `w` the weights (weighted, and abb's resample) or NULL; `limit`
 * the uses per row or NULL
 * for none; `dstreams` and `bstreams` the donor and bootstrap streams of
 * each class (K x 3), whose imputation number is replaced by 1 .. m;
 * `cells` per imputed variable its missing rows, ascending. Returns per
 * variable the donor row of each cell (NA where there is none): a vector,
 * or with m > 1 a matrix with a column per imputation.
 *
 * The imputations are drawn one after another, each into one donor per
 * part, which is then written to the cells: the memory beyond the result
 * is that of the parts, whatever m. */
SEXP random_draws_c(SEXP crow, SEXP cstart, SEXP cpid, SEXP pat, SEXP pool_miss, SEXP pool_class,
                    SEXP rec, SEXP rec_pool, SEXP complete, SEXP sel, SEXP w, SEXP limit,
                    SEXP dstreams, SEXP bstreams, SEXP m, SEXP threads, SEXP cells) {
  if (!Rf_isInteger(cpid)) Rf_error("random: `cpid` must be integer");
  if (XLENGTH(cpid) > INT_MAX - 1) Rf_error("random: too many rows");
  const int n = LENGTH(cpid);
  if (!Rf_isLogical(pat) || !Rf_isMatrix(pat)) Rf_error("random: `pat` must be a logical matrix");
  if (!Rf_isLogical(pool_miss) || !Rf_isMatrix(pool_miss) || Rf_ncols(pool_miss) != Rf_ncols(pat))
    Rf_error("random: `pool_miss` must be a logical matrix like `pat`");
  const int npat = Rf_nrows(pat), v = Rf_ncols(pat), npool = Rf_nrows(pool_miss);
  if (!Rf_isInteger(m) || LENGTH(m) != 1 || INTEGER(m)[0] < 1) Rf_error("random: `m` must be a count");
  if (!Rf_isInteger(sel) || LENGTH(sel) != 1 || INTEGER(sel)[0] < 0 || INTEGER(sel)[0] > 3)
    Rf_error("random: `sel` must be 0 to 3");
  if (!Rf_isLogical(complete) || LENGTH(complete) != 1) Rf_error("random: `complete` must be a flag");
  if (!Rf_isInteger(threads) || LENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
    Rf_error("random: `threads` must be a count");
  if (TYPEOF(cells) != VECSXP || LENGTH(cells) != v) Rf_error("random: `cells` must be a list per variable");
  int nclass = 0;
  const int *crow0 = class_rows_of(crow, cstart, n, &nclass);
  check_index(cpid, n, npat, "cpid");
  check_index(pool_class, npool, std::max(nclass, 1), "pool_class");
  if (!Rf_isInteger(rec)) Rf_error("random: `rec` must be integer");
  const int nparts = LENGTH(rec);
  check_index(rec, nparts, n, "rec");
  check_index(rec_pool, nparts, npool, "rec_pool");
  for (int i = 1; i < nparts; ++i)
    if (INTEGER(rec)[i] < INTEGER(rec)[i - 1]) Rf_error("random: the parts must be in row order");
  const int sl = INTEGER(sel)[0], nm = INTEGER(m)[0];
  if (sl == kWeighted && Rf_isNull(w)) Rf_error("random: \"weighted\" needs weights");
  if ((sl == kWeighted || sl == kAbb) && !Rf_isNull(w)) {
    if (!Rf_isReal(w) || XLENGTH(w) != n) Rf_error("random: `w` must be one double per row");
    for (int i = 0; i < n; ++i)
      if (!(REAL(w)[i] >= 0 && REAL(w)[i] <= DBL_MAX)) Rf_error("random: weights must be finite and non-negative");
  }
  const bool limited = !Rf_isNull(limit);
  if (limited && (!Rf_isReal(limit) || XLENGTH(limit) != n)) Rf_error("random: `limit` must be one double per row");
  if (limited)
    for (int i = 0; i < n; ++i)
      if (!(REAL(limit)[i] >= 0)) Rf_error("random: limits must be non-negative");
  check_streams(dstreams, nclass);
  check_streams(bstreams, nclass);
  if (Rf_nrows(dstreams) != Rf_nrows(bstreams)) Rf_error("random: the streams must be as many");
  for (int k = 0; k < v; ++k) {
    SEXP r = VECTOR_ELT(cells, k);
    if (!Rf_isInteger(r)) Rf_error("random: the cells of variable %d must be integer rows", k + 1);
    for (int c = 0; c < LENGTH(r); ++c)
      if (INTEGER(r)[c] < 1 || INTEGER(r)[c] > n || (c && INTEGER(r)[c] <= INTEGER(r)[c - 1]))
        Rf_error("random: the cells of variable %d must be ascending rows", k + 1);
    if ((double)LENGTH(r) * nm > R_XLEN_T_MAX) Rf_error("random: too many imputations");
  }

  const int words = v ? (v + 63) / 64 : 1;
  Problem P = Problem();
  P.n = n;
  P.words = words;
  P.npool = npool;
  P.nclass = nclass;
  P.nparts = nparts;
  P.m = nm;
  P.sel = sl;
  P.complete = LOGICAL(complete)[0] == TRUE;
  P.rmask = masks_of(pat, words, false);
  P.pmask = masks_of(pool_miss, words, P.complete);
  const uint64_t *fmask = P.complete ? masks_of(pool_miss, words, false) : P.pmask;
  P.cpid = INTEGER(cpid);
  P.crow = crow0;
  P.cstart = INTEGER(cstart);
  P.rec = INTEGER(rec);
  P.rec_pool = INTEGER(rec_pool);
  P.w = (sl == kWeighted || sl == kAbb) && !Rf_isNull(w) ? REAL(w) : nullptr;
  P.limit = limited ? REAL(limit) : nullptr;
  P.dstreams = INTEGER(dstreams);
  P.bstreams = INTEGER(bstreams);
  P.nstreams = Rf_nrows(dstreams);
  P.nd = ints((size_t)npool);
  for (int q = 0; q < npool; ++q) P.nd[q] = -1;

  /* the result first, then the tables of the parts */
  SEXP out = PROTECT(Rf_allocVector(VECSXP, v));
  Cells *cl = reinterpret_cast<Cells *>(R_alloc(v ? v : 1, sizeof(Cells)));
  for (int k = 0; k < v; ++k) {
    SEXP r = VECTOR_ELT(cells, k);
    const int len = LENGTH(r);
    SEXP o = nm > 1 ? Rf_allocMatrix(INTSXP, len, nm) : Rf_allocVector(INTSXP, len);
    SET_VECTOR_ELT(out, k, o);
    cl[k] = Cells{INTEGER(r), len, INTEGER(o)};
  }
  const Groups G(nclass, npool);
  const int *pcl = INTEGER(pool_class), nthreads = INTEGER(threads)[0];
  bool ok = true, in_class = true;
  {
    Scratch mem;
    int *kparts = mem.take((size_t)nparts), *ppos = mem.take((size_t)nparts);
    ok = kparts && ppos;
    if (ok) {
      P.ppos = ppos;
      in_class = parts_by_class(P, pcl, kparts, ppos, G);
      if (!P.limit) {
        mem.give(kparts);
        int *qparts = mem.take((size_t)nparts);
        if (qparts) parts_by_pool(P, qparts, G);
        else ok = false;
      }
      P.out = mem.take((size_t)nparts);
      ok = ok && P.out;
    }
    for (int j = 0; ok && in_class && j < nm; ++j) {
      ok = run_threads(P, nthreads, npat, j);
      if (ok) scatter(P, cl, v, fmask, j);
    }
  }
  if (!in_class) Rf_error("random: a part is not in the class of its pool");
  if (!ok) Rf_error("random: cannot allocate memory");
  UNPROTECT(1);
  return out;
}

} // namespace zsearch
