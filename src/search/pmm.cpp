/* Predictive mean matching: the compiled passes over the rows of one group
 * of recipients (hotdeck_pmm() in R/hotdeck-pmm.R).
 *
 *   pmm_cross_c   the cross-products of the design over the donors, per class
 *   pmm_rss_c     the residual sum of squares of the fit, per class
 *   pmm_impute_c  the donors sorted by predicted mean within each class, then
 *                 per imputation the recipients' predicted means and uniforms,
 *                 the bootstrap resample of the donors and the search
 *   pmm_match_c   the search alone, on means sorted by the caller
 *
 * The design is never built: a row of it is read from the matching
 * variables when it is needed, a number column as it is and a factor's
 * codes as one indicator per level but the first, a missing cell as the
 * column's fill value. R solves the small systems (chol2inv) and draws the
 * coefficients; everything that walks the rows is here.
 *
 * The arithmetic is that of the R code these passes replace, so that the
 * results do not change: each cross-product a sum over the donors in row
 * order from 0 in double (as the reference BLAS's dsyrk and dgemv, and
 * rowsum()); a prediction a sum over the columns from 0, in double with one
 * class (dgemv) and in long double with several (rowSums()); the residual
 * sum of squares in long double with one class (sum()), in double with
 * several (rowsum()). Sorts are stable, by value, -0 as +0: R's radix order.
 *
 * The search: a recipient finds its place among its class's donors by a
 * binary search and walks out from it on both sides, nearest first, until
 * it holds its k nearest donors. Donors at the same predicted mean form one
 * group; where the k-th place falls inside a group, the places left are
 * shared by all of it, so that no row order favours some of a group: the
 * recipient's one uniform picks among the nearer donors with probability
 * 1/k each, else a donor of the group with equal probability. A bootstrap
 * resample keeps each drawn donor once with the count of its copies, and
 * every count above is of copies. Cost O((k + 1) log n) per recipient, and
 * about k steps where no two near means are equal (match_distinct()).
 * With survey weights the same k nearest are drawn among by weight, from
 * the same uniform (match_weighted()): a donor weighs its weight times its
 * copies, the shared places their share of the group's weight.
 *
 * Under donor limits the recipients are served in their order and a donor
 * whose uses run out leaves the search: a Fenwick tree over the sorted
 * donors counts those still available and finds the i-th of them. Without
 * limits recipients are independent: they are served in about the order
 * of their means, each search starting from the last one's place, and cut
 * into fixed contiguous parts, one per thread, so the result does not
 * depend on the number of threads. The threads touch no R object: every
 * pointer is taken before they start.
 *
 * Follows the exception gate of the other files: the kernels allocate with
 * std::vector inside a try, and the R error is raised after that scope has
 * closed.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>
#include "../shared.h"
#include "rng.h"

namespace {

/* Scratch that is written before it is read: vectors whose resize() leaves
 * numbers as they are instead of zeroing them first. */
template <class T>
struct NoInit : std::allocator<T> {
  template <class U>
  struct rebind {
    typedef NoInit<U> other;
  };
  NoInit() = default;
  template <class U>
  NoInit(const NoInit<U> &) {}
  template <class U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
  }
};
template <class T>
using Buf = std::vector<T, NoInit<T>>;

/* n zeros in b. */
template <class T>
void zeros(Buf<T> &b, size_t n) {
  b.resize(n);
  std::fill(b.begin(), b.end(), T(0));
}

/* ---- the search ---------------------------------------------------------- */

/* Every donor available: the answers are arithmetic. */
struct Open {
  int prefix(int i) const { return i; }
  int count(int a, int b) const { return b > a ? b - a : 0; }
  int select(int r) const { return r; }
  int before(int i) const { return i - 1; }
  int from(int i) const { return i; }
};

/* A bootstrap resample without limits: each sorted position stands for
 * the copies of its donor, cum[q] of them before position q, and the
 * answers count copies, as if every copy held a place of its own. */
struct Copies {
  const int *cum;
  int n; /* positions */
  int prefix(int i) const { return cum[i]; }
  int count(int a, int b) const { return b > a ? cum[b] - cum[a] : 0; }
  int select(int r) const { return (int)(std::upper_bound(cum, cum + n + 1, r) - cum) - 1; }
  int before(int i) const { return i - 1; }
  int from(int i) const { return i; }
};

/* Counts and finds the donors still available, by position in the sorted
 * order. */
struct Available {
  Buf<int> tree; /* Fenwick tree of 0/1, positions 1 .. n */
  int n = 0, top = 1;

  void init(const std::vector<char> &on) {
    n = (int)on.size();
    tree.assign(n + 1, 0);
    for (int i = 0; i < n; ++i) {
      if (!on[i]) continue;
      for (int j = i + 1; j <= n; j += j & -j) ++tree[j];
    }
    while (top * 2 <= n) top *= 2;
  }
  /* available donors among positions [0, i) */
  int prefix(int i) const {
    int s = 0;
    for (; i > 0; i -= i & -i) s += tree[i];
    return s;
  }
  int count(int a, int b) const { return b > a ? prefix(b) - prefix(a) : 0; }
  /* the position of the available donor with `r` available ones before it */
  int select(int r) const {
    int pos = 0;
    for (int step = top; step > 0; step /= 2) {
      if (pos + step <= n && tree[pos + step] <= r) {
        pos += step;
        r -= tree[pos];
      }
    }
    return pos;
  }
  void remove(int i) {
    for (int j = i + 1; j <= n; j += j & -j) --tree[j];
  }
  /* the last available position below i, or -1; the first at or above i,
   * or n */
  int before(int i) const {
    const int c = prefix(i);
    return c ? select(c - 1) : -1;
  }
  int from(int i) const {
    const int c = prefix(i);
    return c < prefix(n) ? select(c) : n;
  }
};

struct Range {
  int a, b; /* positions [a, b) */
};

/* The first position of [s, i] holding pred[i], and the end of the run of
 * pred[i] that starts at i and stays below e: galloping from i, since most
 * groups hold one donor, then a binary search in the last step. */
int run_start(const double *pred, int s, int i) {
  const double v = pred[i];
  if (i == s || pred[i - 1] != v) return i;
  int step = 1, hi = i;
  while (hi - step >= s && pred[hi - step] == v) {
    hi -= step;
    step *= 2;
  }
  const int lo = std::max(s, hi - step);
  return (int)(std::lower_bound(pred + lo, pred + hi, v) - pred);
}

int run_end(const double *pred, int i, int e) {
  const double v = pred[i];
  if (i + 1 == e || pred[i + 1] != v) return i + 1;
  int step = 1, lo = i;
  while (lo + step < e && pred[lo + step] == v) {
    lo += step;
    step *= 2;
  }
  const int hi = std::min(e, lo + step);
  return (int)(std::upper_bound(pred + lo, pred + hi, v) - pred);
}

/* Donors sorted by predicted mean within each class: class g holds
 * positions start[g] .. start[g] + len[g] - 1. */
struct Donors {
  const double *pred;
  const int *rows;
  const int *start, *len;
  const int *cum = nullptr; /* copies before each position, or null: one each */
};

/* The first position of [s, e) whose mean is not below y, galloping from
 * `hint` (the answer of the previous recipient), so that recipients served
 * in order of their means cost about one step each; any hint gives the
 * same answer. */
int first_at_least(const double *pred, int s, int e, double y, int hint) {
  if (hint < s || hint > e) return (int)(std::lower_bound(pred + s, pred + e, y) - pred);
  int lo, hi;
  if (hint < e && pred[hint] < y) {
    int step = 1;
    lo = hint + 1;
    hi = lo;
    while (hi < e && pred[hi] < y) {
      lo = hi + 1;
      hi += step;
      step *= 2;
    }
    if (hi > e) hi = e;
  } else {
    int step = 1;
    hi = hint;
    lo = hi;
    while (lo > s && pred[lo - 1] >= y) {
      hi = lo - 1;
      lo -= step;
      step *= 2;
    }
    if (lo < s) lo = s;
  }
  return (int)(std::lower_bound(pred + lo, pred + hi, y) - pred);
}

/* The k nearest donors of a recipient with predicted mean y among the
 * donors [s, e) of its class, `right` the first of them whose mean is not
 * below y: the groups wholly among them in `near`, nearest first (at one
 * distance the one below y first), holding c donors; where the k-th place
 * falls inside a group (or the two at one distance), those nt groups in
 * `tie`, holding t donors, which share the `need` places left. */
struct Nearest {
  std::vector<Range> near;
  Range tie[2];
  int nt = 0, c = 0, t = 0, need = 0;
};

