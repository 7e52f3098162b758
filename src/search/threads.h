/* The package's worker threads: run_items() runs numbered items of work on
 * several threads, the calling (main) thread among them.
 *
 * No worker calls R. The main thread polls for interrupts between its items
 * and, when it has none left, while it waits for the workers; work that
 * runs long calls Worker::stopped() every so often. With one thread the
 * poll is R_CheckUserInterrupt() itself, which may unwind the caller's
 * frames (so nothing here owns memory then); with several it runs inside
 * R_ToplevelExec, and an interrupt stops every worker after its current
 * step, all of them joined before the caller learns of it (kInterrupted).
 */
#ifndef ZELBRANT_THREADS_H
#define ZELBRANT_THREADS_H

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace zsearch {

/* What a piece of work can ask of the thread that runs it. */
class Worker {
 public:
  Worker(int id, bool main, bool alone, std::atomic<bool> *stop)
      : id_(id), main_(main), alone_(alone), stop_(stop), last_(Clock::now()) {}

  int id() const { return id_; }

  /* True once the call is to stop; the main thread polls R here, at most
   * every 50 ms. */
  bool stopped() {
    if (main_) {
      const Clock::time_point now = Clock::now();
      if (now - last_ >= std::chrono::milliseconds(50)) {
        last_ = now;
        if (alone_) R_CheckUserInterrupt();
        else if (!R_ToplevelExec(check_interrupt, nullptr)) stop_->store(true);
      }
    }
    return stop_->load(std::memory_order_relaxed);
  }

 private:
  typedef std::chrono::steady_clock Clock;
  static void check_interrupt(void *) { R_CheckUserInterrupt(); }
  int id_;
  bool main_, alone_;
  std::atomic<bool> *stop_;
  Clock::time_point last_;
};

/* Runs work(worker, item) for items 0 .. n - 1, each once, handed out in
 * ascending order to up to `threads` threads (worker ids 0 .. threads - 1,
 * 0 the main thread). Items must not depend on which thread runs them.
 * Returns false when interrupted: items not begun are not run. */
template <class F>
bool run_items(int threads, int n, F &&work) {
  std::atomic<bool> stop(false);
  if (threads > n) threads = n;
  if (threads <= 1) {
    Worker w(0, true, true, &stop);
    for (int i = 0; i < n; ++i) {
      work(w, i);
      w.stopped();
    }
    return true;
  }
  std::atomic<int> next(0), done(0);
  auto loop = [&](Worker &w) {
    for (;;) {
      if (w.stopped()) break;
      const int i = next.fetch_add(1);
      if (i >= n) break;
      work(w, i);
    }
  };
  int started = 0;
  {
    std::vector<std::thread> pool;
    try {
      pool.reserve(threads - 1);
      for (int t = 1; t < threads; ++t) {
        pool.emplace_back([&, t]() {
          Worker w(t, false, false, &stop);
          loop(w);
          done.fetch_add(1);
        });
        ++started;
      }
    } catch (...) {
      /* fewer threads than asked: the ones started share the work */
    }
    Worker w(0, true, false, &stop);
    loop(w);
    while (done.load() < started) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      w.stopped();
    }
    for (std::thread &t : pool) t.join();
  }
  return !stop.load();
}

} // namespace zsearch

#endif
