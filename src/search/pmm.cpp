/* Predictive mean matching: the donor search on predicted means.
 *
 * The donors of each class are sorted by predicted mean (R sorts them);
 * a recipient finds its place among them by a binary search and walks out
 * from it on both sides, nearest first, until it holds its k nearest
 * donors. Donors at the same predicted mean form one group; where the k-th
 * place falls inside a group, the places left are shared by all of it, so
 * that no row order favours some of a group: the recipient's one uniform
 * picks among the nearer donors with probability 1/k each, else a donor of
 * the group with equal probability. Cost O((k + 1) log n) per recipient.
 *
 * Under donor limits the recipients are served in their order and a donor
 * whose uses run out leaves the search: a Fenwick tree over the sorted
 * donors counts those still available and finds the i-th of them. Without
 * limits recipients are independent and are cut into fixed contiguous
 * parts, one per thread, so the result does not depend on the number of
 * threads. The threads touch no R object.
 *
 * Follows the exception gate of the other files: the kernel allocates
 * with std::vector inside a try, and the R error is raised after that
 * scope has closed.
 */
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

/* Counts and finds the donors still available, by position in the sorted
 * order. Without limits every donor is available and the answers are
 * arithmetic. */
struct Available {
  bool limited = false;
  std::vector<int> tree; /* Fenwick tree of 0/1, positions 1 .. n */
  int n = 0, top = 1;