template <class Av>
void nearest(const double *pred, int s, int e, double y, int k, const Av &av, int right, Nearest &nb) {
  nb.near.clear();
  nb.nt = nb.c = nb.t = nb.need = 0;
  int left = av.before(right);
  right = av.from(right);
  if (left < s) left = -1;
  if (right >= e) right = e;
  while (nb.c < k) {
    const bool hl = left >= 0, hr = right < e;
    if (!hl && !hr) break;
    const double dl = hl ? y - pred[left] : HUGE_VAL, dr = hr ? pred[right] - y : HUGE_VAL;
    const double d = dl < dr ? dl : dr;
    /* the groups at distance d: equal predicted means on either side */
    Range g[2];
    int ng = 0, size = 0;
    if (hl && dl == d) {
      const int a = run_start(pred, s, left);
      g[ng] = {a, left + 1};
      size += av.count(a, left + 1);
      ++ng;
    }
    if (hr && dr == d) {
      const int b = run_end(pred, right, e);
      g[ng] = {right, b};
      size += av.count(right, b);
      ++ng;
    }
    if (nb.c + size <= k) {
      for (int i = 0; i < ng; ++i) nb.near.push_back(g[i]);
      nb.c += size;
    } else {
      for (int i = 0; i < ng; ++i) nb.tie[i] = g[i];
      nb.nt = ng;
      nb.t = size;
      nb.need = k - nb.c;
      break;
    }
    if (hl && dl == d) {
      left = av.before(g[0].a);
      if (left < s) left = -1;
    }
    if (hr && dr == d) {
      right = av.from(g[ng - 1].b);
      if (right >= e) right = e;
    }
  }
}

/* The draw among the nearest `nb` from the recipient's uniform u: each of
 * the c nearer donors with probability 1/k, else a donor of the tie groups
 * with equal probability. A position, or -1 when none is available. */
template <class Av>
int draw_by_count(const Nearest &nb, double u, const Av &av) {
  const int c = nb.c, need = nb.need, t = nb.t, total = c + need;
  if (!total) return -1;
  double v = u * total;
  int idx = (int)v;
  if (idx >= total) idx = total - 1;
  if (idx < c) {
    for (const Range &r : nb.near) {
      const int cnt = av.count(r.a, r.b);
      if (idx < cnt) return av.select(av.prefix(r.a) + idx);
      idx -= cnt;
    }
    return -1; /* not reached */
  }
  /* a donor of the tie group, each with equal probability */
  double w = (v - c) / need;
  int j = (int)(w * t);
  if (j >= t) j = t - 1;
  for (int i = 0; i < nb.nt; ++i) {
    const int cnt = av.count(nb.tie[i].a, nb.tie[i].b);
    if (j < cnt) return av.select(av.prefix(nb.tie[i].a) + j);
    j -= cnt;
  }
  return -1; /* not reached */
}

/* The donor (a position) of one recipient with predicted mean y among the
 * donors [s, e) of its class, or -1 when none is available; `right` the
 * first of them whose mean is not below y. */
template <class Av>
int match_one(const double *pred, int s, int e, double y, int k, double u, const Av &av, Nearest &nb,
              int right) {
  nearest(pred, s, e, y, k, av, right, nb);
  return draw_by_count(nb, u, av);
}

/* The survey weights of the sorted donors (times their copies in a
 * resample) for the weighted draw: a Fenwick tree over each run of equal
 * means of a class, laid from the run's first position, gives the run's
 * weight and the donor at which the running weight in position order
 * passes a given one, each in O(log length); a donor whose uses run out
 * weighs 0 from then on. The weights are scaled by a power of two, which
 * is exact, so that no sum overflows. */
struct Mass {
  Buf<double> m, tree; /* per position; the run [a, b) in tree[a + 1 .. b] */

  /* d's nd positions of K classes, w the weights of the rows (by_row) or
   * of the positions; a position whose `lim` is not above 0 weighs 0 */
  void init(const Donors &d, int nd, int K, const double *w, bool by_row, const double *lim) {
    const auto raw = [&](int q) { return by_row ? w[d.rows[q] - 1] : w[q]; };
    double top = 0;
    for (int q = 0; q < nd; ++q) top = std::max(top, raw(q));
    const int e = top > 0 ? std::ilogb(top) : 0;
    m.resize(nd);
    zeros(tree, (size_t)nd + 1);
    for (int q = 0; q < nd; ++q) {
      const double copies = d.cum ? d.cum[q + 1] - d.cum[q] : 1;
      m[q] = lim && !(lim[q] > 0) ? 0.0 : std::ldexp(raw(q), -e) * copies;
    }
    for (int g = 0; g < K; ++g) {
      const int s = d.start[g], end = s + d.len[g];
      for (int a = s; a < end;) {
        const int b = run_end(d.pred, a, end), len = b - a;
        for (int i = 1; i <= len; ++i) {
          tree[a + i] += m[a + i - 1];
          const int j = i + (i & -i);
          if (j <= len) tree[a + j] += tree[a + i];
        }
        a = b;
      }
    }
  }
  /* the weight of the run [a, b) */
  double total(int a, int b) const {
    double s = 0;
    for (int i = b - a; i > 0; i -= i & -i) s += tree[a + i];
    return s;
  }
  /* the first position of the run [a, b) whose running weight exceeds t
   * (not negative): always one of positive weight, or b when rounding
   * leaves none */
  int pick(int a, int b, double t) const {
    const int len = b - a;
    int top = 1, pos = 0;
    while (top <= len / 2) top *= 2;
    for (int step = top; step > 0; step /= 2) {
      if (pos + step <= len && tree[a + pos + step] <= t) {
        pos += step;
        t -= tree[a + pos];
      }
    }
    return a + pos;
  }
  void remove(int a, int b, int q) {
    const double v = m[q];
    m[q] = 0;
    for (int i = q - a + 1; i <= b - a; i += i & -i) tree[a + i] -= v;
  }
};

/* match_one() by survey weight: each of the nearer donors is drawn with
 * probability proportional to its weight (times its copies), the tie
 * groups as a block of weight need / t times theirs and, within it, a
 * donor in proportion to its weight. The uniform u picks, over the nearer
 * donors in their order and then the block, the first whose running weight
 * exceeds u times the total; in the block, what u leaves of it (the
 * fraction of the block's weight it falls at) does the same over the tie
 * groups' donors. With every weight 1 this is match_one(), to the bit;
 * where the weights of all the nearest vanish in double, it is too. */
template <class Av>
int match_weighted(const double *pred, int s, int e, double y, int k, double u, const Av &av,
                   const Mass &w, Nearest &nb, int right) {
  nearest(pred, s, e, y, k, av, right, nb);
  if (!(nb.c + nb.need)) return -1;
  /* whole runs: a group may have been cut short by donors used up */
  const auto whole = [&](Range &r) { r = {run_start(pred, s, r.a), run_end(pred, r.b - 1, e)}; };
  for (Range &r : nb.near) whole(r);
  for (int i = 0; i < nb.nt; ++i) whole(nb.tie[i]);
  double ms = 0, mt = 0;
  for (const Range &r : nb.near) ms += w.total(r.a, r.b);
  for (int i = 0; i < nb.nt; ++i) mt += w.total(nb.tie[i].a, nb.tie[i].b);
  const double block = nb.need ? nb.need * (mt / nb.t) : 0.0;
  if (!(ms + block > 0)) return draw_by_count(nb, u, av);
  /* the donor of the groups r[0 .. n) at running weight x, or -1 past them */
  const auto at = [&](const Range *r, int n, double x) {
    double run = 0;
    for (int i = 0; i < n; ++i) {
      const double wr = w.total(r[i].a, r[i].b);
      if (x < run + wr) {
        const int q = w.pick(r[i].a, r[i].b, x - run);
        return q < r[i].b ? q : av.before(r[i].b);
      }
      run += wr;
    }
    return -1;
  };
  const double x = u * (ms + block);
  const int q = at(nb.near.data(), (int)nb.near.size(), x);
  if (q >= 0) return q;
  if (!nb.need) return av.before(nb.near.back().b); /* rounding */
  const int r = at(nb.tie, nb.nt, (x - ms) / block * mt);
  return r >= 0 ? r : av.before(nb.tie[nb.nt - 1].b);
}

/* match_one() without limits, for the usual case: the donor drawn is the
 * floor(u min(k, n))-th copy of the walk out from y, nearest first (the
 * draws of match_one() always count min(k, n) places, n the copies of the
 * class), and as long as each step of the walk takes one donor (one copy,
 * or those of one donor of a resample), that donor is found without the
 * groups: a tie at the k-th place that falls among its copies gives it
 * too. Returns -2 when a step up to it meets equal means of other donors
 * or equal distances, for match_one() to decide. */
