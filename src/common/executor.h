#pragma once
// The shared asynchronous runtime: a fixed pool of worker threads for short work (page commands). A
// blocking network request never runs here: it runs on the thread of the flow that waits for it. The
// application owns one runtime and hands it to what needs it; tests give their own.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvanta {

class Executor {
 public:
  explicit Executor(std::size_t workers);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The application's runtime, made where the application wires itself together. It is never
  // destroyed: a task still waiting on a user when the process exits is simply abandoned.
  static Executor& shared();

  void post(std::function<void()> task);

  template <typename F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace korvanta