  void init(const std::vector<char> &on) {
    limited = true;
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
    if (!limited) return i;
    int s = 0;
    for (; i > 0; i -= i & -i) s += tree[i];
    return s;
  }
  int count(int a, int b) const { return b > a ? prefix(b) - prefix(a) : 0; }
  /* the position of the available donor with `r` available ones before it */
  int select(int r) const {
    if (!limited) return r;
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
    if (!limited) return i - 1;
    const int c = prefix(i);
    return c ? select(c - 1) : -1;
  }
  int from(int i) const {
    if (!limited) return i;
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
  int step = 1, lo = i;
  while (lo + step < e && pred[lo + step] == v) {
    lo += step;
    step *= 2;
  }
  const int hi = std::min(e, lo + step);
  return (int)(std::upper_bound(pred + lo, pred + hi, v) - pred);
}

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

/* The donor (a position) of one recipient with predicted mean y among the
 * donors [s, e) of its class, or -1 when none is available. `hint` as for
 * first_at_least(), updated. */
int match_one(const double *pred, int s, int e, double y, int k, double u, const Available &av,
              std::vector<Range> &near, int &hint) {
  near.clear();
  int c = 0;                       /* donors in `near` */
  int right = first_at_least(pred, s, e, y, hint);
  hint = right;
  int left = av.before(right);
  right = av.from(right);
  if (left < s) left = -1;
  if (right >= e) right = e;
  Range tie[2];
  int nt = 0, t = 0, need = 0;
  while (c < k) {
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
    if (c + size <= k) {
      for (int i = 0; i < ng; ++i) near.push_back(g[i]);
      c += size;
    } else {
      for (int i = 0; i < ng; ++i) tie[i] = g[i];
      nt = ng;
      t = size;
      need = k - c;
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
  const int total = c + need;
  if (!total) return -1;
  double v = u * total;
  int idx = (int)v;
  if (idx >= total) idx = total - 1;
  if (idx < c) {
    for (const Range &r : near) {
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
  for (int i = 0; i < nt; ++i) {
    const int cnt = av.count(tie[i].a, tie[i].b);
    if (j < cnt) return av.select(av.prefix(tie[i].a) + j);
    j -= cnt;
  }
  return -1; /* not reached */
}

struct Problem {
  const double *pred;
  const int *rows, *start, *len;
  const double *rpred, *u;
  const int *rseg;
  int nrec, k;
};

void match_part(const Problem &p, int from, int to, int *out) {
  Available av;
  std::vector<Range> near;
  int hint = -1;
  for (int i = from; i < to; ++i) {
    const int g = p.rseg[i];
    const int s = p.start[g], e = s + p.len[g];
    const int q = match_one(p.pred, s, e, p.rpred[i], p.k, p.u[i], av, near, hint);
    out[i] = q < 0 ? NA_INTEGER : p.rows[q];
  }
}

void match_limited(const Problem &p, int nd, double *limit, int *out) {
  std::vector<char> on(nd);
  for (int i = 0; i < nd; ++i) on[i] = limit[i] > 0;
  Available av;
  av.init(on);
  std::vector<Range> near;
  int hint = -1;
  for (int i = 0; i < p.nrec; ++i) {
    const int g = p.rseg[i];
    const int s = p.start[g], e = s + p.len[g];
    const int q = match_one(p.pred, s, e, p.rpred[i], p.k, p.u[i], av, near, hint);
    if (q < 0) {
      out[i] = NA_INTEGER;
      continue;
    }
    out[i] = p.rows[q];
    if (limit[q] < DBL_MAX) {
      limit[q] -= 1;
      if (limit[q] <= 0) av.remove(q);
    }
  }
}

}  // namespace

namespace zsearch {

/* .Call(C_pmm_match, pred, rows, start, len, rpred, rseg, u, k, limit, threads)
 * pred, rows: the donors' predicted means and rows, sorted by mean within
 *   each class; start, len: each class's donors, from 0;
 * rpred, rseg, u: each recipient's predicted mean, class (from 0) and one
 *   uniform on [0, 1), in serving order;
 * k: donors to draw among; limit: NULL, or the uses left of each donor (in
 *   the donors' order; DBL_MAX for none), which the call does not change;
 * threads: for unlimited donors.
 * Returns the donor row of every recipient, NA where its class has none. */
SEXP pmm_match_c(SEXP pred, SEXP rows, SEXP start, SEXP len, SEXP rpred, SEXP rseg, SEXP u,
                 SEXP k, SEXP limit, SEXP threads) {
  if (!Rf_isReal(pred) || TYPEOF(rows) != INTSXP || XLENGTH(rows) != XLENGTH(pred))
    Rf_error("pmm: `pred` and `rows` must be a double and an integer vector of one length");
  if (TYPEOF(start) != INTSXP || TYPEOF(len) != INTSXP || XLENGTH(start) != XLENGTH(len))
    Rf_error("pmm: `start` and `len` must be integer vectors of one length");
  const R_xlen_t nd = XLENGTH(pred), ng = XLENGTH(start), nr = XLENGTH(rpred);
  if (nd > INT_MAX - 1 || nr > INT_MAX - 1) Rf_error("pmm: too many donors or recipients");
  if (!Rf_isReal(rpred) || TYPEOF(rseg) != INTSXP || !Rf_isReal(u) || XLENGTH(rseg) != nr ||
      XLENGTH(u) != nr)
    Rf_error("pmm: `rpred`, `rseg` and `u` must be one double, integer and double per recipient");
  if (TYPEOF(k) != INTSXP || LENGTH(k) != 1 || INTEGER(k)[0] < 1) Rf_error("pmm: `k` must be a positive integer");
  if (TYPEOF(threads) != INTSXP || LENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
    Rf_error("pmm: `threads` must be a positive integer");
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

  SEXP out = PROTECT(Rf_allocVector(INTSXP, nr));
  SEXP left = limited ? PROTECT(Rf_duplicate(limit)) : R_NilValue;
  Problem p{pr, INTEGER(rows), st, ln, rp, uu, sg, (int)nr, INTEGER(k)[0]};
  char err[256] = "";
  try {
    if (limited) {
      match_limited(p, (int)nd, REAL(left), INTEGER(out));
    } else {
      const int nt = std::max(1, std::min<int>(INTEGER(threads)[0], (int)(nr / 4096) + 1));
      std::vector<std::thread> pool;
      const int step = (int)((nr + nt - 1) / nt);
      int *o = INTEGER(out);
      try {
        for (int t = 1; t < nt; ++t) {
          const int a = std::min<int>((int)nr, t * step), b = std::min<int>((int)nr, a + step);
          pool.emplace_back([&p, a, b, o] { match_part(p, a, b, o); });
        }
        match_part(p, 0, std::min<int>((int)nr, step), o);
      } catch (...) {
        for (std::thread &th : pool) th.join();
        throw;
      }
      for (std::thread &th : pool) th.join();
    }
  } catch (const std::exception &e) {
    std::snprintf(err, sizeof err, "pmm: %s", e.what());
  } catch (...) {
    std::snprintf(err, sizeof err, "pmm: unknown failure");
  }
  UNPROTECT(limited ? 2 : 1);
  if (err[0]) Rf_error("%s", err);
  return out;
}

}  // namespace zsearch