int match_distinct(const double *pred, const int *cum, int s, int e, double y, int k, double u,
                   int right) {
  const int total = std::min(k, cum ? cum[e] - cum[s] : e - s);
  if (!total) return -1;
  int idx = (int)(u * total);
  if (idx >= total) idx = total - 1;
  int l = right - 1, r = right, c = 0;
  for (;;) {
    const double dl = l >= s ? y - pred[l] : HUGE_VAL, dr = r < e ? pred[r] - y : HUGE_VAL;
    if (dl < dr) {
      if (l > s && pred[l - 1] == pred[l]) return -2;
      c += cum ? cum[l + 1] - cum[l] : 1;
      if (idx < c) return l;
      --l;
    } else if (dr < dl) {
      if (r + 1 < e && pred[r + 1] == pred[r]) return -2;
      c += cum ? cum[r + 1] - cum[r] : 1;
      if (idx < c) return r;
      ++r;
    } else {
      return -2;
    }
  }
}

/* The first position of class g's donors whose mean is not below y, from
 * `hint`, which is updated. */
inline int locate(const Donors &d, int g, double y, int &hint) {
  const int s = d.start[g];
  hint = first_at_least(d.pred, s, s + d.len[g], y, hint);
  return hint;
}

/* Recipients `from` to `to`, unlimited: out[at[i]] (or out[i]) the donor
 * row, NA where the class has none; rseg null for one class; w null
 * without survey weights. */
template <class Av>
void serve_open(const Donors &d, const Av &av, const double *rpred, const int *rseg,
                const double *u, int k, int from, int to, const int *at, int *out,
                const Mass *w = nullptr) {
  Nearest nb;
  int hint = -1;
  for (int i = from; i < to; ++i) {
    const int g = rseg ? rseg[i] : 0;
    const int s = d.start[g], e = s + d.len[g];
    const double y = rpred[i];
    const int right = locate(d, g, y, hint);
    int p;
    if (w) {
      p = match_weighted(d.pred, s, e, y, k, u[i], av, *w, nb, right);
    } else {
      p = match_distinct(d.pred, d.cum, s, e, y, k, u[i], right);
      if (p == -2) p = match_one(d.pred, s, e, y, k, u[i], av, nb, right);
    }
    out[at ? at[i] : i] = p < 0 ? NA_INTEGER : d.rows[p];
  }
}

/* Recipients in their order, each donor at most `limit` times (DBL_MAX:
 * no limit); `limit` is used up, and so is w (null without survey
 * weights), whose donors used up weigh 0. */
void serve_limited(const Donors &d, int nd, const double *rpred, const int *rseg, const double *u,
                   int k, int nr, double *limit, int *out, Mass *w = nullptr) {
  std::vector<char> on(nd);
  for (int i = 0; i < nd; ++i) on[i] = limit[i] > 0;
  Available av;
  av.init(on);
  Nearest nb;
  int hint = -1;
  for (int i = 0; i < nr; ++i) {
    const int g = rseg[i];
    const int s = d.start[g], e = s + d.len[g];
    const int right = locate(d, g, rpred[i], hint);
    const int q = w ? match_weighted(d.pred, s, e, rpred[i], k, u[i], av, *w, nb, right)
                    : match_one(d.pred, s, e, rpred[i], k, u[i], av, nb, right);
    if (q < 0) {
      out[i] = NA_INTEGER;
      continue;
    }
    out[i] = d.rows[q];
    if (limit[q] < DBL_MAX) {
      limit[q] -= 1;
      if (limit[q] <= 0) {
        av.remove(q);
        if (w) w->remove(run_start(d.pred, s, q), run_end(d.pred, q, e), q);
      }
    }
  }
}

/* Runs f(a, b) over fixed contiguous parts of [0, n) on up to `threads`
 * threads, the calling one among them; the parts depend on n and the
 * threads only, and each writes its own items. A worker's exception is
 * raised again on the calling thread once all have joined. */
template <class F>
void parts(int threads, int n, F f) {
  const int nt = std::max(1, std::min(threads, n / 4096 + 1));
  const int step = (n + nt - 1) / nt;
  std::vector<std::exception_ptr> failed(nt);
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < nt; ++t) {
      const int a = std::min(n, t * step), b = std::min(n, a + step);
      pool.emplace_back([&f, &failed, t, a, b] {
        try {
          f(a, b);
        } catch (...) {
          failed[t] = std::current_exception();
        }
      });
    }
    f(0, std::min(n, step));
  } catch (...) {
    for (std::thread &th : pool) th.join();
    throw;
  }
  for (std::thread &th : pool) th.join();
  for (const std::exception_ptr &e : failed)
    if (e) std::rethrow_exception(e);
}

/* ---- sorting ------------------------------------------------------------- */

/* A key whose unsigned order is the order of the doubles, -0 as +0. */
inline uint64_t order_key(double v) {
  if (v == 0) v = 0.0;
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : u | 0x8000000000000000ull;
}

/* Stable ascending order of the keys: an LSD radix sort on 11-bit digits,
 * skipping the digits all keys share. */
void radix_order(std::vector<uint64_t> &key, Buf<int> &idx) {
  const int n = (int)key.size(), B = 11, R = 1 << B, D = 6;
  std::vector<uint64_t> key2(n);
  Buf<int> idx2(n);
  Buf<int> hist((size_t)D * R, 0);
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < D; ++d) ++hist[(size_t)d * R + ((key[i] >> (d * B)) & (R - 1))];
  for (int d = 0; d < D; ++d) {
    int *h = &hist[(size_t)d * R];
    if (h[(key[0] >> (d * B)) & (R - 1)] == n) continue;
    int sum = 0;
    for (int b = 0; b < R; ++b) {
      const int c = h[b];
      h[b] = sum;
      sum += c;
    }
    for (int i = 0; i < n; ++i) {
      const int at = h[(key[i] >> (d * B)) & (R - 1)]++;
      key2[at] = key[i];
      idx2[at] = idx[i];
    }
    key.swap(key2);
    idx.swap(idx2);
  }
}

struct Item {
  double v;
  int i;
};

/* The bucket of each of the n finite values `pred` under a linear map of
 * their range onto nb buckets, which keeps their order (a smaller value
 * never has a later bucket), and where each bucket ends after a stable
 * count; false, with nothing done, when the range is 0 or too wide or too
 * narrow for the map. */
bool bucket_values(const double *pred, int n, int nb, Buf<int> &bucket, Buf<int> &end) {
  double lo = pred[0], hi = pred[0];
  for (int i = 1; i < n; ++i) {
    lo = std::min(lo, pred[i]);
    hi = std::max(hi, pred[i]);
  }
  const double range = hi - lo, scale = nb / range, top = nb - 1;
  if (!(range > 0 && std::isfinite(range) && std::isfinite(scale))) return false;
  bucket.resize(n);
  zeros(end, nb + 1);
  for (int i = 0; i < n; ++i) {
    bucket[i] = (int)std::min(top, (pred[i] - lo) * scale);
    ++end[bucket[i] + 1];
  }
  for (int b = 0; b < nb; ++b) end[b + 1] += end[b];
  return true;
}

/* idx, an order of items, stably by class (cls null or nclass 1: one
 * class). */
void by_class(const int *cls, int nclass, Buf<int> &idx) {
  if (!cls || nclass < 2) return;
  const int n = (int)idx.size();
  Buf<int> pos(nclass + 1, 0), out(n);
  for (int i = 0; i < n; ++i) ++pos[cls[i] + 1];
  for (int g = 0; g < nclass; ++g) pos[g + 1] += pos[g];
  for (int i = 0; i < n; ++i) out[pos[cls[idx[i]]]++] = idx[i];
  idx.swap(out);
}

/* Sorts the items [first, last), which arrive in index order, by value
 * (finite), ties kept in index order, into `first` or `tmp`, which it
 * returns: the values are counted into twice as many buckets as items, by
 * a linear map that keeps their order, and the few out of order within a
 * bucket are then put right by (value, index); a range too wide or too
 * narrow for the map is sorted by radix (-0 as +0 either way). */
