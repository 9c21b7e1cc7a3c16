// A mutex that holds the data it guards and carries its failure text.
//
//   NamedMutex<std::map<std::string, int>> counters{"metrics counters lock"};
//   counters.with([&](auto& m) { ++m[name]; });
//
// An exception escaping the critical section leaves the data in an unknown
// state; that is a fatal internal fault reported with the mutex's name.
// Never hold one while calling a listener, logging a state change or writing a file.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/obs/fatal.h"

namespace qv {

template <class T>
class NamedMutex {
 public:
  template <class... Args>
  explicit NamedMutex(std::string_view name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  std::string_view name() const { return name_; }

  // Runs fn(T&) under the lock and returns its result. Blocks.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return guarded(std::forward<F>(fn), value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return guarded(std::forward<F>(fn), value_);
  }

  // Runs fn(T&) only when the lock is free right now; nullopt (or false for
  // void functions) when another thread holds it. For readers that must never
  // block, such as the snapshot and the journal's state provider.
  template <class F>
  auto try_with(F&& fn) const {
    using R = std::invoke_result_t<F, const T&>;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if constexpr (std::is_void_v<R>) {
      if (!lock.owns_lock()) return false;
      guarded(std::forward<F>(fn), value_);
      return true;
    } else {
      if (!lock.owns_lock()) return std::optional<R>{};
      return std::optional<R>{guarded(std::forward<F>(fn), value_)};
    }
  }

 private:
  template <class F, class V>
  decltype(auto) guarded(F&& fn, V& v) const {
    try {
      return std::forward<F>(fn)(v);
    } catch (...) {
      fatal(name_);
    }
  }

  std::string_view name_;
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace qv