Item *exact_sort(Item *first, Item *last, Buf<Item> &tmp, Buf<int> &end) {
  const int n = (int)(last - first);
  if (n < 2) return first;
  double lo = first[0].v, hi = first[0].v;
  for (int i = 1; i < n; ++i) {
    lo = std::min(lo, first[i].v);
    hi = std::max(hi, first[i].v);
  }
  const int nb = 2 * n;
  const double range = hi - lo, scale = nb / range, top = nb - 1;
  if (!(range > 0)) return first; /* all equal */
  tmp.resize(n);
  if (!std::isfinite(range) || !std::isfinite(scale)) {
    std::vector<uint64_t> key(n);
    Buf<int> idx(n);
    for (int i = 0; i < n; ++i) {
      key[i] = order_key(first[i].v);
      idx[i] = i;
    }
    radix_order(key, idx);
    for (int i = 0; i < n; ++i) tmp[i] = first[idx[i]];
    return tmp.data();
  }
  const auto bucket = [lo, scale, top](double v) { return (int)std::min(top, (v - lo) * scale); };
  zeros(end, nb + 1);
  for (int i = 0; i < n; ++i) ++end[bucket(first[i].v) + 1];
  /* the buckets' starts, and the long buckets, which are sorted alone;
   * then one insertion pass orders the short ones, whose items arrive in
   * index order and never cross into another bucket */
  std::vector<int> long_ones;
  for (int b = 0; b < nb; ++b) {
    if (end[b + 1] > 32) long_ones.push_back(b);
    end[b + 1] += end[b];
  }
  for (int i = 0; i < n; ++i) tmp[end[bucket(first[i].v)]++] = first[i];
  const auto before = [](const Item &a, const Item &b) { return a.v < b.v || (a.v == b.v && a.i < b.i); };
  for (int b : long_ones) {
    /* end[b] is now where bucket b ends */
    const auto from = tmp.begin() + (b ? end[b - 1] : 0), to = tmp.begin() + end[b];
    if (!std::is_sorted(from, to, before)) std::sort(from, to, before);
  }
  for (int q = 1; q < n; ++q) {
    const Item t = tmp[q];
    int j = q;
    for (; j > 0 && t.v < tmp[j - 1].v; --j) tmp[j] = tmp[j - 1];
    tmp[j] = t;
  }
  return tmp.data();
}

/* An order of the n finite values `pred` within classes that is ascending
 * up to the values within one of n buckets: where an order serves only to
 * keep the next search near the last one. */
void rough_order(const double *pred, const int *cls, int nclass, int n, Buf<int> &idx) {
  idx.resize(n);
  Buf<int> bucket, end;
  if (n > 1 && bucket_values(pred, n, n, bucket, end)) {
    for (int i = 0; i < n; ++i) idx[end[bucket[i]]++] = i;
  } else {
    for (int i = 0; i < n; ++i) idx[i] = i;
  }
  by_class(cls, nclass, idx);
}

/* ---- the design ---------------------------------------------------------- */

/* The class (from 0) of row r (from 0): cls holds them from 1, or is null
 * for one class. */
inline int class_of(const int *cls, R_xlen_t r) { return cls ? cls[r] - 1 : 0; }

/* The columns of the design after the intercept, each read from a matching
 * variable: its numbers, or the indicator of one level of its codes; a
 * missing cell is the column's fill value. */
struct Design {
  int p = 1; /* columns, the intercept included */
  std::vector<const double *> num;
  std::vector<const int *> code;
  Buf<int> level;
  Buf<double> fill;

  /* Row r into x, of P columns (0: p); fully unrolled for a fixed P, so
   * that the row stays in registers. */
  template <int P>
  void row(R_xlen_t r, double *x) const {
    const int w = P ? P : p;
    x[0] = 1;
#pragma GCC unroll 8
    for (int c = 1; c < w; ++c) {
      if (num[c]) {
        const double v = num[c][r];
        x[c] = std::isnan(v) ? fill[c] : v;
      } else {
        const int v = code[c][r];
        x[c] = v == NA_INTEGER ? fill[c] : v == level[c] ? 1.0 : 0.0;
      }
    }
  }
};

/* The prediction of a design row of P columns (0: p) from coefficients
 * `coef` of stride `by`, summed from 0 in Acc. */
template <class Acc, int P>
inline double predict(const double *x, const double *coef, R_xlen_t by, int p) {
  const int w = P ? P : p;
  Acc s = 0;
#pragma GCC unroll 8
  for (int c = 0; c < w; ++c) s += (Acc)(x[c] * coef[c * by]);
  return (double)s;
}

/* A design row's buffer: on the stack for a fixed P. */
template <int P>
struct RowBuffer {
  double fixed[P ? P : 1];
  Buf<double> any;
  explicit RowBuffer(int p) : any(P ? 0 : p) {}
  double *get() { return P ? fixed : any.data(); }
};

/* Runs f.template run<P>() with P the design's width when it is at most
 * 8, else 0. */
template <class F>
void by_width(int p, F &&f) {
  switch (p) {
    case 1: f.template run<1>(); break;
    case 2: f.template run<2>(); break;
    case 3: f.template run<3>(); break;
    case 4: f.template run<4>(); break;
    case 5: f.template run<5>(); break;
    case 6: f.template run<6>(); break;
    case 7: f.template run<7>(); break;
    case 8: f.template run<8>(); break;
    default: f.template run<0>();
  }
}

/* The predicted means of rows[i] - 1 for i in [from, to) into out[i], from
 * the coefficients of their classes (K x p, column-major): in double with
 * one class, in long double with several (dgemv and rowSums() in R). */
struct Predict {
  const Design &d;
  const int *rows, *cls;
  const double *coef;
  int K, from, to;
  double *out;
  Item *items = nullptr; /* else items[i] = {the mean, i} */

  template <int P>
  void run() const {
    RowBuffer<P> buf(d.p);
    double *x = buf.get();
    for (int i = from; i < to; ++i) {
      const int r = rows[i] - 1;
      d.row<P>(r, x);
      const double v = K == 1 ? predict<double, P>(x, coef, 1, d.p)
                              : predict<long double, P>(x, coef + (cls[r] - 1), K, d.p);
      if (items) items[i] = {v, i};
      else out[i] = v;
    }
  }
};

/* X'X (p x p, column-major, upper triangle) and X'y per class over the
 * donors rows[0 .. nd) (1-based) in their order, class g's at xtx + g p p
 * and xty + g p: in locals with one class. */
struct Cross {
  const Design &d;
  const double *y;
  const int *rows, *cls;
  R_xlen_t nd;
  int K;
  double *xtx, *xty;
  const double *w = nullptr; /* survey weights: X'WX and X'Wy */

  template <int P>
  void run() const {
    if (w) go<P, true>();
    else go<P, false>();
  }

  template <int P, bool W>
  void go() const {
    const int p = d.p;
    RowBuffer<P> buf(p);
    double *x = buf.get();
    if (P && K == 1) {
      double a[P ? P * P : 1] = {0}, b[P ? P : 1] = {0};
      for (R_xlen_t i = 0; i < nd; ++i) {
        const int r = rows[i] - 1;
        d.row<P>(r, x);
        const double yr = y[r];
        const double wr = W ? w[r] : 1.0;
#pragma GCC unroll 8
        for (int j = 0; j < P; ++j) {
#pragma GCC unroll 8
          for (int i2 = 0; i2 <= j; ++i2) a[i2 + j * P] += W ? x[i2] * x[j] * wr : x[i2] * x[j];
          b[j] += W ? x[j] * yr * wr : x[j] * yr;
        }
      }
      std::memcpy(xtx, a, sizeof a);
      std::memcpy(xty, b, sizeof b);
      return;
    }
    for (R_xlen_t i = 0; i < nd; ++i) {
      const int r = rows[i] - 1;
      const R_xlen_t g = class_of(cls, r);
      d.row<P>(r, x);
      double *ag = xtx + g * p * p, *bg = xty + g * p;
      const double yr = y[r];
      const double wr = W ? w[r] : 1.0;
      for (int j = 0; j < p; ++j) {
        for (int i2 = 0; i2 <= j; ++i2) ag[i2 + j * p] += W ? x[i2] * x[j] * wr : x[i2] * x[j];
        bg[j] += W ? x[j] * yr * wr : x[j] * yr;
      }
    }
  }
};

/* The residual sum of squares per class over the donors rows[0 .. nd):
 * in long double with one class (sum() in R), in double with several
 * (rowsum()). */
struct Rss {
  const Design &d;
  const double *y;
  const int *rows, *cls;
  R_xlen_t nd;
  const double *coef;
  int K;
  double *ss;
  const double *w = nullptr; /* survey weights: the weighted sum */

  template <int P>
  void run() const {
    RowBuffer<P> buf(d.p);
    double *x = buf.get();
    if (K == 1) {
      long double s = 0;
      for (R_xlen_t i = 0; i < nd; ++i) {
        const int r = rows[i] - 1;
        d.row<P>(r, x);
        const double e = y[r] - predict<double, P>(x, coef, 1, d.p);
        s += w ? e * e * w[r] : e * e;
      }
      ss[0] = (double)s;
      return;
    }
    std::fill(ss, ss + K, 0.0);
    for (R_xlen_t i = 0; i < nd; ++i) {
      const int r = rows[i] - 1;
      const int g = cls[r] - 1;
      d.row<P>(r, x);
      const double e = y[r] - predict<long double, P>(x, coef + g, K, d.p);
      ss[g] += w ? e * e * w[r] : e * e;
    }
  }
};

/* ---- arguments ------------------------------------------------------------ */

/* Checks of the arguments raise R errors before any C++ object exists;
 * what the kernels then read from them cannot fail. */

/* Checks list(cols, src, level, fill) for data of n rows; returns p. */
int check_design(SEXP design, R_xlen_t n) {
  if (TYPEOF(design) != VECSXP || XLENGTH(design) != 4) Rf_error("pmm: `design` must be a list of 4");
  SEXP cols = VECTOR_ELT(design, 0), src = VECTOR_ELT(design, 1), level = VECTOR_ELT(design, 2),
       fill = VECTOR_ELT(design, 3);
  if (TYPEOF(cols) != VECSXP || TYPEOF(src) != INTSXP || TYPEOF(level) != INTSXP || !Rf_isReal(fill) ||
      XLENGTH(level) != XLENGTH(src) || XLENGTH(fill) != XLENGTH(src))
    Rf_error("pmm: `design` must hold columns and one source, level and fill per design column");
  const R_xlen_t q = XLENGTH(src);
  if (q > 100000) Rf_error("pmm: too many design columns");
  for (R_xlen_t c = 0; c < q; ++c) {
    const int j = INTEGER(src)[c], l = INTEGER(level)[c];
    if (j < 1 || j > XLENGTH(cols)) Rf_error("pmm: design column %d has no source", (int)c + 1);
    SEXP v = VECTOR_ELT(cols, j - 1);
    if (XLENGTH(v) != n) Rf_error("pmm: design column %d is not one value per row", (int)c + 1);
    if (l == 0 ? !Rf_isReal(v) : (TYPEOF(v) != INTSXP || l < 2))
      Rf_error("pmm: design column %d must be double, or integer codes with a level from 2", (int)c + 1);
    if (!std::isfinite(REAL(fill)[c])) Rf_error("pmm: fill values must be finite");
  }
  return (int)q + 1;
}

/* The design of a checked `design`. */
void design_of(SEXP design, Design &d) {
  SEXP cols = VECTOR_ELT(design, 0), src = VECTOR_ELT(design, 1), level = VECTOR_ELT(design, 2),
       fill = VECTOR_ELT(design, 3);
  const R_xlen_t q = XLENGTH(src);
  d.p = (int)q + 1;
  d.num.assign(d.p, nullptr);
  d.code.assign(d.p, nullptr);
  d.level.assign(d.p, 0);
  d.fill.assign(d.p, 0.0);
  for (R_xlen_t c = 0; c < q; ++c) {
    SEXP v = VECTOR_ELT(cols, INTEGER(src)[c] - 1);
    const int l = INTEGER(level)[c];
    if (l == 0) {
      d.num[c + 1] = REAL(v);
    } else {
      d.code[c + 1] = INTEGER(v);
      d.level[c + 1] = l;
    }
    d.fill[c + 1] = REAL(fill)[c];
  }
}

/* Checks 1-based rows of 1 .. n. */
/* NULL, or one finite non-negative weight per row. */
const double *weights_of(SEXP w, R_xlen_t n) {
  if (Rf_isNull(w)) return nullptr;
  if (!Rf_isReal(w) || XLENGTH(w) != n) Rf_error("pmm: `weight` must be NULL or one double per row");
  const double *v = REAL(w);
  for (R_xlen_t i = 0; i < n; ++i)
    if (!(v[i] >= 0 && v[i] <= DBL_MAX)) Rf_error("pmm: weights must be finite and non-negative");
  return v;
}

void check_rows(SEXP v, R_xlen_t n, const char *what) {
  if (TYPEOF(v) != INTSXP) Rf_error("pmm: `%s` must be integer rows", what);
  const int *p = INTEGER(v);
  for (R_xlen_t i = 0, len = XLENGTH(v); i < len; ++i)
    if (p[i] < 1 || p[i] > n) Rf_error("pmm: `%s` is out of range at %ld", what, (long)i + 1);
}

/* The donor rows (from 1): those of a checked `donors`, or where the double
 * vector y of n values is observed when it is NULL. */
void donor_rows(SEXP donors, const double *y, R_xlen_t n, Buf<int> &out) {
  if (!Rf_isNull(donors)) {
    const int *p = INTEGER(donors);
    out.assign(p, p + XLENGTH(donors));
    return;
  }
  /* without a branch: the missing cells fall anywhere */
  out.resize(n);
  R_xlen_t q = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    out[q] = (int)i + 1;
    q += y[i] == y[i];
  }
  out.resize(q);
}

/* What the cross-products and the residuals pass over: the design and the
 * donor rows. */
void fit_rows(SEXP design, SEXP donors, const double *y, R_xlen_t n, Design &d, Buf<int> &rows) {
  design_of(design, d);
  donor_rows(donors, y, n, rows);
}

/* Classes 1 .. K of the n rows, or null for one class. */
const int *classes_of(SEXP cls, SEXP nclass, R_xlen_t n, int *k) {
  if (TYPEOF(nclass) != INTSXP || LENGTH(nclass) != 1 || INTEGER(nclass)[0] < 1)
    Rf_error("pmm: `n_class` must be a positive integer");
  *k = INTEGER(nclass)[0];
  if (Rf_isNull(cls) && *k == 1) return nullptr;
  if (TYPEOF(cls) != INTSXP || XLENGTH(cls) != n) Rf_error("pmm: `class` must be NULL or one integer per row");
  const int *c = INTEGER(cls);
  for (R_xlen_t i = 0; i < n; ++i)
    if (c[i] < 1 || c[i] > *k) Rf_error("pmm: `class` is out of range at %ld", (long)i + 1);
  return c;
}

int int_of(SEXP v, const char *what, int lo) {
  if (TYPEOF(v) != INTSXP || LENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER || INTEGER(v)[0] < lo)
    Rf_error("pmm: `%s` must be an integer of at least %d", what, lo);
  return INTEGER(v)[0];
}

/* A coefficient matrix (or array of them) of one row per class. */
void check_coef(SEXP coef, int K, int p, int m, const char *what) {
  SEXP dim = Rf_getAttrib(coef, R_DimSymbol);
  const int nd = m ? 3 : 2;
  if (!Rf_isReal(coef) || TYPEOF(dim) != INTSXP || LENGTH(dim) != nd || INTEGER(dim)[0] != K ||
      INTEGER(dim)[1] != p || (m && INTEGER(dim)[2] < 1))
    Rf_error("pmm: `%s` must be coefficients of one row per class and column per design column", what);
  const double *c = REAL(coef);
  for (R_xlen_t i = 0, len = XLENGTH(coef); i < len; ++i)
    if (!std::isfinite(c[i])) Rf_error("pmm: `%s` must be finite", what);
}

/* A checked integer matrix of `need` streams (rows of 3 columns). */
const int *streams_of(SEXP s, R_xlen_t need, R_xlen_t *nrow) {
  if (TYPEOF(s) != INTSXP || !Rf_isMatrix(s) || Rf_ncols(s) != 3 || Rf_nrows(s) < need)
    Rf_error("pmm: streams must be an integer matrix of 3 columns, one row per class and imputation");
  *nrow = Rf_nrows(s);
  return INTEGER(s);
}

zrng::Stream stream_at(const int *st, R_xlen_t nrow, R_xlen_t i) {
  zrng::Stream s;
  s.key[0] = (uint32_t)st[i];
  s.key[1] = (uint32_t)st[i + nrow];
  s.imp = (uint32_t)st[i + 2 * nrow];
  return s;
}

/* Runs f(), a kernel, and keeps its failure as "pmm: what" in err (empty
 * when there is none): the caller raises the R error once the kernel's
 * objects are gone. */
template <class F>
void guarded(char (&err)[256], F &&f) {
  err[0] = '\0';
  try {
    f();
  } catch (const std::exception &e) {
    std::snprintf(err, sizeof err, "pmm: %s", e.what());
  } catch (...) {
    std::snprintf(err, sizeof err, "pmm: unknown failure");
  }
}

/* ---- the kernels ----------------------------------------------------------- */

/* Everything pmm_impute_c needs, checked on R's thread: plain pointers
 * and numbers only. */
struct Impute {
  SEXP design = R_NilValue, donors_given = R_NilValue;
  const double *y = nullptr;
  R_xlen_t n = 0;
  const int *donors = nullptr, *rec = nullptr; /* 1-based rows */
  int nd = 0, nr = 0;
  const int *cls = nullptr;      /* 1-based, per row */
  int nclass = 1, p = 1, m = 1, k = 1, draw = 0, boot_item = 0, threads = 1;
  const double *coef = nullptr;  /* K x p, the estimates */
  const double *draws = nullptr; /* K x p x m, or null: the estimates */
  const int *item = nullptr;     /* per row, or null: the row */
  const int *near = nullptr, *boot = nullptr;
  R_xlen_t near_rows = 0, boot_rows = 0;
  const double *limit = nullptr; /* null, one for all or one per row */
  R_xlen_t nlimit = 0;
  const double *weight = nullptr; /* survey weights per row, or null */
};

/* A bootstrap resample of the sorted donors `all`: its drawn positions in
 * order with their copies (cum) or, under limits, their uses (lim), and
 * each class's start and length. */
struct Resample {
  Buf<int> count, at, cum, rows, start, len;
  Buf<double> pred, lim;
  Donors view;
};

/* The resample of imputation j: each class draws as many positions of its
 * sorted donors as it has (draw i of the class's stream for position i),
 * a donor drawn twice counting twice (once under limits). */
void resample(const Impute &a, int j, const Donors &all, const Buf<double> &lim, Resample &b) {
  const bool once = !lim.empty();
  const int nd = a.nd, K = a.nclass;
  zeros(b.count, nd);
  for (int g = 0; g < K; ++g) {
    const int len = all.len[g], *start = all.start;
    if (!len) continue;
    const zrng::Stream s = stream_at(a.boot, a.boot_rows, (R_xlen_t)j * K + g);
    const uint32_t item[4] = {(uint32_t)a.boot_item, (uint32_t)a.boot_item, (uint32_t)a.boot_item,
                              (uint32_t)a.boot_item};
    int i = 0;
    for (; i + 4 <= len; i += 4) {
      const uint32_t draw[4] = {(uint32_t)i, (uint32_t)i + 1, (uint32_t)i + 2, (uint32_t)i + 3};
      uint32_t o[4][4];
      zrng::block4(s, item, draw, o);
      for (int q = 0; q < 4; ++q) {
        /* below()'s first word, and below() itself in the rare case it
         * draws again */
        uint32_t v;
        if (!zrng::scale_below(((uint64_t)o[q][0] << 32) | o[q][1], (uint32_t)len, &v))
          v = zrng::below(s, item[q], draw[q], (uint32_t)len);
        ++b.count[start[g] + (int)v];
      }
    }
    for (; i < len; ++i)
      ++b.count[start[g] + (int)zrng::below(s, (uint32_t)a.boot_item, (uint32_t)i, (uint32_t)len)];
  }
  /* the drawn positions, kept without a branch; `at` counts them before
   * each position of `all` */
  b.at.resize(nd + 1);
  b.pred.resize(nd);
  b.rows.resize(nd);
  b.cum.resize(nd + 1);
  if (once) b.lim.resize(nd);
  int q = 0, copies = 0;
  for (int i = 0; i < nd; ++i) {
    b.at[i] = q;
    b.pred[q] = all.pred[i];
    b.rows[q] = all.rows[i];
    b.cum[q] = copies;
    if (once) b.lim[q] = lim[i];
    copies += b.count[i];
    q += b.count[i] > 0;
  }
  b.at[nd] = q;
  b.cum[q] = copies;
  b.start.resize(K);
  b.len.resize(K);
  for (int g = 0; g < K; ++g) {
    b.start[g] = b.at[all.start[g]];
    b.len[g] = b.at[all.start[g] + all.len[g]] - b.start[g];
  }
  if (once) b.lim.resize(q);
  b.view = Donors{b.pred.data(), b.rows.data(), b.start.data(), b.len.data(),
                  once ? nullptr : b.cum.data()};
}

/* The uniforms of imputation j's recipients at[q] (at null: q), q from
 * `from` to `to`, into u[q]: draw `draw` of each recipient's item in its
 * class's stream, four of one class at once where they follow each other,
 * the uniforms of zrng::uniform() either way. */
void uniforms(const Impute &a, const int *rseg, int j, const int *at, int from, int to, double *u) {
  const R_xlen_t off = (R_xlen_t)j * a.nclass;
  const auto rec_of = [at](int q) { return at ? at[q] : q; };
  const auto item_of = [&a](int i) {
    const int r = a.rec[i] - 1;
    return (uint32_t)(a.item ? a.item[r] : r);
  };
  const uint32_t dr = (uint32_t)a.draw, draw[4] = {dr, dr, dr, dr};
  int q = from;
  for (; q + 4 <= to; q += 4) {
    const int i[4] = {rec_of(q), rec_of(q + 1), rec_of(q + 2), rec_of(q + 3)};
    const int g = rseg[i[0]];
    if (rseg[i[1]] != g || rseg[i[2]] != g || rseg[i[3]] != g) {
      for (int t = 0; t < 4; ++t)
        u[q + t] = zrng::uniform(stream_at(a.near, a.near_rows, off + rseg[i[t]]), item_of(i[t]), dr);
      continue;
    }
    const uint32_t item[4] = {item_of(i[0]), item_of(i[1]), item_of(i[2]), item_of(i[3])};
    uint32_t o[4][4];
    zrng::block4(stream_at(a.near, a.near_rows, off + g), item, draw, o);
    for (int t = 0; t < 4; ++t) u[q + t] = (double)((((uint64_t)o[t][0] << 32) | o[t][1]) >> 11) * 0x1p-53;
  }
  for (; q < to; ++q) {
    const int i = rec_of(q);
    u[q] = zrng::uniform(stream_at(a.near, a.near_rows, off + rseg[i]), item_of(i), dr);
  }
}

/* The donors by predicted mean (the estimates) within each class: their
 * means, rows (1-based), and each class's start and length. */
void sort_donors(const Impute &a, const Design &d, Buf<double> &spred, Buf<int> &srow,
                 Buf<int> &start, Buf<int> &len) {
  const int K = a.nclass, nd = a.nd;
  Buf<Item> it(nd), tmp;
  Predict pr{d, a.donors, a.cls, a.coef, K, 0, nd, nullptr};
  pr.items = it.data();
  by_width(a.p, pr);
  for (int i = 0; i < nd; ++i)
    if (!std::isfinite(it[i].v)) throw std::range_error("predicted means must be finite");
  /* by class (stably), then by mean within each class */
  start.assign(K, 0);
  len.assign(K, 0);
  for (int i = 0; i < nd; ++i) ++len[class_of(a.cls, a.donors[i] - 1)];
  for (int g = 1; g < K; ++g) start[g] = start[g - 1] + len[g - 1];
  if (K > 1) {
    Buf<int> at(start);
    tmp.resize(nd);
    for (int i = 0; i < nd; ++i) tmp[at[class_of(a.cls, a.donors[i] - 1)]++] = it[i];
    it.swap(tmp);
  }
  spred.resize(nd);
  srow.resize(nd);
  Buf<int> end;
  for (int g = 0; g < K; ++g) {
    const Item *o = exact_sort(it.data() + start[g], it.data() + start[g] + len[g], tmp, end);
    for (int q = 0; q < len[g]; ++q) {
      spred[start[g] + q] = o[q].v;
      srow[start[g] + q] = a.donors[o[q].i];
    }
  }
}

/* Each sorted donor's uses, or nothing when none is counted. */
void donor_limits(const Impute &a, const Buf<int> &srow, Buf<double> &lim) {
  lim.clear();
  if (!a.limit) return;
  if (a.nlimit == 1) {
    if (a.limit[0] < DBL_MAX) lim.assign(a.nd, a.limit[0]);
    return;
  }
  bool any = false;
  for (int i = 0; i < a.nd && !any; ++i) any = a.limit[srow[i] - 1] < DBL_MAX;
  if (!any) return;
  lim.resize(a.nd);
  for (int i = 0; i < a.nd; ++i) lim[i] = a.limit[srow[i] - 1];
}

void impute(Impute a, int *out) {
  Design d;
  design_of(a.design, d);
  Buf<int> drows;
  donor_rows(a.donors_given, a.y, a.n, drows);
  a.donors = drows.data();
  a.nd = (int)drows.size();
  const int p = a.p, K = a.nclass, nr = a.nr;
  Buf<double> spred, lim;
  Buf<int> srow, start, len;
  sort_donors(a, d, spred, srow, start, len);
  donor_limits(a, srow, lim);
  const bool limited = !lim.empty();
  const Donors all{spred.data(), srow.data(), start.data(), len.data()};

  Buf<double> rpred(nr), u(nr), sp(nr), ulim;
  Buf<int> rseg(nr), sg(K > 1 ? nr : 0), order;
  for (int i = 0; i < nr; ++i) rseg[i] = class_of(a.cls, a.rec[i] - 1);
  const auto predict_rec = [&](const double *coef) {
    parts(a.threads, nr, [&](int from, int to) {
      by_width(p, Predict{d, a.rec, a.cls, coef, K, from, to, rpred.data()});
    });
    for (int i = 0; i < nr; ++i)
      if (!std::isfinite(rpred[i])) throw std::range_error("predicted means must be finite");
  };
  /* without limits the recipients are independent and are served in the
   * order of their means from the estimates, in every imputation: each
   * search then starts near the last one (under limits, in row order) */
  if (!limited) {
    predict_rec(a.coef);
    rough_order(rpred.data(), rseg.data(), K, nr, order);
  }
  Resample b;
  Mass mass;
  Mass *w = a.weight ? &mass : nullptr;
  for (int j = 0; j < a.m; ++j) {
    if (a.draws || limited) predict_rec(a.draws ? a.draws + (R_xlen_t)j * K * p : a.coef);
    const Donors *dn = &all;
    if (a.boot) {
      resample(a, j, all, lim, b);
      dn = &b.view;
    }
    const int ndv = dn->start[K - 1] + dn->len[K - 1];
    int *col = out + (R_xlen_t)j * nr;
    if (limited) {
      parts(a.threads, nr, [&](int from, int to) { uniforms(a, rseg.data(), j, nullptr, from, to, u.data()); });
      ulim = a.boot ? b.lim : lim;
      if (w) w->init(*dn, ndv, K, a.weight, true, ulim.data());
      serve_limited(*dn, (int)ulim.size(), rpred.data(), rseg.data(), u.data(), a.k, nr,
                    ulim.data(), col, w);
      continue;
    }
    if (w) w->init(*dn, ndv, K, a.weight, true, nullptr);
    /* in the serving order */
    for (int q = 0; q < nr; ++q) sp[q] = rpred[order[q]];
    if (K > 1)
      for (int q = 0; q < nr; ++q) sg[q] = rseg[order[q]];
    parts(a.threads, nr, [&](int from, int to) {
      uniforms(a, rseg.data(), j, order.data(), from, to, u.data());
      const int *seg = K > 1 ? sg.data() : nullptr;
      if (dn->cum)
        serve_open(*dn, Copies{dn->cum, ndv}, sp.data(), seg, u.data(), a.k, from, to, order.data(), col, w);
      else
        serve_open(*dn, Open(), sp.data(), seg, u.data(), a.k, from, to, order.data(), col, w);
    });
  }
}

}  // namespace

namespace zsearch {

/* .Call(C_pmm_cross, design, y, donors, class, n_class)
 * design: list(cols, src, level, fill): `cols` the matching variables (a
 *   double vector, or integer codes), and per design column after the
 *   intercept its column in `cols`, the level it indicates (0: the numbers
 *   themselves) and the value of a missing cell;
 * y: the target (double, NA where missing); donors: the rows to sum over,
 *   ascending, or NULL for every row where y is observed; class: per row,
 *   1 .. n_class.
 * Returns list(xtx = p x p x K, xty = p x K, size = donors per class). */
SEXP pmm_cross_c(SEXP design, SEXP y, SEXP donors, SEXP cls, SEXP nclass, SEXP weight) {
  if (!Rf_isReal(y)) Rf_error("pmm: `y` must be a double vector");
  const R_xlen_t n = XLENGTH(y);
  if (n > INT_MAX - 1) Rf_error("pmm: too many rows");
  const int p = check_design(design, n);
  int K;
  const int *c = classes_of(cls, nclass, n, &K);
  if ((double)K * p * p > 1e9) Rf_error("pmm: too many classes for the design");
  if (!Rf_isNull(donors)) check_rows(donors, n, "donors");
  const double *wt = weights_of(weight, n);
  const double *yy = REAL(y);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP xtx = SET_VECTOR_ELT(out, 0, Rf_alloc3DArray(REALSXP, p, p, K));
  SEXP xty = SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, p, K));
  SEXP size = SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, K));
  zelbrant::set_names(out, {"xtx", "xty", "size"});
  double *a = REAL(xtx), *b = REAL(xty);
  int *sz = INTEGER(size);
  std::fill(a, a + (R_xlen_t)p * p * K, 0.0);
  std::fill(b, b + (R_xlen_t)p * K, 0.0);
  std::fill(sz, sz + K, 0);
  char err[256];
  guarded(err, [&] {
    Design d;
    Buf<int> rows;
    fit_rows(design, donors, yy, n, d, rows);
    const R_xlen_t nd = (R_xlen_t)rows.size();
    for (R_xlen_t i = 0; i < nd; ++i) ++sz[class_of(c, rows[i] - 1)];
    by_width(p, Cross{d, yy, rows.data(), c, nd, K, a, b, wt});
  });
  /* the lower triangles, as crossprod() gives them */
  for (int g = 0; g < K; ++g) {
    double *ag = a + (R_xlen_t)g * p * p;
    for (int j = 0; j < p; ++j)
      for (int i = j + 1; i < p; ++i) ag[i + j * p] = ag[j + i * p];
  }
  UNPROTECT(1);
  if (err[0]) Rf_error("%s", err);
  return out;
}

/* .Call(C_pmm_rss, design, y, donors, class, n_class, coef)
 * The sum of squared residuals y - x coef[class, ] over the donors of each
 * class (coef a K x p matrix); the arguments as for pmm_cross_c. */
SEXP pmm_rss_c(SEXP design, SEXP y, SEXP donors, SEXP cls, SEXP nclass, SEXP coef, SEXP weight) {
  if (!Rf_isReal(y)) Rf_error("pmm: `y` must be a double vector");
  const R_xlen_t n = XLENGTH(y);
  const int p = check_design(design, n);
  int K;
  const int *c = classes_of(cls, nclass, n, &K);
  check_coef(coef, K, p, 0, "coef");
  if (!Rf_isNull(donors)) check_rows(donors, n, "donors");
  const double *wt = weights_of(weight, n);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, K));
  double *ss = REAL(out);
  const double *yy = REAL(y), *cf = REAL(coef);
  char err[256];
  guarded(err, [&] {
    Design d;
    Buf<int> rows;
    fit_rows(design, donors, yy, n, d, rows);
    const int *dr = rows.data();
    const R_xlen_t nd = (R_xlen_t)rows.size();
    by_width(p, Rss{d, yy, dr, c, nd, cf, K, ss, wt});
  });
  UNPROTECT(1);
  if (err[0]) Rf_error("%s", err);
  return out;
}

/* .Call(C_pmm_impute, design, y, donors, class, n_class, coef, draws, rec,
 *       item, near, boot, boot_item, draw, k, limit, threads)
 * design, y, donors, class, n_class as for pmm_cross_c; coef: the
 *   estimates (K x p), which predict the donors;
 * draws: NULL (one imputation from the estimates) or K x p x m
 *   coefficients, which predict the recipients of each imputation;
 * rec: the recipients' rows, ascending; item: NULL (the row, from 0) or
 *   each row's item (its position in its class);
 * near: the streams of the recipients' uniforms, row j K + g for class g
 *   of imputation j (from 0), each the uniform of draw `draw` of the
 *   recipient's item;
 * boot: NULL, or the streams of the donors' bootstrap resamples, laid out
 *   as `near`: donor i of a class (in sorted order, from 0) draws the i-th
 *   position of the resample from draw i of item `boot_item`;
 * k: donors to draw among; limit: NULL, one number for all donors or one
 *   per row (DBL_MAX for none); threads: for the recipients; weight: NULL,
 *   or the survey weights of the rows, by which the donor is drawn among
 *   the nearest.
 * Returns the donor row of each recipient (a column per imputation), NA
 * where its class has none or none is left. */
SEXP pmm_impute_c(SEXP design, SEXP y, SEXP donors, SEXP cls, SEXP nclass, SEXP coef, SEXP draws,
                  SEXP rec, SEXP item, SEXP near, SEXP boot, SEXP boot_item, SEXP draw, SEXP k,
                  SEXP limit, SEXP threads, SEXP weight) {
  if (!Rf_isReal(y)) Rf_error("pmm: `y` must be a double vector");
  const R_xlen_t n = XLENGTH(y);
  if (n > INT_MAX - 1) Rf_error("pmm: too many rows");
  Impute a;
  a.design = design;
  a.y = REAL(y);
  a.donors_given = donors;
  a.p = check_design(design, n);
  a.cls = classes_of(cls, nclass, n, &a.nclass);
  const int K = a.nclass, p = a.p;
  if (!Rf_isNull(donors)) check_rows(donors, n, "donors");
  check_rows(rec, n, "rec");
  a.n = n;
  a.rec = INTEGER(rec);
  a.nr = (int)XLENGTH(rec);
  check_coef(coef, K, p, 0, "coef");
  a.coef = REAL(coef);
  if (!Rf_isNull(draws)) {
    check_coef(draws, K, p, 1, "draws");
    a.draws = REAL(draws);
    a.m = INTEGER(Rf_getAttrib(draws, R_DimSymbol))[2];
  }
  if (!Rf_isNull(item)) {
    if (TYPEOF(item) != INTSXP || XLENGTH(item) != n) Rf_error("pmm: `item` must be one integer per row");
    a.item = INTEGER(item);
    for (R_xlen_t i = 0; i < n; ++i)
      if (a.item[i] < 0) Rf_error("pmm: `item` must not be negative");
  }
  a.near = streams_of(near, (R_xlen_t)a.m * K, &a.near_rows);
  if (!Rf_isNull(boot)) a.boot = streams_of(boot, (R_xlen_t)a.m * K, &a.boot_rows);
  a.boot_item = int_of(boot_item, "boot_item", 0);
  a.draw = int_of(draw, "draw", 0);
  a.k = int_of(k, "k", 1);
  a.threads = int_of(threads, "threads", 1);
  if (!Rf_isNull(limit)) {
    if (!Rf_isReal(limit) || (XLENGTH(limit) != 1 && XLENGTH(limit) != n))
      Rf_error("pmm: `limit` must be NULL, one double or one per row");
    a.limit = REAL(limit);
    a.nlimit = XLENGTH(limit);
  }
  a.weight = weights_of(weight, n);
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, a.nr, a.m));
  char err[256];
  guarded(err, [&] {
    impute(a, INTEGER(out));
  });
  UNPROTECT(1);
  if (err[0]) Rf_error("%s", err);
  return out;
}

/* .Call(C_pmm_infinite, x): the position (from 1) of the first infinite
 * value of the double vector x, 0 when there is none. */
SEXP pmm_infinite_c(SEXP x) {
  if (!Rf_isReal(x)) Rf_error("pmm: `x` must be a double vector");
  const double *v = REAL(x);
  const R_xlen_t n = XLENGTH(x);
  R_xlen_t at = 0;
  /* the largest magnitude of blocks, in four independent maxima (NaN is
   * passed over): infinities are rare */
  for (R_xlen_t i = 0; i < n && !at; i += 1024) {
    const R_xlen_t end = std::min(n, i + 1024);
    double m[4] = {0, 0, 0, 0};
    R_xlen_t j = i;
    for (; j + 4 <= end; j += 4)
      for (int q = 0; q < 4; ++q) m[q] = std::max(m[q], std::fabs(v[j + q]));
    for (; j < end; ++j) m[0] = std::max(m[0], std::fabs(v[j]));
    if (std::max(std::max(m[0], m[1]), std::max(m[2], m[3])) > DBL_MAX)
      for (R_xlen_t j = i; j < end && !at; ++j)
        if (std::isinf(v[j])) at = j + 1;
  }
  return Rf_ScalarReal((double)at);
}

/* .Call(C_pmm_missing, y, nan_missing): the rows (from 1) where the double
 * vector y is NA, or NA or NaN with `nan_missing`. */
SEXP pmm_missing_c(SEXP y, SEXP nan_missing) {
  if (!Rf_isReal(y)) Rf_error("pmm: `y` must be a double vector");
  if (!Rf_isLogical(nan_missing) || LENGTH(nan_missing) != 1 || LOGICAL(nan_missing)[0] == NA_LOGICAL)
    Rf_error("pmm: `nan_missing` must be TRUE or FALSE");
  const R_xlen_t n = XLENGTH(y);
  if (n > INT_MAX - 1) Rf_error("pmm: too many rows");
  const double *v = REAL(y);
  const bool nan = LOGICAL(nan_missing)[0];
  /* without a branch per cell, the missing ones falling anywhere; R_IsNA
   * only for the NaN cells */
  R_xlen_t count = 0;
  if (nan) {
    for (R_xlen_t i = 0; i < n; ++i) count += v[i] != v[i];
  } else {
    for (R_xlen_t i = 0; i < n; ++i)
      if (v[i] != v[i]) count += R_IsNA(v[i]);
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
  int *o = INTEGER(out);
  for (R_xlen_t i = 0, q = 0; i < n && q < count; ++i) {
    o[q] = (int)i + 1;
    q += v[i] != v[i] && (nan || R_IsNA(v[i]));
  }
  UNPROTECT(1);
  return out;
}

/* .Call(C_pmm_match, pred, rows, start, len, rpred, rseg, u, k, limit, threads,
 *       weight)
 * pred, rows: the donors' predicted means and rows, sorted by mean within
 *   each class; start, len: each class's donors, from 0;
 * rpred, rseg, u: each recipient's predicted mean, class (from 0) and one
 *   uniform on [0, 1), in serving order;
 * k: donors to draw among; limit: NULL, or the uses left of each donor (in
 *   the donors' order; DBL_MAX for none), which the call does not change;
 * threads: for unlimited donors; weight: NULL, or each donor's survey
 *   weight (positive, in the donors' order) for the weighted draw.
 * Returns the donor row of every recipient, NA where its class has none. */
SEXP pmm_match_c(SEXP pred, SEXP rows, SEXP start, SEXP len, SEXP rpred, SEXP rseg, SEXP u,
                 SEXP k, SEXP limit, SEXP threads, SEXP weight) {
  if (!Rf_isReal(pred) || TYPEOF(rows) != INTSXP || XLENGTH(rows) != XLENGTH(pred))
    Rf_error("pmm: `pred` and `rows` must be a double and an integer vector of one length");
  if (TYPEOF(start) != INTSXP || TYPEOF(len) != INTSXP || XLENGTH(start) != XLENGTH(len))
    Rf_error("pmm: `start` and `len` must be integer vectors of one length");
  const R_xlen_t nd = XLENGTH(pred), ng = XLENGTH(start), nr = XLENGTH(rpred);
  if (nd > INT_MAX - 1 || nr > INT_MAX - 1) Rf_error("pmm: too many donors or recipients");
  if (!Rf_isReal(rpred) || TYPEOF(rseg) != INTSXP || !Rf_isReal(u) || XLENGTH(rseg) != nr ||
      XLENGTH(u) != nr)
    Rf_error("pmm: `rpred`, `rseg` and `u` must be one double, integer and double per recipient");
  const int kk = int_of(k, "k", 1), nt = int_of(threads, "threads", 1);
  const bool limited = !Rf_isNull(limit);
  if (limited && (!Rf_isReal(limit) || XLENGTH(limit) != nd))
    Rf_error("pmm: `limit` must be NULL or one double per donor");
  const int *st = INTEGER(start), *ln = INTEGER(len), *sg = INTEGER(rseg);
  for (R_xlen_t g = 0; g < ng; ++g)
    if (st[g] < 0 || ln[g] < 0 || (double)st[g] + ln[g] > (double)nd)
      Rf_error("pmm: class %d reaches beyond the donors", (int)g + 1);
  for (R_xlen_t i = 0; i < nr; ++i)
    if (sg[i] < 0 || sg[i] >= ng) Rf_error("pmm: recipient %d has no class", (int)i + 1);
  const double *pr = REAL(pred), *rp = REAL(rpred), *uu = REAL(u);
  for (R_xlen_t i = 0; i < nd; ++i)
    if (!std::isfinite(pr[i])) Rf_error("pmm: predicted means must be finite");
  for (R_xlen_t i = 0; i < nr; ++i)
    if (!std::isfinite(rp[i]) || !(uu[i] >= 0 && uu[i] < 1))
      Rf_error("pmm: recipients need finite means and uniforms on [0, 1)");
  const bool weighted = !Rf_isNull(weight);
  if (weighted && (!Rf_isReal(weight) || XLENGTH(weight) != nd))
    Rf_error("pmm: `weight` must be NULL or one double per donor");
  for (R_xlen_t i = 0; weighted && i < nd; ++i)
    if (!(REAL(weight)[i] > 0 && REAL(weight)[i] <= DBL_MAX)) Rf_error("pmm: weights must be finite and positive");

  SEXP out = PROTECT(Rf_allocVector(INTSXP, nr));
  SEXP left = limited ? PROTECT(Rf_duplicate(limit)) : R_NilValue;
  const Donors d{pr, INTEGER(rows), st, ln};
  int *o = INTEGER(out);
  char err[256];
  guarded(err, [&] {
    Mass mass;
    Mass *w = weighted ? &mass : nullptr;
    if (w) w->init(d, (int)nd, (int)ng, REAL(weight), false, limited ? REAL(left) : nullptr);
    if (limited) {
      serve_limited(d, (int)nd, rp, sg, uu, kk, (int)nr, REAL(left), o, w);
    } else {
      parts(nt, (int)nr, [&](int a, int b) { serve_open(d, Open(), rp, sg, uu, kk, a, b, nullptr, o, w); });
    }
  });
  UNPROTECT(limited ? 2 : 1);
  if (err[0]) Rf_error("%s", err);
  return out;
}

}  // namespace zsearch
